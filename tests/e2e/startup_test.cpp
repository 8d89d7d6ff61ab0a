#include <gtest/gtest.h>

#include <csignal>

#include "programs.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

class StartupTest : public ::testing::Test {
 protected:
  ChildProcess Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{testing::DaemonProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ChildProcess(argv, work_.path().string(), scratch_ / "output.log");
  }
  TempDir work_;
  TempDir conf_;
  TempDir scratch_;
};

TEST_F(StartupTest, HelpAndMalformedCommandLines) {
  auto help = Start({"-h"});
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Output().find("Configuration directory."), std::string::npos);

  auto unknown = Start({"-unknown"});
  EXPECT_EQ(unknown.Wait(10s), 2);
  EXPECT_NE(unknown.Output().find("flag provided but not defined: -unknown"), std::string::npos);

  auto missing = Start({"-c"});
  EXPECT_EQ(missing.Wait(10s), 2);
}

TEST_F(StartupTest, MissingSettingsAreFatal) {
  auto daemon = Start({"-c", conf_ / ""});
  EXPECT_EQ(daemon.Wait(10s), 1);
  const std::string output = daemon.Output();
  EXPECT_NE(output.find("failed to load configuration"), std::string::npos) << output;
  EXPECT_NE(output.find("storage: no configuration files were found at paths"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace vlbodvar
