/*
 * Tests the discovery Resource: its exact JSON form, and the routing made by Route(resource) that
 * answers "cmd.discovery.request" on the discovery topic. DiscoveryRouteTest connects an app
 * transport and a BusPeer to a local Mosquitto broker. The app subscribes to the discovery topic
 * and its own command topic, then starts a router whose discovery routing comes before a catch-all
 * routing that records each message's UID. The peer sends requests and waits for answers by UID,
 * and WaitSeen shows that a message has passed through the whole router.
 */
#include "framework/discovery/resource.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "bus/transport/mqtt_transport.h"
#include "support/bus_peer.h"
#include "support/mosquitto_broker.h"

namespace vlbodvar::framework::discovery {
namespace {

using namespace std::chrono_literals;

// Fills the fields the tests compare, including a non-empty Version and InstanceID. All other
// fields keep their defaults.
Resource AppResource() {
  Resource r;
  r.ResourceName = "vlbodvar";
  r.ResourceType = "app";
  r.ResourceFullName = "VL Bodvar";
  r.Author = "support@example.com";
  r.Version = "1";
  r.IsInstanceConfigurable = false;
  r.InstanceID = "1";
  return r;
}

// Fields come in a fixed order, unset strings as "", app_info as {}, and the absent maps
// hw_dependency, configs and props as null.
const std::string kAppJson =
    R"({"resource_name":"vlbodvar","resource_type":"app","resource_full_name":"VL Bodvar",)"
    R"("description":"","author":"support@example.com","version":"1","package_name":"",)"
    R"("state":"","app_info":{},"adapter_info":{"fw_version":"","technology":"",)"
    R"("hw_dependency":null,"network_management_type":""},"config_required":false,)"
    R"("configs":null,"props":null,"doc_url":"","is_instance_configurable":false,)"
    R"("instance_id":"1"})";

TEST(Resource, JsonFormKeepsFieldOrderAndWritesAbsentMapsAsNull) {
  EXPECT_EQ(common::WriteJson(common::Json(AppResource())), kAppJson);

  Resource filled = AppResource();
  filled.Props = std::map<std::string, std::string>{{"z", "1"}, {"a", "<2>"}};
  filled.AdapterInfo.HwDependency = std::map<std::string, std::string>{};
  const common::Json json(filled);
  EXPECT_EQ(common::WriteJson(json["props"]), R"({"a":"\u003c2\u003e","z":"1"})");
  // A map that is present but empty is written as {}, not null.
  EXPECT_EQ(common::WriteJson(json["adapter_info"]["hw_dependency"]), "{}");
  EXPECT_TRUE(json["configs"].is_null());
}

class DiscoveryRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Subscriptions are made before the router starts, and each call must return no error.
    ASSERT_FALSE(app_->Subscribe(std::string(kDiscoveryTopic)));
    ASSERT_FALSE(app_->Subscribe("pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1"));
    ASSERT_FALSE(router_->Start());
  }
  void TearDown() override {
    // The router stops before the transport it reads from.
    router_->Stop();
    app_->Stop();
  }

  static bus::ZentMessage Request(const std::string& type, const std::string& resp_to = "") {
    // A message with a null value from service "system". An empty resp_to leaves the response
    // topic empty.
    bus::ZentMessage msg = bus::NewNullMessage(type, "system");
    msg.ResponseToTopic = resp_to;
    return msg;
  }

  testing::MosquittoBroker broker_;
  std::shared_ptr<bus::transport::MqttTransport> app_ = testing::ConnectedTransport(broker_.uri());
  // The peer listens to the whole evt and rsp trees, so an answer on any topic in them is seen.
  testing::BusPeer peer_{broker_.uri(), {"pt:j1/mt:evt/#", "pt:j1/mt:rsp/#"}};
  bool WaitSeen(const std::string& uid) {
    std::unique_lock lock(mutex_);
    // Waits up to 30s for the catch-all routing to record the UID.
    return seen_cv_.wait_for(lock, 30s, [&] { return seen_.count(uid) > 0; });
  }

  std::mutex mutex_;
  std::condition_variable seen_cv_;
  std::set<std::string> seen_;
  // router_ is declared last, so it is built after app_, the mutex and the set its handler uses,
  // and destroyed before them. Routings run in list order: discovery first, then the catch-all,
  // which records the UID and returns an empty result.
  std::unique_ptr<router::Router> router_ = router::NewRouter(
      app_, "main_router",
      {Route(AppResource()), router::NewRouting(router::NewMessageHandler(
                                 router::ProcessorFn([this](const router::Message& m) {
                                   std::lock_guard lock(mutex_);
                                   seen_.insert(m.Payload->UID);
                                   seen_cv_.notify_all();
                                   return router::ProcessResult();
                                 })))});
};

TEST_F(DiscoveryRouteTest, AnswersOnTheDerivedDiscoveryTopicOrOnRespTo) {
  struct Case {
    std::string resp_to;
    std::string topic;
  };
  // Without a response topic, the report goes to the evt discovery topic. With one, it goes to
  // exactly that topic.
  for (const Case& c : std::vector<Case>{
           {"", "pt:j1/mt:evt/rt:discovery"},
           {"pt:j1/mt:rsp/rt:app/rn:tester/ad:1", "pt:j1/mt:rsp/rt:app/rn:tester/ad:1"}}) {
    SCOPED_TRACE(c.topic);
    const std::string uid =
        peer_.Send(std::string(kDiscoveryTopic), Request("cmd.discovery.request", c.resp_to));
    auto report = peer_.AwaitAnswer(uid);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->Topic, c.topic);
    const bus::ZentMessage& env = *report->Payload;
    EXPECT_EQ(env.Type, "evt.discovery.report");
    EXPECT_EQ(env.Service, "system");
    EXPECT_EQ(env.ValueType, "object");
    // The report carries kAppJson byte for byte, with no properties or tags, and vlbodvar as its
    // source.
    EXPECT_EQ(env.GetRawObjectValue(), kAppJson);
    EXPECT_FALSE(env.Properties);
    EXPECT_FALSE(env.Tags);
    EXPECT_EQ(env.Source, "vlbodvar");
  }
}

TEST_F(DiscoveryRouteTest, OtherTypesAndOtherTopicsAreNotAnswered) {
  // A different type on the discovery topic, and the right type on the app's command topic, must
  // both go unanswered.
  for (const auto& [topic, type] : std::vector<std::pair<std::string, std::string>>{
           {std::string(kDiscoveryTopic), "cmd.discovery.other"},
           {"pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1", "cmd.discovery.request"}}) {
    SCOPED_TRACE(topic + " " + type);
    const std::string uid = peer_.Send(topic, Request(type));
    // The catch-all routing runs after the discovery routing on the same worker.
    ASSERT_TRUE(WaitSeen(uid));
    // Neither the discovery topic nor the app's own evt topic may hold a report.
    EXPECT_TRUE(peer_.Drain(*app_, "pt:j1/mt:evt/rt:discovery").empty());
    EXPECT_TRUE(peer_.Drain(*app_, "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1").empty());
  }
}

}  // namespace
}  // namespace vlbodvar::framework::discovery
