/*
 * Tests the Red Lynx and Mikrotik modem clients against a fake requester that records each
 * exchange (request and response topics, request envelope, expected response type and service,
 * time limit, subscriptions) and plays back answers set per request topic. The cases check the
 * request each client sends, how answers decode into signal reports, that malformed answers fail
 * with no subscription left open, and that requester errors pass through. A last test drives the
 * bus-backed SyncClientRequester with a fake bus and clock to show that a stop ends a pending
 * wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>

#include "bus/zent_message.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/fake_modem_requester.h"
#include "system/clients/mikrotik_client.h"
#include "system/clients/red_lynx_client.h"

namespace vlbodvar::system::clients {
namespace {

using testing::FakeModemRequester;

// Builds an object-valued answer from the parsed JSON and also stores the literal text in
// ValueObj. The .value() call means the text must parse; the broken-JSON case below is therefore
// built by hand.
bus::ZentMessage ObjectAnswer(const std::string& type, const std::string& raw_json) {
  auto answer = bus::NewObjectMessage(type, "red-lynx", common::ParseJson(raw_json).value());
  answer.ValueObj = raw_json;
  return answer;
}

TEST(RedLynxClient, AsksTheModemServiceWithinItsSubscription) {
  FakeModemRequester requester;
  RedLynxClient client(requester);
  client.GetSignalReport();

  // Asserted before indexing, so a missing exchange stops the test instead of reading past the
  // end.
  ASSERT_EQ(requester.Exchanges().size(), 1u);
  // The vector is copied into a local so that ex refers to storage that outlives the statement.
  const auto exchanges = requester.Exchanges();
  const auto& ex = exchanges[0];
  EXPECT_EQ(ex.request_topic, "pt:j1/mt:cmd/rt:app/rn:red-lynx/ad:1");
  EXPECT_EQ(ex.request.Type, "cmd.red-lynx.get_signal");
  EXPECT_EQ(ex.request.Service, "red-lynx");
  EXPECT_EQ(ex.request.ValueType, "string");
  // Red Lynx sends an empty string value, whereas Mikrotik sends "lte1".
  EXPECT_EQ(ex.request.GetStringValue().value(), "");
  EXPECT_EQ(ex.response_topic, "pt:j1/mt:evt/rt:app/rn:red-lynx/ad:1");
  EXPECT_EQ(ex.response_service, "red-lynx");
  EXPECT_EQ(ex.response_type, "evt.red-lynx.signal_report");
  // The time limits differ per client: 10 s here, 30 s for Mikrotik.
  EXPECT_EQ(ex.timeout_sec, 10);
  // Exactly one subscription is made, on the response topic.
  EXPECT_EQ(ex.subscribed, std::vector<std::string>{"pt:j1/mt:evt/rt:app/rn:red-lynx/ad:1"});
  // Unsubscribed after a time-out too.
  EXPECT_TRUE(requester.OpenSubscriptions().empty());
}

TEST(MikrotikClient, AsksTheRouterAdapterWithinItsSubscription) {
  FakeModemRequester requester;
  MikrotikClient client(requester);
  client.GetSignalReport();

  ASSERT_EQ(requester.Exchanges().size(), 1u);
  const auto exchanges = requester.Exchanges();
  const auto& ex = exchanges[0];
  EXPECT_EQ(ex.request_topic, "pt:j1/mt:cmd/rt:app/rn:mikrotik/ad:1");
  EXPECT_EQ(ex.request.Type, "cmd.lte.get_report");
  // The request goes to service "router" while the answer is matched on service "mikrotik"; both
  // are asserted, so neither client field may stand in for the other.
  EXPECT_EQ(ex.request.Service, "router");
  EXPECT_EQ(ex.request.ValueType, "string");
  EXPECT_EQ(ex.request.GetStringValue().value(), "lte1");
  EXPECT_EQ(ex.response_topic, "pt:j1/mt:evt/rt:app/rn:mikrotik/ad:1");
  EXPECT_EQ(ex.response_service, "mikrotik");
  EXPECT_EQ(ex.response_type, "evt.lte.lte_report");
  EXPECT_EQ(ex.timeout_sec, 30);
  EXPECT_EQ(ex.subscribed, std::vector<std::string>{"pt:j1/mt:evt/rt:app/rn:mikrotik/ad:1"});
  EXPECT_TRUE(requester.OpenSubscriptions().empty());
}

// The answer mixes key case ("MODE" upper, the rest lower) and carries an unknown nested key,
// "extra", that must not stop decoding.
TEST(RedLynxClient, DecodesTheReportWithKeysInAnyCase) {
  FakeModemRequester requester;
  requester.AnswerWith(
      kRedLynxRequestTopic,
      ObjectAnswer("evt.red-lynx.signal_report",
                   R"({"MODE":"LTE","rsrp":-101,"rsrq":-9,"rssi":-70,"sinr":3,)"
                   R"("access-technology":"lte","current-operator":"Telia","current-cellid":"9",)"
                   R"("imei":"1","imsi":"2","lac":"3","manufacturer":"Huawei","model":"E3372",)"
                   R"("revision":"21.1","extra":{"ignored":true}})"));
  RedLynxClient client(requester);

  auto report = client.GetSignalReport();

  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->Mode, "LTE");
  EXPECT_EQ(report->Rsrp, -101);
  // Rsrq is compared against -9.0, so the integer -9 in the answer is accepted for a fractional
  // field.
  EXPECT_EQ(report->Rsrq, -9.0);
  EXPECT_EQ(report->Rssi, -70);
  EXPECT_EQ(report->Sinr, 3);
  EXPECT_EQ(report->Technology, "lte");
  EXPECT_EQ(report->Operator, "Telia");
  EXPECT_EQ(report->CellID, "9");
  EXPECT_EQ(report->LAC, "3");
  EXPECT_EQ(report->Manufacturer, "Huawei");
  EXPECT_EQ(report->Model, "E3372");
  EXPECT_EQ(report->Revision, "21.1");
}

// The same report arrives as a string map instead of a JSON object and still decodes.
TEST(RedLynxClient, DecodesAValueOfAnyDeclaredType) {
  FakeModemRequester requester;
  requester.AnswerWith(kRedLynxRequestTopic,
                       bus::NewStrMapMessage("evt.red-lynx.signal_report", "red-lynx",
                                             {{"mode", "WCDMA"}, {"model", "E3372"}}));
  RedLynxClient client(requester);
  auto report = client.GetSignalReport();
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->Mode, "WCDMA");
  EXPECT_EQ(report->Model, "E3372");
}

// The name becomes the test's suffix through the naming lambda, so it must be a valid gtest name.
struct BadAnswerCase {
  const char* name;
  bus::ZentMessage answer;
};

class RedLynxBadAnswerTest : public ::testing::TestWithParam<BadAnswerCase> {};

// Each bad answer must give an error, and the response subscription must be closed even so.
TEST_P(RedLynxBadAnswerTest, FailsAndStillUnsubscribes) {
  FakeModemRequester requester;
  requester.AnswerWith(kRedLynxRequestTopic, GetParam().answer);
  RedLynxClient client(requester);
  auto report = client.GetSignalReport();
  EXPECT_FALSE(report.ok());
  EXPECT_TRUE(requester.OpenSubscriptions().empty());
}

// The cases are text where an integer is expected, a fraction where an integer is expected, a
// number where text is expected, a JSON array instead of an object, text that does not parse, and
// a correlated answer of the error report type.
INSTANTIATE_TEST_SUITE_P(
    Answers, RedLynxBadAnswerTest,
    ::testing::Values(
        BadAnswerCase{"TextForInteger",
                      ObjectAnswer("evt.red-lynx.signal_report", R"({"rsrp":"-95"})")},
        BadAnswerCase{"FractionForInteger",
                      ObjectAnswer("evt.red-lynx.signal_report", R"({"sinr":2.5})")},
        BadAnswerCase{"NumberForText",
                      ObjectAnswer("evt.red-lynx.signal_report", R"({"model":5})")},
        BadAnswerCase{"NotAnObject", ObjectAnswer("evt.red-lynx.signal_report", R"([1,2])")},
        BadAnswerCase{"NotJson",
                      [] {
                        // Built directly because ObjectAnswer would call .value() on a failed
                        // parse. The value is null, and only ValueObj carries the broken text.
                        auto m = bus::NewObjectMessage("evt.red-lynx.signal_report", "red-lynx",
                                                       nullptr);
                        m.ValueObj = "{broken";
                        return m;
                      }()},
        // Matched by correlation, an error report is no signal report.
        BadAnswerCase{"ErrorReport", ObjectAnswer("evt.error.report", R"({"msg":"busy"})")}),
    [](const auto& p) { return std::string(p.param.name); });

// Every field is a string, including "45s" and "n/a", and the expectations compare them as
// strings, so these pass through unparsed; the "unknown" key is ignored.
TEST(MikrotikClient, DecodesTheStrMapReport) {
  FakeModemRequester requester;
  requester.AnswerWith(kMikrotikRequestTopic,
                       bus::NewStrMapMessage("evt.lte.lte_report", "mikrotik",
                                             {{"access-technology", "Evolved 3G (LTE)"},
                                              {"current-operator", "Tele2"},
                                              {"current-cellid", "77"},
                                              {"earfcn", "1300"},
                                              {"enb-id", "12"},
                                              {"imei", "1"},
                                              {"imsi", "2"},
                                              {"lac", "3"},
                                              {"manufacturer", "MikroTik"},
                                              {"model", "R11e"},
                                              {"phy-cellid", "4"},
                                              {"revision", "r1"},
                                              {"roaming", "no"},
                                              {"rsrp", "-95"},
                                              {"rsrq", "-10"},
                                              {"sector-id", "5"},
                                              {"session-uptime", "45s"},
                                              {"sinr", "n/a"},
                                              {"uicc", "8946"},
                                              {"unknown", "x"}}));
  MikrotikClient client(requester);

  auto report = client.GetSignalReport();

  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->Technology, "Evolved 3G (LTE)");
  EXPECT_EQ(report->Earfcn, "1300");
  EXPECT_EQ(report->EnbID, "12");
  EXPECT_EQ(report->PhyCellID, "4");
  EXPECT_EQ(report->Roaming, "no");
  EXPECT_EQ(report->SectorID, "5");
  EXPECT_EQ(report->SessionUptime, "45s");
  EXPECT_EQ(report->SINR, "n/a");
  EXPECT_EQ(report->UICC, "8946");
}

// The same content sent as a JSON object instead of a string map is refused with "wrong value
// type", and the subscription is still closed.
TEST(MikrotikClient, RefusesAValueThatIsNotAStrMap) {
  FakeModemRequester requester;
  requester.AnswerWith(
      kMikrotikRequestTopic,
      bus::NewObjectMessage("evt.lte.lte_report", "mikrotik", common::Json{{"rsrp", "-95"}}));
  MikrotikClient client(requester);
  auto report = client.GetSignalReport();
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.error().Message().find("wrong value type"), std::string::npos);
  EXPECT_TRUE(requester.OpenSubscriptions().empty());
}

// The error text is compared exactly, so the client must return the requester's error without
// wrapping it.
TEST(MikrotikClient, PassesTheRequestErrorOnUnchanged) {
  FakeModemRequester requester;
  requester.SetAnswer(kMikrotikRequestTopic,
                      [](const bus::ZentMessage&) { return common::Error("subscription failed"); });
  MikrotikClient client(requester);
  auto report = client.GetSignalReport();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().Message(), "subscription failed");
}

// The program's requester over the bus: a stop ends the wait for a modem app at once (not after
// its 10 or 30 s), and only for the exchange it was given to.
TEST(SyncClientRequester, AStopEndsTheWaitForTheModemAppAtOnce) {
  using namespace std::chrono_literals;
  // The fake clock only moves when the test advances it, so without a stop this exchange would
  // wait forever.
  auto bus = std::make_shared<testing::FakeBus>();
  auto clock = std::make_shared<testing::FakeClock>();
  SyncClientRequester requester(bus, clock);
  RedLynxClient client(requester);

  std::stop_source stop;
  auto stopped =
      std::async(std::launch::async, [&] { return client.GetSignalReport(stop.get_token()); });
  // Waits until the request is on the bus, so the stop arrives during the wait rather than before
  // the exchange starts.
  ASSERT_TRUE(bus->WaitForSent(1));
  stop.request_stop();
  // Blind to the stop, the exchange would end only when its time limit passes on the clock.
  if (stopped.wait_for(5s) == std::future_status::timeout) clock->Advance(10s);
  // The message must be "request aborted" rather than a time-out, which shows the stop ended the
  // wait even if the clock was advanced.
  auto report = stopped.get();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().Message(), "request aborted");

  // A second exchange with its own stop source must not see the earlier stop.
  std::stop_source later;
  auto answered =
      std::async(std::launch::async, [&] { return client.GetSignalReport(later.get_token()); });
  // The count is cumulative, so 2 means this exchange's request is out.
  ASSERT_TRUE(bus->WaitForSent(2));
  // Only the manufacturer and rsrp are given; the answer is injected on the response topic the
  // client subscribed to.
  bus->Inject(kRedLynxResponseTopic,
              ObjectAnswer(kRedLynxResponseType, R"({"manufacturer":"Huawei","rsrp":-95})"));
  report = answered.get();
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->Manufacturer, "Huawei");
}

}  // namespace
}  // namespace vlbodvar::system::clients
