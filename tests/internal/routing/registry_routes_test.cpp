/*
 * Builds the full routing table with a registry attached and checks where the registry's report
 * routes sit in it. Takers applies the same all-voters-agree rule as the router and returns the
 * 1-based positions of every route that would take a message, so any overlap between routes shows
 * up as more than one position.
 */
#include <gtest/gtest.h>

#include "framework/event/event.h"
#include "internal/routing/routing.h"
#include "support/fake_bus.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::routing {
namespace {

using testing::TempDir;

// Which routes of the table take a message: their positions, counted from 1.
std::vector<size_t> Takers(const std::vector<framework::router::Routing>& routes,
                           const std::string& topic, const std::string& type,
                           const std::string& service) {
  bus::Message message;
  message.Topic = topic;
  message.Addr = std::make_shared<bus::Address>(*bus::NewAddressFromString(topic));
  // The payload carries a null value, because only topic, type and service matter to the voters.
  message.Payload =
      std::make_shared<bus::ZentMessage>(bus::NewMessage(type, service, "null", std::monostate()));
  std::vector<size_t> takers;
  for (size_t i = 0; i < routes.size(); ++i) {
    bool accepted = true;
    for (const auto& voter : routes[i].voters) accepted = accepted && voter->Vote(message);
    if (accepted) takers.push_back(i + 1);
  }
  return takers;
}

TEST(RegistryRoutesTest, RegistryReportsAreRows25And26) {
  TempDir conf;
  TempDir work;
  conf.Write("config.json", "{}");
  config::Service settings(conf / "", work / "");
  ASSERT_FALSE(settings.Load());
  // No clock is passed here, unlike in the registry fixture.
  auto registry = registry::NewRegistry(framework::event::NewManager(),
                                        std::make_shared<testing::FakeBus>(), settings, work / "");
  ASSERT_TRUE(registry);
  const auto routes = New(settings, **registry);
  // The table built without a registry serves as the baseline: the registry adds exactly two
  // routes.
  ASSERT_EQ(routes.size(), New(settings).size() + 2);
  const std::string cloud = registry::kReportTopic;
  // The baseline has 26 routes, the last two being the timezone routes. The registry's routes take
  // positions 25 and 26, which pushes timezone get to 27.
  EXPECT_EQ(Takers(routes, cloud, "evt.manifest.report", "hub_update_registry"),
            std::vector<size_t>{25});
  EXPECT_EQ(Takers(routes, cloud, "evt.error.report", "hub_update_registry"),
            std::vector<size_t>{26});
  EXPECT_EQ(Takers(routes, "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1", "cmd.timezone.get", "vlbodvar"),
            std::vector<size_t>{27});
}

}  // namespace
}  // namespace vlbodvar::internal::routing
