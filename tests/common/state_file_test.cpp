#include "common/state_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vlbodvar::common {
namespace {

using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The mode is exactly the one given: neither the umask nor an older, wider file decides.
TEST(StateFile, WritesExactBytesWithExactlyTheGivenMode) {
  TempDir dir;
  const mode_t old_umask = umask(0);
  ASSERT_FALSE(WriteStateFile(dir / "new.json", "{\n\t\"a\": 1\n}", 0644));
  umask(old_umask);
  EXPECT_EQ(dir.Read("new.json"), "{\n\t\"a\": 1\n}");
  EXPECT_EQ(ModeOf(dir / "new.json"), 0644u);

  dir.Write("secret.json", "a much longer old content");
  chmod((dir / "secret.json").c_str(), 0664);
  ASSERT_FALSE(WriteStateFile(dir / "secret.json", "[]", 0600));
  EXPECT_EQ(dir.Read("secret.json"), "[]");
  EXPECT_EQ(ModeOf(dir / "secret.json"), 0600u);
  EXPECT_FALSE(dir.Exists("secret.json.tmp"));

  const mode_t tight_umask = umask(077);
  ASSERT_FALSE(WriteStateFile(dir / "shared.json", "{}", 0644));
  umask(tight_umask);
  EXPECT_EQ(ModeOf(dir / "shared.json"), 0644u);
}

TEST(StateFile, FailuresLeaveTheTargetAlone) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a-directory");
  EXPECT_EQ(WriteStateFile(dir / "a-directory", "x", 0664).Message(),
            "open " + (dir / "a-directory") + ": is a directory");
  EXPECT_EQ(WriteStateFile(dir / "missing/f.json", "x", 0664).Message(),
            "open " + (dir / "missing/f.json.tmp") + ": no such file or directory");

  // Written but never committed: the target keeps its content and nothing is left behind.
  dir.Write("f.json", "old");
  {
    auto pending = PendingStateFile::Write(dir / "f.json", "new", 0664);
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(dir.Read("f.json"), "old");
  }
  EXPECT_EQ(dir.Read("f.json"), "old");
  EXPECT_FALSE(dir.Exists("f.json.tmp"));
}

TEST(StateFile, CrashBetweenWriteAndRenameKeepsTheOldFile) {
  TempDir dir;
  dir.Write("f.json", "old");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process dies with the new content synced but not yet renamed into place.
    auto pending = PendingStateFile::Write(dir / "f.json", "new", 0664);
    _exit(pending.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(dir.Read("f.json"), "old");
  EXPECT_EQ(dir.Read("f.json.tmp"), "new") << "the crash left its temporary file";

  // The next write replaces the leftover and goes through.
  ASSERT_FALSE(WriteStateFile(dir / "f.json", "newer", 0664));
  EXPECT_EQ(dir.Read("f.json"), "newer");
  EXPECT_FALSE(dir.Exists("f.json.tmp"));
}

}  // namespace
}  // namespace vlbodvar::common
