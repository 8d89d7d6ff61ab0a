/*
 * Sends the process-wide logger's output into memory while an instance exists. Construction
 * switches to the JSON format at trace level and installs a sink that appends each line under the
 * owner's mutex. Destruction removes the sink and sets text format and info level, not whatever
 * settings were in place before.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace vlbodvar::testing {

// Collects log lines (JSON format, trace level) while alive; restores standard error after.
class CaptureLog {
 public:
  CaptureLog() {
    // The sink keeps a raw pointer back to this object, so it must be removed from the logger, as
    // the destructor does first, before this object goes away.
    auto sink = std::make_unique<Sink>(this);
    log::SetFormat(log::Format::kJson);
    log::SetLevel(log::Level::kTrace);
    log::SetSink(std::move(sink));
  }
  ~CaptureLog() {
    log::SetSink(nullptr);
    log::SetFormat(log::Format::kText);
    log::SetLevel(log::Level::kInfo);
  }
  // Returning a copy lets callers and Count go through the lines without holding the lock while
  // logging continues.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many lines contain `text`.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    // A line counts once however many times the text appears in it.
    for (const auto& line : Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  class Sink final : public log::Sink {
   public:
    explicit Sink(CaptureLog* owner) : owner_(owner) {}
    std::string Write(std::string_view line) override {
      std::lock_guard lock(owner_->mutex_);
      owner_->lines_.emplace_back(line);
      return {};
    }

   private:
    CaptureLog* owner_;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vlbodvar::testing
