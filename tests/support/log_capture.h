#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "log/logger.h"

namespace vlbodvar::testing {

// Captures the process-wide logger's lines as parsed JSON objects ("level", "msg" and the
// fields) for as long as it lives; restores standard error and the previous level afterwards.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kDebug)
      : lines_(std::make_shared<Store>()), previous_level_(log::GetLevel()) {
    log::SetFormat(log::Format::kJson);
    log::SetLevel(level);
    log::SetSink(std::make_unique<CaptureSink>(lines_));
  }
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetFormat(log::Format::kText);
    log::SetLevel(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<common::Json> Lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->parsed;
  }

  // The captured lines whose message is exactly `msg`.
  std::vector<common::Json> WithMessage(std::string_view msg) const {
    std::vector<common::Json> found;
    for (const auto& line : Lines()) {
      if (MessageOf(line) == msg) found.push_back(line);
    }
    return found;
  }

  // The captured lines whose message starts with `prefix`.
  std::vector<common::Json> WithPrefix(std::string_view prefix) const {
    std::vector<common::Json> found;
    for (const auto& line : Lines()) {
      if (MessageOf(line).rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }

 private:
  static std::string MessageOf(const common::Json& line) {
    return line.is_object() ? line.value("msg", "") : std::string();
  }

  struct Store {
    std::mutex mutex;
    std::vector<common::Json> parsed;
  };
  class CaptureSink final : public log::Sink {
   public:
    explicit CaptureSink(std::shared_ptr<Store> lines) : lines_(std::move(lines)) {}
    std::string Write(std::string_view line) override {
      auto parsed = common::ParseJson(line);
      std::lock_guard lock(lines_->mutex);
      lines_->parsed.push_back(parsed.ok() ? parsed.value() : common::Json(std::string(line)));
      return {};
    }

   private:
    std::shared_ptr<Store> lines_;
  };

  std::shared_ptr<Store> lines_;
  log::Level previous_level_;
};

}  // namespace vlbodvar::testing
