#pragma once

// The dispatcher under test and what its tests share.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handler/dispatcher_messages.h"
#include "handler/zent_cmd_handler.h"
#include "internal/locker/locker.h"
#include "support/eventually.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "system/app_manager_fixture.h"

namespace vlbodvar::handler::dispatcher_test {

using namespace std::chrono_literals;
using system::test::Call;
using namespace handler::test;

inline size_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The dispatcher over a fake bus, a real operation locker, an app manager whose tools are a fake
// executor, and a manual clock: the test hold and the uninstall grace last until the test
// advances the clock.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : fx_(R"([{"AppName":"lumra"}])") {
    fx_.status_texts["bexmo"] = "   Active: active (running)";
    ZentCmdHandler::Collaborators c;
    c.mqtt = bus_;
    c.appman = &fx_.manager();
    c.locker = &locker_;
    c.clock = clock_;
    handler_ = ZentCmdHandler::New(std::move(c));
  }
  ~DispatcherTest() override {
    clock_->SetAutoAdvance(true);
    handler_.reset();
  }

  void Start() { ASSERT_FALSE(handler_->Start()); }

  // Sends a request as the broker would deliver it and returns its uid.
  std::string Send(const bus::ZentMessage& message) {
    EXPECT_EQ(bus_->Inject(kCommandTopic, message), 1);
    return message.UID;
  }

  // A ping is answered as it is received: no queue takes it, and the answer is out by the time
  // the transport has handed the message over.
  std::string SendPing() {
    const bus::ZentMessage ping = Null("cmd.ping.request");
    EXPECT_EQ(bus_->Inject(kCommandTopic, ping), 0);
    EXPECT_TRUE(Answer(ping.UID, 0ms)) << "not answered on receipt";
    return ping.UID;
  }

  // The first message published in answer to `uid`, waiting (bounded) for it.
  std::optional<testing::FakeBus::Sent> Answer(const std::string& uid,
                                               std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto sent = bus_->SentMessages();
      for (auto& s : sent) {
        if (s.msg.CorrelationID == uid) return s;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      bus_->WaitForSent(sent.size() + 1, 20ms);
    }
  }

  // Waits (bounded) until `count` lines with exactly this message were logged.
  bool AwaitLogged(const std::string& message, size_t count) {
    return testing::Eventually([&] { return logs_.WithMessage(message).size() >= count; });
  }

  // Holds the operation lock with the test command until the clock is advanced by 5 s.
  void HoldLock() {
    Send(Null("cmd.bodvar_test.start"));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  }

  // The runs through sudo, from the `from`-th on.
  std::vector<Call> SudoRuns(size_t from = 0) {
    std::vector<Call> runs;
    for (auto& call : fx_.Runs()) {
      if (call.front() == "sudo") runs.push_back(call);
    }
    runs.erase(runs.begin(),
               runs.begin() + static_cast<std::ptrdiff_t>(std::min(from, runs.size())));
    return runs;
  }

  testing::LogCapture logs_;
  system::test::AppManagerFixture fx_;
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  internal::locker::OperationLocker locker_;
  std::shared_ptr<ZentCmdHandler> handler_;
};

inline Call Systemctl(const std::string& verb, const std::string& app) {
  return {"sudo", "/bin/systemctl", verb, app};
}

}  // namespace vlbodvar::handler::dispatcher_test
