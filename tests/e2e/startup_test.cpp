#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "daemon_fixture.h"
#include "programs.h"
#include "refusing_broker.h"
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

// A broker that takes the connection and never acknowledges a subscription holds the start in
// its subscribe wait; SIGTERM then ends that wait at once instead of after its 20 s, and the
// process ends promptly as a requested stop does (status 0, no time-out).
using StartupSubscribeTest = testing::DaemonTest;

TEST_F(StartupSubscribeTest, SigtermDuringTheStartupSubscribeEndsThatWaitAtOnce) {
  testing::RefusingBroker silent(testing::RefusingBroker::Subscriptions::kUnanswered);
  work_.Write("config.json",
              "{\"mqtt_server_uri\": \"" + silent.uri() + "\", \"log_level\": \"debug\"}");
  daemon_ = std::make_unique<ChildProcess>(hub_.Wrap({testing::DaemonProgram(), "-c", conf_ / ""}),
                                           work_.path().string(), output_ / "daemon.log");
  // The broker has the start's first subscription: the start waits for its acknowledgement.
  for (int i = 0; i < 600 && silent.refused() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(silent.refused(), 1) << daemon_->Output();
  const auto signalled = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  const std::string output = daemon_->Output();
  EXPECT_NE(output.find("stopped while subscribing"), std::string::npos) << output;
  EXPECT_EQ(output.find("subscribe timed out"), std::string::npos) << output;
  // The services and the router had started: they stop, and the process ends cleanly.
  EXPECT_NE(output.find("application: the start was cut short by a stop signal"), std::string::npos)
      << output;
  EXPECT_NE(output.find("application: the application is stopped"), std::string::npos) << output;
  EXPECT_EQ(output.find("the application has stopped with an error"), std::string::npos) << output;
}

}  // namespace
}  // namespace vlbodvar
