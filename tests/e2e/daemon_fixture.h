#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "bus/zent_message.h"
#include "programs.h"
#include "support/bus_peer.h"
#include "support/child_process.h"
#include "support/hub_sandbox.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace vlbodvar::testing {

using namespace std::chrono_literals;

inline constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
inline constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1";

// The real daemon binary inside a private hub, talking to a private broker, with the shipped
// defaults as its configuration and a scratch working directory; a peer app on the same broker
// sends it commands and collects every event and response.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.InstallHubFakes();
    std::filesystem::copy_file(testing::SourceDir() + "/config/config.json", conf_ / "config.json");
    peer_ = std::make_unique<BusPeer>(broker_.uri(),
                                      std::vector<std::string>{"pt:j1/mt:evt/#", "pt:j1/mt:rsp/#"});
  }
  void TearDown() override {
    if (daemon_) {
      // A daemon still running must stop cleanly: a sanitizer report in it changes the status.
      if (!daemon_->Wait(0ms)) {
        daemon_->Signal(SIGTERM);
        EXPECT_EQ(daemon_->Wait(60s), 0) << "the daemon did not stop cleanly";
      }
      if (HasFailure()) std::cerr << "daemon output:\n" << daemon_->Output() << "\n";
    }
  }

  // Starts the daemon with `live_settings` (JSON members, without braces) added to the live
  // settings file, and waits until it serves its topics.
  void StartDaemon(const std::string& live_settings = "") {
    std::string live = "{\"mqtt_server_uri\": \"" + broker_.uri() + "\", \"log_level\": \"debug\"";
    if (!live_settings.empty()) live += ", " + live_settings;
    work_.Write("config.json", live + "}");
    daemon_ =
        std::make_unique<ChildProcess>(hub_.Wrap({testing::DaemonProgram(), "-c", conf_ / ""}),
                                       work_.path().string(), output_ / "daemon.log");
    ASSERT_TRUE(daemon_->WaitForOutput("application: the application is started", 60s))
        << daemon_->Output();
  }

  // Sends a command to the daemon; returns its uid.
  std::string Send(const std::string& type, const std::string& value_type, bus::ZentValue value,
                   const std::string& service = "vlbodvar", const std::string& resp_to = "",
                   const std::string& topic = kCommandTopic) {
    bus::ZentMessage message = bus::NewMessage(type, service, value_type, std::move(value));
    message.ResponseToTopic = resp_to;
    return peer_->Send(topic, message);
  }

  // The answer to the request `uid`.
  std::optional<bus::Message> Answer(const std::string& uid, std::chrono::seconds wait = 30s) {
    return peer_->AwaitAnswer(uid, wait);
  }

  // Sends and waits for the answer's envelope; fails the test when none comes.
  bus::ZentMessage Ask(const std::string& type, const std::string& value_type,
                       bus::ZentValue value) {
    const std::string uid = Send(type, value_type, std::move(value));
    auto answer = Answer(uid);
    EXPECT_TRUE(answer.has_value()) << "no answer to " << type;
    return answer && answer->Payload ? *answer->Payload : bus::ZentMessage{};
  }

  MosquittoBroker broker_;
  HubSandbox hub_;
  TempDir conf_;
  TempDir work_;
  TempDir output_;
  std::unique_ptr<BusPeer> peer_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace vlbodvar::testing
