/*
 * Tests the mosquitto broker configuration manager in two layers. With the fixture's fake runner,
 * it checks the rendered configuration byte for byte and that SaveToConfigFile replaces the
 * staging file and then runs the root install script. It also checks how AddUser stages a password
 * for mosquitto_passwd and what it refuses, and which apt commands InstallMosquittoUpdate runs.
 * With real processes, MosquittoRealToolsTest lets mosquitto_passwd hash the file and starts a
 * broker on the saved configuration. It then uses mosquitto_pub to show which listeners admit
 * which clients. Methods returning common::Error yield a false value on success.
 */
#include "system/mosquitto_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "system/app_manager_fixture.h"

namespace vlbodvar::system::test {
namespace {

constexpr const char* kEnabledConfig =
    "per_listener_settings true\n"
    "persistence false \n"
    "max_inflight_messages 400 \n"
    "max_queued_messages 200\n"
    "\n"
    "port 1883\n"
    "bind_address 127.0.0.1\n"
    "allow_anonymous true\n"
    "\n"
    "listener 1884\n"
    "allow_anonymous false\n"
    "password_file /var/lib/veltro/vlbodvar/mosquitto/users\n"
    "\n";

// Identical to the enabled form cut off before the listener 1884 block.
constexpr const char* kDisabledConfig =
    "per_listener_settings true\n"
    "persistence false \n"
    "max_inflight_messages 400 \n"
    "max_queued_messages 200\n"
    "\n"
    "port 1883\n"
    "bind_address 127.0.0.1\n"
    "allow_anonymous true\n"
    "\n";

TEST(MosquittoConfigTest, RendersBothFormsByteForByte) {
  const std::string users = MosquittoPaths().password_file;
  MosquittoConfig config;
  EXPECT_EQ(RenderMosquittoConfig(config, users), kDisabledConfig);
  config.ExtraListener = "1884";
  EXPECT_EQ(RenderMosquittoConfig(config, users), kEnabledConfig);

  // The two limits and the password path are inserted as given, and the trailing space after the
  // inflight value stays.
  config.MaxInflightMessages = 7;
  config.MaxQueuedMessages = 12345;
  const std::string other = RenderMosquittoConfig(config, "/x/u");
  EXPECT_NE(other.find("max_inflight_messages 7 \nmax_queued_messages 12345\n"), std::string::npos);
  EXPECT_NE(other.find("password_file /x/u\n"), std::string::npos);
}

// A manager over a temporary staging directory, drop-in directory and password file, with the
// fixture's fake runner behind both the manager and the app manager.
class MosquittoManagerTest : public ::testing::Test {
 protected:
  // The password file sits inside the staging directory, next to the staged vlbodvar.conf.
  MosquittoManagerTest() {
    std::filesystem::create_directories(fx_.dir() / "staging");
    std::filesystem::create_directories(fx_.dir() / "conf.d");
    paths_.staging_dir = fx_.dir() / "staging";
    paths_.dropin_dir = fx_.dir() / "conf.d";
    paths_.password_file = fx_.dir() / "staging/users";
  }

  MosquittoManager Manager() { return MosquittoManager(fx_.executor(), fx_.manager(), paths_); }
  std::string Staged() const { return paths_.staging_dir + "/vlbodvar.conf"; }
  static Call InstallScript() { return {"sudo", "/usr/share/veltro/vlbodvar/vl-local-api"}; }
  // Returns only the permission bits, or 0 when the path cannot be stat'ed.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  AppManagerFixture fx_;
  MosquittoPaths paths_;
};

TEST_F(MosquittoManagerTest, SavesTheStagingFileAndHasTheRootScriptInstallIt) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    MosquittoManager manager = Manager();
    manager.ControlExtraListener(enabled);
    EXPECT_EQ(manager.Config().ExtraListener, enabled ? "1884" : "");
    // Saving writes the rendered Config() to the staging file and leaves no .tmp file behind. Its
    // last command is the install script run through sudo.
    ASSERT_FALSE(manager.SaveToConfigFile());
    EXPECT_EQ(fx_.dir().Read("staging/vlbodvar.conf"),
              RenderMosquittoConfig(manager.Config(), paths_.password_file));
    EXPECT_FALSE(fx_.dir().Exists("staging/vlbodvar.conf.tmp"));
    ASSERT_FALSE(fx_.Runs().empty());
    EXPECT_EQ(fx_.Runs().back(), InstallScript());
  }
}

TEST_F(MosquittoManagerTest, StagingFileIsReplacedNotRewrittenInPlace) {
  // The old content is longer than the new text, so an in-place write without truncation would
  // leave its tail behind.
  fx_.dir().Write("staging/vlbodvar.conf", "old content that is longer than the new one\n");
  struct stat old_stat {};
  ASSERT_EQ(stat(Staged().c_str(), &old_stat), 0);
  ASSERT_FALSE(Manager().SaveToConfigFile());
  struct stat new_stat {};
  ASSERT_EQ(stat(Staged().c_str(), &new_stat), 0);
  // A new inode: a crash during the write could only have hit the temporary file.
  EXPECT_NE(old_stat.st_ino, new_stat.st_ino);
  EXPECT_EQ(fx_.dir().Read("staging/vlbodvar.conf"), kDisabledConfig);
}

TEST_F(MosquittoManagerTest, MissingStagingDirectoryFailsBeforeAnyCopy) {
  std::filesystem::remove_all(paths_.staging_dir);
  // Without the staging directory the write fails, the error is returned and the install script
  // never runs.
  EXPECT_TRUE(Manager().SaveToConfigFile());
  EXPECT_TRUE(fx_.Runs().empty());
}

TEST_F(MosquittoManagerTest, FailedInstallIsLoggedAndStillSucceeds) {
  testing::LogCapture logs;
  fx_.failing.insert(InstallScript());
  // A failing install script does not become an error: it is logged with the runner's message and
  // SaveToConfigFile still returns success.
  EXPECT_FALSE(Manager().SaveToConfigFile());
  EXPECT_EQ(logs.WithMessage("The port can'be opened .Err :exit status 1").size(), 1u);
}

// The password reaches the tool through a file only this program can read, never on the
// command line; the file ends up with the one user, readable by the broker's group.
TEST_F(MosquittoManagerTest, AddUserHandsThePasswordToTheToolInAPrivateFile) {
  testing::LogCapture logs;
  fx_.dir().Write("staging/users", "old:hash\nolder:hash\n");
  chmod(paths_.password_file.c_str(), 0664);
  std::string content_at_tool_run = "unset";
  mode_t mode_at_tool_run = 0;
  // The hook runs when the fake runner sees the call, so it captures the password file as
  // mosquitto_passwd finds it.
  fx_.hook = [&](const Call& call) {
    if (call.front() == "/usr/bin/mosquitto_passwd") {
      content_at_tool_run = fx_.dir().Read("staging/users");
      mode_at_tool_run = ModeOf(paths_.password_file);
    }
  };
  // AddUser replaces the old users with one plain "user:password" line, at mode 0600 while the
  // tool runs, and mosquitto_passwd -U hashes that plain-text file in place. Afterwards the mode
  // is 0640. A colon inside the password is kept, since the first colon separates the name.
  ASSERT_FALSE(Manager().AddUser("alice", "s3cret:pw"));
  EXPECT_EQ(fx_.Runs(),
            (std::vector<Call>{{"/usr/bin/mosquitto_passwd", "-U", paths_.password_file}}));
  EXPECT_EQ(content_at_tool_run, "alice:s3cret:pw\n");
  EXPECT_EQ(mode_at_tool_run, 0600u);
  EXPECT_EQ(ModeOf(paths_.password_file), 0640u);
  // One log line reports writing the file and one carries the tool's output, which the fake runner
  // gives as "done\n".
  EXPECT_EQ(logs.WithMessage("User file created with status :<nil>").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Mosquitto user was added with status :done\n").size(), 1u);
}

TEST_F(MosquittoManagerTest, AddUserFailureIsReturnedAndNoLineOrFileKeepsThePassword) {
  testing::LogCapture logs;
  const Call tool{"/usr/bin/mosquitto_passwd", "-U", paths_.password_file};
  fx_.failing.insert(tool);
  const common::Error err = Manager().AddUser("alice", "s3cret-pw");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 1");
  EXPECT_EQ(logs.WithMessage("Mosquitto can't add a user :exit status 1").size(), 1u);
  // No captured log line may contain the password, and after the tool fails the staged file is
  // emptied so the plain text does not remain.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.dump().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(fx_.dir().Read("staging/users"), "") << "left in clear text";
}

// The file form is one "user:password" line: nothing may add a second user.
TEST_F(MosquittoManagerTest, AddUserRefusesNamesThatWouldMakeOtherUsers) {
  // Each pair would break the one-line form. A newline or carriage return starts another line, a
  // colon in the name shifts the name/password split, and an empty name leaves no user. A NUL byte
  // in the password is refused as well.
  const std::vector<std::pair<std::string, std::string>> bad = {{"alice", "pw\nmallory:pw2"},
                                                                {"mallory:x", "pw"},
                                                                {"al\rice", "pw"},
                                                                {"", "pw"},
                                                                {"alice", std::string("pw\0x", 4)}};
  for (const auto& [user, password] : bad) {
    EXPECT_TRUE(Manager().AddUser(user, password)) << user;
  }
  // Refusals happen before the tool is ever called.
  EXPECT_TRUE(fx_.Runs().empty());
}

TEST_F(MosquittoManagerTest, PasswordFileIsNotWrittenThroughALink) {
  fx_.dir().Write("elsewhere", "keep\n");
  // When the password path is a symbolic link, AddUser fails without writing through it, so the
  // link's target keeps its content.
  std::filesystem::create_symlink(fx_.dir() / "elsewhere", paths_.password_file);
  EXPECT_TRUE(Manager().AddUser("alice", "pw"));
  EXPECT_EQ(fx_.dir().Read("elsewhere"), "keep\n");
  EXPECT_TRUE(fx_.Runs().empty());
}

TEST_F(MosquittoManagerTest, InstallUpdateRefreshesTheListsAndInstallsTheNewestBroker) {
  ASSERT_FALSE(Manager().InstallMosquittoUpdate());
  const auto runs = fx_.Runs();
  // Only the presence of both commands is checked, not their order or what else runs.
  EXPECT_NE(std::find(runs.begin(), runs.end(), Call{"sudo", "apt-get", "update"}), runs.end());
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      Call{"sudo", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install",
                           "mosquitto"}),
            runs.end());
}

TEST_F(MosquittoManagerTest, FailedInstallIsLoggedAndReturned) {
  testing::LogCapture logs;
  fx_.failing.insert(
      Call{"sudo", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "mosquitto"});
  const common::Error err = Manager().InstallMosquittoUpdate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 1");
  // Unlike the install script failure in SaveToConfigFile, a failed package install is returned as
  // the error as well as logged.
  EXPECT_EQ(logs.WithMessage("Failed to fetch updates :exit status 1").size(), 1u);
}

// The real tools: mosquitto_passwd writes the file, a real broker reads the configuration.
class MosquittoRealToolsTest : public ::testing::Test {
 protected:
  MosquittoRealToolsTest() {
    // The broker drops to its own user before it reads the password file.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_.path() / "conf.d");
    // The staging directory is the temporary directory itself, so the staged file is vlbodvar.conf
    // and the password file is users at its top level.
    paths_.staging_dir = dir_.path().string();
    paths_.dropin_dir = dir_ / "conf.d";
    paths_.password_file = dir_ / "users";
  }

  // Polls up to 500 times at 20 ms intervals, about 10 seconds in all, until the port accepts a
  // connection.
  static bool WaitListening(int port) {
    for (int i = 0; i < 500; ++i) {
      if (testing::MosquittoBroker::Accepts(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Connects and publishes one message; true when the broker let the client in.
  bool Publishes(int port, const std::vector<std::string>& credentials) {
    // mosquitto_pub exits non-zero when the broker refuses the connection or the login, which Run
    // reports as an error.
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "t", "-m",
                                  "x",  "-q",        "1"};
    args.insert(args.end(), credentials.begin(), credentials.end());
    return !runner_.Run("mosquitto_pub", args).error;
  }

  // Starts a broker on the installed configuration, with the loopback listener and the extra
  // listener moved to free loopback ports.
  std::unique_ptr<testing::ChildProcess> StartBroker(int loopback_port, int extra_port) {
    // What vl-local-api installs as root: the staged file, unchanged.
    std::string text = dir_.Read("vlbodvar.conf");
    // Replaces only the first occurrence and does nothing when the text is absent. So a
    // configuration without the extra listener passes through unchanged and extra_port is then
    // ignored.
    auto replace = [&](const std::string& from, const std::string& to) {
      const auto at = text.find(from);
      if (at != std::string::npos) text.replace(at, from.size(), to);
    };
    replace("port 1883\n", "port " + std::to_string(loopback_port) + "\n");
    replace("listener 1884\n", "listener " + std::to_string(extra_port) + " 127.0.0.1\n");
    dir_.Write("broker.conf", text);
    // The broker runs from the temporary directory and writes its output to broker.log, which the
    // assertions print on failure.
    auto broker = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{testing::MosquittoBroker::MosquittoPath(), "-c",
                                 dir_ / "broker.conf"},
        dir_.path().string(), dir_ / "broker.log");
    EXPECT_TRUE(WaitListening(loopback_port)) << dir_.Read("broker.log");
    return broker;
  }

  void GiveToBrokerGroup(const std::string& path) {
    // Only root can hand the file to another group, so other users skip this step.
    if (geteuid() != 0) return;
    EXPECT_FALSE(runner_.Run("chgrp", {"mosquitto", path}).error) << "no group mosquitto";
  }

  testing::TempDir dir_;
  MosquittoPaths paths_;
  command::ProcessExecutor runner_;
  AppManagerFixture fx_;
};

TEST_F(MosquittoRealToolsTest, PasswordFileHoldsOnlyTheLastUser) {
  MosquittoManager manager(runner_, fx_.manager(), paths_);
  ASSERT_FALSE(manager.AddUser("first", "pw-one"));
  ASSERT_FALSE(manager.AddUser("second", "pw-two"));
  const std::string users = dir_.Read("users");
  std::vector<std::string> lines;
  std::istringstream in(users);
  // Blank lines are dropped so a trailing newline does not count as an entry.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << users;
  // The one line must belong to the second user and hold a hash, which mosquitto_passwd writes
  // starting with "$" after the colon. The password itself must not appear.
  EXPECT_EQ(lines[0].rfind("second:$", 0), 0u) << users;
  EXPECT_EQ(users.find("pw-two"), std::string::npos) << "stored in the clear: " << users;
}

TEST_F(MosquittoRealToolsTest, OpenListenerAdmitsOnlyTheLocalUserAndLoopbackStaysAnonymous) {
  MosquittoManager manager(runner_, fx_.manager(), paths_);
  manager.ControlExtraListener(true);
  ASSERT_FALSE(manager.AddUser("local-api", "s3cret"));
  ASSERT_FALSE(manager.SaveToConfigFile());
  ASSERT_EQ(dir_.Read("vlbodvar.conf"),
            RenderMosquittoConfig(manager.Config(), paths_.password_file));
  // vl-local-api gives the password file the broker's group; the broker reads it as its user.
  GiveToBrokerGroup(paths_.password_file);

  const int loopback = testing::MosquittoBroker::FreePort();
  // Two calls can return the same port, so the extra port is drawn again until it differs.
  int extra = testing::MosquittoBroker::FreePort();
  while (extra == loopback) extra = testing::MosquittoBroker::FreePort();
  auto broker = StartBroker(loopback, extra);
  ASSERT_TRUE(WaitListening(extra)) << dir_.Read("broker.log");

  // On the extra listener, only the right user with the right password gets in. On the loopback
  // listener, a client without credentials still does.
  EXPECT_TRUE(Publishes(extra, {"-u", "local-api", "-P", "s3cret"})) << dir_.Read("broker.log");
  EXPECT_FALSE(Publishes(extra, {}));
  EXPECT_FALSE(Publishes(extra, {"-u", "local-api", "-P", "wrong"}));
  EXPECT_TRUE(Publishes(loopback, {}));
}

TEST_F(MosquittoRealToolsTest, ClosedListenerLeavesOnlyTheAnonymousLoopback) {
  MosquittoManager manager(runner_, fx_.manager(), paths_);
  manager.ControlExtraListener(false);
  ASSERT_FALSE(manager.SaveToConfigFile());

  const int loopback = testing::MosquittoBroker::FreePort();
  // The staged configuration has no listener 1884 line here, so the 0 passed as extra_port is
  // never written.
  auto broker = StartBroker(loopback, 0);
  EXPECT_TRUE(Publishes(loopback, {})) << dir_.Read("broker.log");
  // The broker log must not mention opening a socket on port 1884.
  EXPECT_EQ(dir_.Read("broker.log").find("listen socket on port 1884"), std::string::npos);
}

}  // namespace
}  // namespace vlbodvar::system::test
