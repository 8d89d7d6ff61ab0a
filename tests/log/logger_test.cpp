/*
 * Checks the logging pieces: parsing level names, the JSON and colored text line formats, and the
 * size-rotating file sink. The sink tests each get a private temporary directory from the fixture.
 * They feed lines through Write and then inspect the files left on disk. Write reports success as
 * an empty string and failure as a non-empty message. Times are built from fixed millisecond
 * counts so the expected strings are exact.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/line_format.h"
#include "log/logger.h"
#include "log/rotating_file_sink.h"

namespace vlbodvar::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The table covers case-insensitive matches, both spellings of the warning level, and names that
// are not levels ("verbose", the empty name, "warnings"); LevelFromNameOrDebug turns those into
// kDebug.
TEST(Level, MatchesNamesWithoutCaseAndFallsBackToDebug) {
  const std::pair<const char*, Level> cases[] = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"Error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"info", Level::kInfo},
      {"debug", Level::kDebug},  {"TRACE", Level::kTrace},     {"verbose", Level::kDebug},
      {"", Level::kDebug},       {"warnings", Level::kDebug},
  };
  // Streaming the name labels a failing row so the log shows which case broke.
  for (const auto& [name, level] : cases) EXPECT_EQ(LevelFromNameOrDebug(name), level) << name;
  // Unlike the fallback form, LevelFromName signals an unknown name with nullopt.
  EXPECT_EQ(LevelFromName("verbose"), std::nullopt);
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

TEST(LineFormat, WritesJsonWithSortedKeysAndLocalTime) {
  // Fixing TZ to UTC and calling tzset makes the C library use that zone for "local" time, so the
  // expected strings do not depend on the machine; TZ stays set for later tests in the process.
  setenv("TZ", "UTC", 1);
  tzset();
  // This is 120 ms past a whole second, and the expected ".12" shows the fraction printed without
  // its trailing zero.
  const auto time = system_clock::time_point(std::chrono::milliseconds(1'765'800'000'120));
  EXPECT_EQ(FormatJsonLine(Level::kError, time, "storage: failed",
                           {{"error", "bad <x>"}, {"msg", "clash"}}),
            "{\"error\":\"bad \\u003cx\\u003e\",\"fields.msg\":\"clash\",\"level\":\"error\","
            "\"msg\":\"storage: failed\",\"time\":\"2025-12-15 12:00:00.12\"}\n");
  // The separator argument goes between date and time, and a time on a whole second prints no
  // fraction.
  EXPECT_EQ(
      FormatLocalTimestamp(system_clock::time_point(std::chrono::seconds(1'765'800'000)), 'T'),
      "2025-12-15T12:00:00");
  const std::string text = FormatTextLine(Level::kWarning, time, "hello", {{"b", "x y"}});
  // rfind(prefix, 0) == 0 is a prefix test: the level comes first as "WARN" wrapped in the ANSI
  // yellow and reset codes, then the bracketed time and the message.
  EXPECT_EQ(text.rfind("\x1b[33mWARN\x1b[0m[2025-12-15T12:00:00.12] hello", 0), 0u) << text;
  // Field keys get the same color as the level, and a value containing a space is quoted.
  EXPECT_NE(text.find("\x1b[33mb\x1b[0m=\"x y\"\n"), std::string::npos) << text;
}

class RotatingFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent test processes and tests in separate
    // directories; remove_all first clears leftovers from an earlier run that crashed.
    dir_ = fs::temp_directory_path() /
           ("vlb-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// RotatedName puts the UTC time, with dashes instead of colons and milliseconds padded to three
// digits (7 ms gives ".007"), before the extension, or at the end when there is none.
TEST_F(RotatingFileSinkTest, NamesRotatedFilesWithUtcTime) {
  const auto time = system_clock::time_point(std::chrono::milliseconds(1'765'800'000'007));
  EXPECT_EQ(RotatingFileSink::RotatedName("/var/log/vlbodvar.log", time),
            "/var/log/vlbodvar-2025-12-15T12-00-00.007.log");
  EXPECT_EQ(RotatingFileSink::RotatedName("app", time), "app-2025-12-15T12-00-00.007");
}

TEST_F(RotatingFileSinkTest, RotatesAtTheLimitAndKeepsTwoBackups) {
  int64_t ms = 1'765'800'000'000;
  // The size limit is 10 bytes with 2 backups kept, and the "sub" directory does not exist yet, so
  // the sink must create it; the clock lambda advances ms on every call so each rotated file gets
  // a different name.
  RotatingFileSink sink((dir_ / "sub" / "d.log").string(), 10, 2,
                        [&] { return system_clock::time_point(std::chrono::milliseconds(ms++)); });
  // Together the five lines run well past 10 bytes more than twice, so rotation happens
  // repeatedly, yet only two backups may survive.
  for (const char* line : {"aaaaa\n", "bbbb\n", "cccccc\n", "dddddd\n", "eeeeee\n"}) {
    ASSERT_EQ(sink.Write(line), "");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "sub")) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting places the timestamped backups ("d-...") before "d.log" because '-' sorts before '.',
  // which is why the current file is expected last.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], "d.log");
  std::ifstream current(dir_ / "sub" / "d.log");
  std::string content((std::istreambuf_iterator<char>(current)), std::istreambuf_iterator<char>());
  // After the last rotation the current file holds only the last line.
  EXPECT_EQ(content, "eeeeee\n");
  // A single line longer than the whole limit cannot fit even in a fresh file, so Write refuses it
  // with an error.
  EXPECT_NE(sink.Write("this line is longer than ten"), "");
}

TEST_F(RotatingFileSinkTest, FailsOnlyWhenWritingToAnUnwritablePath) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  // Construction succeeds even though the directory cannot be made; the failure shows up only on
  // the first Write.
  RotatingFileSink sink((dir_ / "file" / "x.log").string());  // parent is a file
  EXPECT_NE(sink.Write("line\n"), "");
}

// The test walks Linux's /proc/self/fd links to find every descriptor that points at the log file.
// It checks that each one carries FD_CLOEXEC. Exactly one must be found, which also shows the sink
// keeps a single descriptor open. The sink from each iteration is destroyed before the next one
// starts.
TEST_F(RotatingFileSinkTest, LogFileIsNotInheritedByChildren) {
  // Both ways the file is opened: appending to an existing one, and starting a new one.
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing file" : "new file");
    fs::create_directories(dir_);
    const fs::path path = dir_ / (existing ? "old.log" : "new.log");
    if (existing) std::ofstream(path) << "x\n";
    RotatingFileSink sink(path.string());
    ASSERT_EQ(sink.Write("line\n"), "");
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // The error_code overload makes an entry whose link cannot be read compare unequal and be
      // skipped, instead of throwing.
      if (fs::read_symlink(entry.path(), ec) != path) continue;
      const int fd = std::stoi(entry.path().filename().string());
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ++found;
    }
    EXPECT_EQ(found, 1);
  }
}

}  // namespace
}  // namespace vlbodvar::log
