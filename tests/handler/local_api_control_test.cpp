/*
 * These tests exercise LocalApiControl, which opens or closes a local broker listener. It answers
 * the request, installs the broker when opening, adds a user, writes and copies the configuration,
 * then restarts the broker and the core two pauses apart before calling its release callback. Send
 * takes the OperationLocker as the dispatcher would and passes a callback that unlocks it and
 * counts releases. The fake executor records every call under mu_ and signals cv_, so tests can
 * wait on runs and releases made on the control's threads, and calls in failing_ fail with "exit
 * status 100". Pauses run on a FakeClock, which the tests advance by hand or set to auto-advance.
 */
#include "handler/local_api_control.h"
#include "handler/dispatcher_messages.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/message.h"
#include "internal/locker/locker.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/fake_executor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::handler {
namespace {

using namespace test;

using Call = std::vector<std::string>;
using namespace std::chrono_literals;

// The control's default password; tests check that it is used when credentials are missing and
// never appears in a log line.
constexpr const char* kDefaultPassword = "hub-default-pw";

const Call kInstallBroker{"sudo", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install",
                          "mosquitto"};
const Call kRefreshLists{"sudo", "apt-get", "update"};

bus::ZentMessage Request(bus::StrMap value, const std::string& resp_to = kRspTopic) {
  bus::ZentMessage m = bus::NewStrMapMessage(kLocalApiCommand, "vlbodvar", std::move(value));
  m.ResponseToTopic = resp_to;
  return m;
}

bus::Message AsMessage(const bus::ZentMessage& payload) {
  bus::Message message;
  message.Topic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
  message.Payload = std::make_shared<const bus::ZentMessage>(payload);
  return message;
}

// The local API control over a fake bus, a fake runner (behind the control and a real app
// manager) and a manual clock, with the operation lock taken as the dispatcher takes it.
class LocalApiControlTest : public ::testing::Test {
 protected:
  LocalApiControlTest() {
    std::filesystem::create_directories(dir_.path() / "staging");
    std::filesystem::create_directories(dir_.path() / "conf.d");
    // A package status file saying the broker package is installed, passed to the app manager.
    dir_.Write("status", "Package: mosquitto\nStatus: install ok installed\nVersion: 2.0\n");
    paths_.staging_dir = dir_ / "staging";
    paths_.dropin_dir = dir_ / "conf.d";
    paths_.password_file = dir_ / "staging/users";
    // The responder runs on the control's threads: it records each call and wakes waiters, and any
    // call listed in failing_ gets an error.
    executor_.SetResponder([this](const Call& call) {
      std::lock_guard lock(mu_);
      runs_.push_back(call);
      cv_.notify_all();
      return command::Output{
          "done\n", failing_.count(call) ? common::Error("exit status 100") : common::Error()};
    });
    system::AppManagerOptions options;
    options.installed_apps_file = dir_ / "installed_apps.json";
    options.dpkg_status_file = dir_ / "status";
    appman_ = system::NewAppManager(executor_, tools_, nullptr, options);
  }
  // Auto-advance lets a task still paused finish; the control is destroyed before the app
  // manager's background work is awaited.
  ~LocalApiControlTest() override {
    clock_->SetAutoAdvance(true);
    control_.reset();
    appman_->WaitForBackgroundWork();
  }

  void MakeControl(std::string default_password = kDefaultPassword) {
    LocalApiControl::Collaborators c;
    c.publisher = &bus_;
    c.appman = appman_.get();
    c.executor = &executor_;
    c.clock = clock_;
    c.default_password = std::move(default_password);
    c.paths = paths_;
    control_ = std::make_unique<LocalApiControl>(std::move(c));
  }

  // Takes the lock as the dispatcher does and hands it to the control.
  void Send(const bus::ZentMessage& request) {
    if (!control_) MakeControl();
    // Fails the test if the lock was already held; Lock returns false when it takes the lock.
    ASSERT_FALSE(locker_.Lock(AsMessage(request)));
    // The callback frees the lock and counts releases; tests expect exactly one release per
    // request.
    control_->Handle(request, [this] {
      locker_.Unlock();
      std::lock_guard lock(mu_);
      ++releases_;
      cv_.notify_all();
    });
  }

  bool WaitReleased() {
    std::unique_lock lock(mu_);
    // Gives up after 10 s, so a release that never comes fails the test instead of hanging it.
    return cv_.wait_for(lock, 10s, [&] { return releases_ > 0; });
  }
  bool WaitRun(const Call& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s,
                        [&] { return std::find(runs_.begin(), runs_.end(), call) != runs_.end(); });
  }
  // The runs that change the hub, in order (package-list reads left out).
  std::vector<Call> Changes() {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& call : runs_) {
      // Package-list reads and the list refresh run in the background in no fixed order, so they
      // are left out of the ordered list of changes.
      if (call.front() == "/usr/bin/apt" || call == kRefreshLists) continue;
      out.push_back(call);
    }
    return out;
  }
  bool Ran(const Call& call) {
    std::lock_guard lock(mu_);
    return std::find(runs_.begin(), runs_.end(), call) != runs_.end();
  }
  int Releases() {
    std::lock_guard lock(mu_);
    return releases_;
  }
  // Whether another locking command would be refused now.
  bool LockBusy() {
    auto other = AsMessage(bus::NewNullMessage("cmd.gateway.reboot", "vlbodvar"));
    // A reboot command stands in for any other locking request; if the probe takes the lock, it
    // releases it at once.
    if (locker_.Lock(other)) return true;
    locker_.Unlock();
    return false;
  }
  // Lets the task run through its two pauses.
  void RunPauses() {
    // Sleeps() counts pauses begun. Before each of the two pauses the loop polls up to 10000 × 1
    // ms for it to start, then advances one full pause.
    const int before = clock_->Sleeps();
    for (int i = 1; i <= 2; ++i) {
      // The i-th pause has begun (so the one before it is over) and waits for the clock.
      for (int spin = 0; clock_->Sleeps() < before + i && spin < 10000; ++spin) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(clock_->WaitForSleepers(1));
      clock_->Advance(kLocalApiRestartPause);
    }
  }
  std::vector<bus::ZentMessage> Answers(const std::string& topic = kRspTopic) {
    std::vector<bus::ZentMessage> out;
    for (const auto& sent : bus_.SentTo(topic)) out.push_back(sent.msg);
    return out;
  }
  // The tool hashes the password file; the user and password went into the file before it ran.
  Call Passwd(const std::string& user, const std::string& password) const {
    (void)user;
    (void)password;
    return {"/usr/bin/mosquitto_passwd", "-U", paths_.password_file};
  }
  // The privileged helper call the tests expect once the configuration is staged.
  Call Copy() const { return {"sudo", "/usr/share/veltro/vlbodvar/vl-local-api"}; }

  testing::TempDir dir_;
  system::MosquittoPaths paths_;
  testing::FakeBus bus_;
  testing::FakeExecutor executor_;
  packages::PackageTools tools_{executor_};
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  internal::locker::OperationLocker locker_;
  std::unique_ptr<system::AppManager> appman_;
  std::unique_ptr<LocalApiControl> control_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> runs_;
  std::set<Call> failing_;
  int releases_ = 0;
};

TEST_F(LocalApiControlTest, OpeningAnswersThenRestartsBrokerAndCoreFiveSecondsApartUnderTheLock) {
  const auto request =
      Request({{"op", "enable_local_zent"}, {"username", "u1"}, {"password", "p1"}});
  Send(request);

  // The answer is published before any restart, while the task is still running.
  ASSERT_TRUE(bus_.WaitForSent(1));
  const auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Type, "evt.gateway.local_api_report");
  EXPECT_EQ(answers[0].Service, "vlbodvar");
  EXPECT_EQ(answers[0].CorrelationID, request.UID);
  // The opening answer carries port 1884, op "enabled", the given credentials and an empty error.
  EXPECT_EQ(*answers[0].GetStrMapValue(), (bus::StrMap{{"port", "1884"},
                                                       {"op", "enabled"},
                                                       {"username", "u1"},
                                                       {"password", "p1"},
                                                       {"error", ""}}));
  // Installed, user added and configuration written before the answer.
  // The refresh of the package lists runs in the background; the install does not wait for it.
  EXPECT_TRUE(WaitRun(kRefreshLists));
  EXPECT_EQ(Changes(), (std::vector<Call>{kInstallBroker, Passwd("u1", "p1"), Copy()}));
  system::MosquittoConfig open;
  open.ExtraListener = "1884";
  EXPECT_EQ(dir_.Read("staging/vlbodvar.conf"),
            system::RenderMosquittoConfig(open, paths_.password_file));

  // Nothing restarts before the first pause is over; the lock is held all along.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_FALSE(Ran(kRestartBroker));
  EXPECT_TRUE(LockBusy());
  // One millisecond short of the pause the broker has still not restarted; the last millisecond
  // sets it off.
  clock_->Advance(kLocalApiRestartPause - 1ms);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_FALSE(Ran(kRestartBroker));
  clock_->Advance(1ms);
  ASSERT_TRUE(WaitRun(kRestartBroker));

  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_FALSE(Ran(kRestartCore));
  EXPECT_TRUE(LockBusy());
  EXPECT_EQ(Releases(), 0);
  clock_->Advance(kLocalApiRestartPause);
  ASSERT_TRUE(WaitReleased());
  EXPECT_EQ(Changes(), (std::vector<Call>{kInstallBroker, Passwd("u1", "p1"), Copy(),
                                          kRestartBroker, kRestartCore}));
  // Two full pauses in all: one before the broker restart and one before the core restart.
  EXPECT_EQ(clock_->Slept(), 2 * kLocalApiRestartPause);
  EXPECT_FALSE(LockBusy());
  EXPECT_EQ(Releases(), 1);
}

TEST_F(LocalApiControlTest, MissingCredentialsUseTheDefaultUserAndPassword) {
  // A missing username, a missing password or an empty password each make both the user and the
  // password fall back to the defaults, so "u1" is dropped too.
  const std::vector<bus::StrMap> requests = {
      {{"op", "enable_local_zent"}},
      {{"op", "enable_local_zent"}, {"username", "u1"}},
      {{"op", "enable_local_zent"}, {"username", "u1"}, {"password", ""}},
      {{"op", "enable_local_zent"}, {"password", "p1"}},
  };
  // Pauses end at once, so each request runs through to its release without RunPauses.
  clock_->SetAutoAdvance(true);
  for (const auto& value : requests) {
    bus_.ClearSent();
    {
      std::lock_guard lock(mu_);
      runs_.clear();
      releases_ = 0;
    }
    Send(Request(value));
    ASSERT_TRUE(WaitReleased());
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    const auto answer = *answers[0].GetStrMapValue();
    EXPECT_EQ(answer.at("username"), "local-api");
    EXPECT_EQ(answer.at("password"), kDefaultPassword);
    EXPECT_TRUE(Ran(Passwd("local-api", kDefaultPassword)));
    // The fake tool leaves the file as the password tool found it.
    std::ifstream users(paths_.password_file);
    // The user file holds "local-api:" followed by the default password and a newline.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(users), {}),
              std::string("local-api:") + kDefaultPassword + "\n");
  }
}

TEST_F(LocalApiControlTest, OpeningWithoutCredentialsOrDefaultPasswordIsRefusedAndChangesNothing) {
  // With no default password, an opening that lacks a password is refused: nothing runs, no pause
  // is taken and the lock is freed.
  MakeControl("");
  testing::LogCapture logs;
  Send(Request({{"op", "enable_local_zent"}, {"username", "u1"}}));
  ASSERT_TRUE(WaitReleased());
  const auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*answers[0].GetStrMapValue(),
            (bus::StrMap{{"port", "1884"},
                         {"op", "enabled"},
                         {"username", ""},
                         {"password", ""},
                         {"error", ErrNoLocalApiCredentials().Message()}}));
  EXPECT_TRUE(Changes().empty());
  EXPECT_FALSE(Ran(kRefreshLists));
  EXPECT_FALSE(dir_.Exists("staging/vlbodvar.conf"));
  EXPECT_EQ(clock_->Sleeps(), 0);
  EXPECT_FALSE(LockBusy());
  EXPECT_EQ(logs.WithMessage("local API: " + ErrNoLocalApiCredentials().Message()).size(), 1u);
}

TEST_F(LocalApiControlTest, ClosingWritesTheConfigurationWithoutTheListenerAndInstallsNothing) {
  // Closing works with or without a default password; when there is one, the default user is still
  // added before the copy.
  for (const std::string default_password : {kDefaultPassword, ""}) {
    SCOPED_TRACE(default_password);
    MakeControl(default_password);
    bus_.ClearSent();
    {
      std::lock_guard lock(mu_);
      runs_.clear();
      releases_ = 0;
    }
    Send(Request({{"op", "disable_local_zent"}}));
    RunPauses();
    ASSERT_TRUE(WaitReleased());
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    const auto answer = *answers[0].GetStrMapValue();
    EXPECT_EQ(answer.at("op"), "disabled");
    EXPECT_EQ(answer.at("port"), "1884");
    EXPECT_EQ(answer.at("error"), "");
    EXPECT_EQ(dir_.Read("staging/vlbodvar.conf"),
              system::RenderMosquittoConfig({}, paths_.password_file));
    EXPECT_FALSE(Ran(kInstallBroker));
    EXPECT_FALSE(Ran(kRefreshLists));
    if (default_password.empty()) {
      // Closing needs no user: the configuration is written all the same.
      EXPECT_EQ(answer.at("username"), "");
      EXPECT_EQ(Changes(), (std::vector<Call>{Copy(), kRestartBroker, kRestartCore}));
    } else {
      EXPECT_EQ(answer.at("username"), "local-api");
      EXPECT_EQ(Changes(), (std::vector<Call>{Passwd("local-api", kDefaultPassword), Copy(),
                                              kRestartBroker, kRestartCore}));
    }
  }
}

// The staging directory lies in the daemon's state directory, which systemd makes anew and
// empty when it has gone: the control, made at start, makes it again, so an opening answered
// "enabled" has really written the configuration.
TEST_F(LocalApiControlTest, MissingStagingDirectoryIsMadeAtStart) {
  std::filesystem::remove_all(dir_.path() / "staging");
  MakeControl();
  struct stat st {};
  ASSERT_EQ(stat(paths_.staging_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The staging directory must have no group or other write bits (mask 0022).
  EXPECT_EQ(st.st_mode & 0022, 0u);
  Send(Request({{"op", "disable_local_zent"}}));
  RunPauses();
  ASSERT_TRUE(WaitReleased());
  EXPECT_EQ(dir_.Read("staging/vlbodvar.conf"),
            system::RenderMosquittoConfig({}, paths_.password_file));
}

TEST_F(LocalApiControlTest, FailedBrokerUpdateIsAnsweredWritesNothingAndStillRestarts) {
  // A failed install leaves no user, copy or configuration, but the answer carries the error with
  // op "enabled", and both restarts still run.
  failing_.insert(kInstallBroker);
  testing::LogCapture logs;
  Send(Request({{"op", "enable_local_zent"}, {"username", "u1"}, {"password", "p1"}}));
  RunPauses();
  ASSERT_TRUE(WaitReleased());
  const auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].GetStrMapValue()->at("error"), "exit status 100");
  EXPECT_EQ(answers[0].GetStrMapValue()->at("op"), "enabled");
  EXPECT_EQ(Changes(), (std::vector<Call>{kInstallBroker, kRestartBroker, kRestartCore}));
  EXPECT_FALSE(dir_.Exists("staging/vlbodvar.conf"));
  EXPECT_EQ(logs.WithMessage("Restarting mosquitto").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Restarting tolvan").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Done , Err:exit status 100").size(), 1u);
}

TEST_F(LocalApiControlTest, UnknownOpAndMalformedValueAnswerNothingAndFreeTheLockAtOnce) {
  testing::LogCapture logs;
  // An op other than enable_local_zent or disable_local_zent is logged as a wrong format and freed
  // with no answer.
  Send(Request({{"op", "enable"}, {"username", "u1"}, {"password", "p1"}}));
  ASSERT_TRUE(WaitReleased());
  EXPECT_EQ(logs.WithMessage("Wrong msg format").size(), 1u);

  auto malformed = bus::NewStringMessage(kLocalApiCommand, "vlbodvar", "enable_local_zent");
  malformed.ResponseToTopic = kRspTopic;
  Send(malformed);
  EXPECT_EQ(Releases(), 2);  // released before Handle returned
  EXPECT_EQ(
      logs.WithMessage("Request cmd.gateway.control_local_api has value in wrong format").size(),
      1u);

  // After Stop, neither bad request has sent anything, run anything or taken a pause.
  control_->Stop();
  EXPECT_TRUE(bus_.SentMessages().empty());
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(clock_->Sleeps(), 0);
  EXPECT_FALSE(LockBusy());
}

TEST_F(LocalApiControlTest, RequestWithoutResponseTopicIsAnsweredOnTheEventTopic) {
  clock_->SetAutoAdvance(true);
  Send(Request({{"op", "disable_local_zent"}}, ""));
  ASSERT_TRUE(WaitReleased());
  // With no response topic, the report goes to the daemon's event topic and nowhere else.
  const auto answers = Answers("pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Type, "evt.gateway.local_api_report");
  EXPECT_EQ(bus_.SentMessages().size(), 1u);
}

TEST_F(LocalApiControlTest, NoLogLineShowsAPassword) {
  // Trace level captures every line; the first request fails at the password tool and the second
  // uses the default password, yet neither password may appear in any line.
  testing::LogCapture logs(log::Level::kTrace);
  failing_.insert(Passwd("u1", "given-pw-1"));
  clock_->SetAutoAdvance(true);
  Send(Request({{"op", "enable_local_zent"}, {"username", "u1"}, {"password", "given-pw-1"}}));
  ASSERT_TRUE(WaitReleased());
  {
    std::lock_guard lock(mu_);
    releases_ = 0;
  }
  Send(Request({{"op", "enable_local_zent"}}));
  ASSERT_TRUE(WaitReleased());
  ASSERT_FALSE(logs.Lines().empty());
  for (const auto& line : logs.Lines()) {
    const std::string text = line.dump();
    EXPECT_EQ(text.find("given-pw-1"), std::string::npos) << text;
    EXPECT_EQ(text.find(kDefaultPassword), std::string::npos) << text;
  }
}

TEST_F(LocalApiControlTest, StopCutsThePausesShortButStillRestarts) {
  Send(Request({{"op", "disable_local_zent"}}));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  // Stop, called while the first pause waits, returns after the release, and both restarts have
  // run.
  control_->Stop();
  EXPECT_EQ(Releases(), 1);
  EXPECT_TRUE(Ran(kRestartBroker));
  EXPECT_TRUE(Ran(kRestartCore));
  EXPECT_FALSE(LockBusy());
}

}  // namespace
}  // namespace vlbodvar::handler
