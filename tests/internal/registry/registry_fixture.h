#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "bus/zent_message.h"
#include "framework/event/event.h"
#include "internal/config/service.h"
#include "internal/registry/registry.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::registry {

using namespace std::chrono_literals;

// A registry over a fake bus and a manual wall clock, with settings from `settings_json`.
// Reports are delivered the way the router does: every route whose voters all agree handles it.
class RegistryTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::sys_days kToday{std::chrono::year(2024) / 5 / 1};

  // Builds the registry; the settings are JSON members without braces.
  void Start(const std::string& settings_json = R"("registry": {"refresh_timeout": "10s"})") {
    conf_.Write("config.json", "{" + settings_json + "}");
    settings_ = std::make_unique<config::Service>(conf_ / "", work_ / "");
    ASSERT_FALSE(settings_->Load());
    auto registry = NewRegistry(events_, bus_, *settings_, work_ / "", clock_);
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = *registry;
    routes_ = registry_->Route();
  }

  // An inbound envelope read from its wire form, as the transport hands it on.
  static bus::Message Inbound(const std::string& topic, const std::string& payload) {
    bus::Message message;
    message.Topic = topic;
    message.Addr = std::make_shared<bus::Address>(*bus::NewAddressFromString(topic));
    auto read = bus::NewMessageFromBytes(payload);
    EXPECT_TRUE(read.message.has_value()) << payload;
    message.Payload = std::make_shared<bus::ZentMessage>(read.message.value_or(bus::ZentMessage{}));
    return message;
  }

  static std::string Envelope(const std::string& type, const std::string& val_t,
                              const std::string& val,
                              const std::string& service = kRegistryService) {
    return R"({"type":")" + type + R"(","serv":")" + service + R"(","val_t":")" + val_t +
           R"(","val":)" + val + R"(,"tags":null,"props":null,"ver":"1","corid":"","uid":"u1"})";
  }

  // A manifest report whose "val" is `val` (raw JSON text).
  static bus::Message ManifestReport(const std::string& val,
                                     const std::string& topic = kReportTopic) {
    return Inbound(topic, Envelope(kManifestReportType, "object", val));
  }

  // Offers the message to every route; returns how many took it.
  int Deliver(const bus::Message& message) {
    int handled = 0;
    for (const auto& route : routes_) {
      bool accepted = true;
      for (const auto& voter : route.voters) accepted = accepted && voter->Vote(message);
      if (!accepted) continue;
      ++handled;
      EXPECT_FALSE(route.handler->Handle(message).has_value()) << "the registry never answers";
    }
    return handled;
  }

  // Starts GetManifest on another thread.
  std::future<common::Result<ManifestPtr>> AsyncGet(bool force) {
    return std::async(std::launch::async, [this, force] { return registry_->GetManifest(force); });
  }

  // Waits for the n-th request on the bus and answers it with the manifest `val`.
  void AnswerRequest(size_t n, const std::string& val) {
    ASSERT_TRUE(bus_->WaitForSent(n)) << "no request went out";
    Deliver(ManifestReport(val));
  }

  size_t Requests() const { return bus_->SentTo(kRequestTopic).size(); }

  testing::TempDir conf_;
  testing::TempDir work_;
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ =
      std::make_shared<testing::FakeClock>(std::chrono::sys_days(kToday) + 12h);
  std::shared_ptr<framework::event::Manager> events_ = framework::event::NewManager();
  std::unique_ptr<config::Service> settings_;
  std::shared_ptr<Registry> registry_;
  std::vector<framework::router::Routing> routes_;
};

}  // namespace vlbodvar::internal::registry
