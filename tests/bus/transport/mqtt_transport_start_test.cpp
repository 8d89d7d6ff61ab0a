// Connecting: the start's retries, a stop during them, a broker that comes up late.
#include "bus/transport/mqtt_transport.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus/transport/msg_compressor.h"
#include "bus/transport/payload_limits.h"
#include "raw_peer.h"
#include "support/eventually.h"
#include "support/log_capture.h"

#include "transport_fixture.h"

namespace vlbodvar::bus::transport::transport_test {
namespace {

TEST(TransportStartTest, GivesUpAfterNineAttemptsWithGrowingWaits) {
  LogCapture logs(log::Level::kInfo);
  auto clock = std::make_shared<FakeClock>(FakeClock::TimePoint(), /*auto_advance=*/true);
  auto transport = Unreachable(clock);
  auto error = transport->Start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), "Connection refused");
  std::vector<std::string> retries;
  for (const auto& line : logs.WithPrefix("<MqttAd> Connection failed , retrying after ")) {
    retries.push_back(line.value("msg", ""));
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 9; ++i) {
    expected.push_back(
        fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", i * i));
  }
  EXPECT_EQ(retries, expected);
  EXPECT_EQ(clock->Sleeps(), 9);
  EXPECT_EQ(clock->Slept(), seconds(1 + 4 + 9 + 16 + 25 + 36 + 49 + 64 + 81));
  EXPECT_FALSE(transport->IsConnected());
}

// Other threads publish and subscribe while the connection is being made (the daemon's loaders
// send their first requests at once): none of that may reach the socket before the CONNECT, or
// the broker drops the connection for a protocol error and the start waits a retry.
TEST_F(TransportTest, PublishingAndSubscribingDuringTheStartNeverPrecedeTheConnection) {
  LogCapture logs(log::Level::kInfo);
  for (int round = 0; round < 10; ++round) {
    auto clock = std::make_shared<FakeClock>(FakeClock::TimePoint(), /*auto_advance=*/true);
    auto transport = NewMqttTransport(broker_.uri(), "vlb-test-" + NewUUID(), "", "", true, 1, 1);
    transport->SetClock(clock);
    std::atomic<bool> started{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i) {
      busy.emplace_back([&, i] {
        while (!started) {
          if (i == 0) {
            transport->PublishRaw(kEvtTopic, R"({"type":"early"})");
          } else {
            transport->Subscribe(kCmdTopic);
          }
        }
      });
    }
    const auto error = transport->Start();
    started = true;
    for (auto& thread : busy) thread.join();
    ASSERT_FALSE(error) << "round " << round;
    ASSERT_EQ(clock->Sleeps(), 0) << "round " << round << ": the first attempt failed";
    EXPECT_TRUE(transport->IsConnected());
    transport->Stop();
  }
  EXPECT_TRUE(logs.WithPrefix("<MqttAd> Connection failed").empty());
}

TEST(TransportStartTest, StopEndsTheWaitAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  auto transport = Unreachable(clock);
  common::Error error;
  std::thread starter([&] { error = transport->Start(); });
  // The first wait (1 s of the clock's time) never passes: only the stop can end it.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  transport->Stop();
  starter.join();
  EXPECT_TRUE(error);
  EXPECT_EQ(clock->Sleeps(), 1);
}

TEST(TransportStartTest, BadBrokerUri) {
  auto transport = NewMqttTransport("ws://127.0.0.1:1", "vlb-test", "", "", true, 1, 1);
  transport->SetClock(std::make_shared<FakeClock>(FakeClock::TimePoint(), true));
  auto error = transport->Start();
  ASSERT_TRUE(error);
  EXPECT_NE(error.Message().find("unsupported broker scheme"), std::string::npos);
}

TEST_F(TransportTest, ConnectsWhenTheBrokerComesUpDuringStart) {
  broker_.Stop();
  auto clock = std::make_shared<FakeClock>();
  auto transport = NewMqttTransport(broker_.uri(), "vlb-test-late", "", "", true, 1, 1);
  transport->SetClock(clock);
  common::Error error;
  std::thread starter([&] { error = transport->Start(); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(seconds(1));
  // Second failed attempt: the broker comes up during the 4 s wait.
  ASSERT_TRUE(Eventually([&] { return clock->Sleeps() == 2; }));
  ASSERT_TRUE(broker_.Start());
  clock->Advance(seconds(4));
  starter.join();
  EXPECT_FALSE(error);
  EXPECT_TRUE(transport->IsConnected());
}

}  // namespace
}  // namespace vlbodvar::bus::transport::transport_test
