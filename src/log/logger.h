#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

// The process-wide structured logger: seven levels, named fields, text or JSON lines.
namespace vlbodvar::log {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

enum class Format { kText, kJson };

// One named field of a log line. Values are kept as text.
struct Field {
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, const common::Error& e) : key(std::move(k)), value(e.Message()) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  Field(std::string k, T v) : key(std::move(k)), value(fmt::format("{}", v)) {}

  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// Where finished lines go. Write is called under the logger's lock, one whole line at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  // Returns an empty text on success, otherwise why the line could not be written.
  virtual std::string Write(std::string_view line) = 0;
};

// Level names are matched without regard to case: "panic", "fatal", "error", "warn" or
// "warning", "info", "debug", "trace". Anything else gives nullopt.
std::optional<Level> LevelFromName(std::string_view name);
// LevelFromName with "debug" as the fallback for unknown names, the empty one included.
Level LevelFromNameOrDebug(std::string_view name);
// The canonical lower-case name ("warning" for the warning level).
std::string_view LevelName(Level level);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
void SetFormat(Format format);
// Replaces the output; nullptr restores standard error.
void SetSink(std::unique_ptr<Sink> sink);

void Log(Level level, std::string_view message, const Fields& fields = {});
void Trace(std::string_view message, const Fields& fields = {});
void Debug(std::string_view message, const Fields& fields = {});
void Info(std::string_view message, const Fields& fields = {});
void Warn(std::string_view message, const Fields& fields = {});
void Error(std::string_view message, const Fields& fields = {});
// Logs and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message, const Fields& fields = {});
// Logs and throws std::runtime_error with the message.
[[noreturn]] void Panic(std::string_view message, const Fields& fields = {});

// Formats only when the level is enabled.
template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(level)) Log(level, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kDebug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kWarning, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kError, format, std::forward<Args>(args)...);
}

}  // namespace vlbodvar::log
