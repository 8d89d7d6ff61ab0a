#include "command/piped_child.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vlbodvar::command {
namespace {

using namespace std::chrono_literals;

common::Clock::MonoTime Soon() {
  return std::chrono::steady_clock::now() + 10s;
}

TEST(PipedChild, TalksLineByLineAndGivesNoOtherDescriptors) {
  // Echoes each line back with the child's descriptors, which are only the standard three.
  auto child = PipedChild::Start(
      "/bin/sh", {"-c", "while IFS= read -r l; do echo \"$l $(ls /proc/self/fd | wc -l)\"; done"},
      nullptr, 100);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_FALSE((*child)->Send("one", Soon()));
  PipedChild::Line line = (*child)->ReadLine(Soon());
  ASSERT_FALSE(line.error) << line.error.Message();
  // ls itself holds one more: the directory it reads.
  EXPECT_EQ(line.text, "one 4");
}

// Writing to a child that has closed its input fails; it must not end this process by SIGPIPE.
TEST(PipedChild, SendingToAClosedInputFails) {
  auto child =
      PipedChild::Start("/bin/sh", {"-c", "exec 0<&-; echo closed; exec sleep 600"}, nullptr, 100);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  PipedChild::Line line = (*child)->ReadLine(Soon());
  ASSERT_EQ(line.text, "closed");
  common::Error error = (*child)->Send("anyone?", Soon());
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), "writing to the helper: Broken pipe");
  (*child)->Kill();
  EXPECT_EQ((*child)->ReadLine(Soon()).error.Message(), "the helper has ended");
}

}  // namespace
}  // namespace vlbodvar::command
