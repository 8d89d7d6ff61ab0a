/*
 * Holds the one logger's level, format, mutex and sink in a heap object that is never freed, and
 * sends every call through Log. Log checks the level with a lock-free atomic read, formats the
 * line outside the lock, and holds the lock only for the sink write. SetSink takes the same lock,
 * so the output can be swapped while other threads are logging. Level values are ordered with
 * lower numbers more severe. Fatal and Panic log first, then end the process or throw.
 */
#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "common/json.h"
#include "log/line_format.h"

namespace vlbodvar::log {
namespace {

class StderrSink final : public Sink {
 public:
  // A short fwrite counts as failure. The flush pushes each line out at once, even when standard
  // error is buffered.
  std::string Write(std::string_view line) override {
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
      return "write to standard error failed";
    }
    std::fflush(stderr);
    return {};
  }
};

// The one process-wide logger. Until configured it writes text lines at information level to
// standard error.
struct State {
  std::atomic<Level> level{Level::kInfo};
  std::atomic<Format> format{Format::kText};
  std::mutex mutex;
  // SetSink replaces this and Log writes through it, both under the mutex, so a swap never lands
  // in the middle of a line.
  std::unique_ptr<Sink> sink = std::make_unique<StderrSink>();
};

State& TheState() {
  static State* state = new State();  // never destroyed: threads may log during exit
  return *state;
}

}  // namespace

std::optional<Level> LevelFromName(std::string_view name) {
  using common::EqualFold;
  if (EqualFold(name, "panic")) return Level::kPanic;
  if (EqualFold(name, "fatal")) return Level::kFatal;
  if (EqualFold(name, "error")) return Level::kError;
  if (EqualFold(name, "warn") || EqualFold(name, "warning")) return Level::kWarning;
  if (EqualFold(name, "info")) return Level::kInfo;
  if (EqualFold(name, "debug")) return Level::kDebug;
  if (EqualFold(name, "trace")) return Level::kTrace;
  return std::nullopt;
}

Level LevelFromNameOrDebug(std::string_view name) {
  return LevelFromName(name).value_or(Level::kDebug);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

void SetLevel(Level level) {
  TheState().level.store(level);
}
Level GetLevel() {
  return TheState().level.load();
}
bool Enabled(Level level) {
  // Lower numbers are more severe, so a level passes when it is at or below the threshold. With
  // the threshold at kInfo (4), kWarning (3) passes and kDebug (5) is dropped.
  return static_cast<int>(level) <= static_cast<int>(TheState().level.load());
}
void SetFormat(Format format) {
  TheState().format.store(format);
}

void SetSink(std::unique_ptr<Sink> sink) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  // A null argument installs a fresh standard-error sink, so state.sink is never null when Log
  // dereferences it.
  state.sink = sink ? std::move(sink) : std::make_unique<StderrSink>();
}

void Log(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  State& state = TheState();
  const auto now = std::chrono::system_clock::now();
  // The timestamp and the formatting both come before the lock, so slow formatting never blocks
  // other threads. Two threads can therefore hand their lines to the sink out of timestamp order.
  const std::string line = state.format.load() == Format::kJson
                               ? FormatJsonLine(level, now, message, fields)
                               : FormatTextLine(level, now, message, fields);
  std::lock_guard lock(state.mutex);
  const std::string failure = state.sink->Write(line);
  if (!failure.empty()) {
    // Failures go straight to standard error rather than back through Log, which would try the
    // same failing sink again.
    std::fprintf(stderr, "Failed to write to log, %s\n", failure.c_str());
  }
}

void Trace(std::string_view message, const Fields& fields) {
  Log(Level::kTrace, message, fields);
}
void Debug(std::string_view message, const Fields& fields) {
  Log(Level::kDebug, message, fields);
}
void Info(std::string_view message, const Fields& fields) {
  Log(Level::kInfo, message, fields);
}
void Warn(std::string_view message, const Fields& fields) {
  Log(Level::kWarning, message, fields);
}
void Error(std::string_view message, const Fields& fields) {
  Log(Level::kError, message, fields);
}

void Fatal(std::string_view message, const Fields& fields) {
  Log(Level::kFatal, message, fields);
  // A null stream flushes every open stdio stream, which _exit would otherwise discard unflushed.
  std::fflush(nullptr);
  // Other threads may still run; skip static destructors they could be using.
  _exit(1);
}

void Panic(std::string_view message, const Fields& fields) {
  Log(Level::kPanic, message, fields);
  // The line is already written when the exception leaves, so a caller that catches it still has
  // the log entry.
  throw std::runtime_error(std::string(message));
}

}  // namespace vlbodvar::log
