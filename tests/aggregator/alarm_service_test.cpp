// The alarm-service summary gathered from a scripted core app on the fake bus, on a manual clock:
// answering, partly failing and silent, without waiting real time.

#include "aggregator/alarm_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/primezent/site_api.h"
#include "bus/transport/mqtt_transport.h"
#include "bus/uuid.h"
#include "common/json.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"

namespace vlbodvar::aggregator {
namespace {

using namespace std::chrono_literals;
using common::Json;

// Tolvan's command topic. GatherAlarmService publishes each component request here, and the
// scripted core reads its requests by position in this topic's sent list.
constexpr const char* kTolvanTopic = "pt:j1/mt:cmd/rt:app/rn:tolvan/ad:1";
// The program's own response topic. Answers are injected here, and the broker test checks that it
// still delivers after a summary.
constexpr const char* kOwnResponseTopic = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1";

// A fixture string that fails to parse records a test failure showing the text and yields a null
// Json, so the test carries on instead of throwing.
Json Parse(const std::string& text) {
  auto parsed = common::ParseJson(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

// Device 12 has no client or room, so the expected summaries show "name":null and "room_id":null.
// Its adapter appears as "qnl-qnl2", and its address gains the "_0" ending.
const char* kDevices = R"([
  {"id": 11, "client": {"name": "Smoke hall"}, "room": 1,
   "zent": {"adapter": "quarnel", "address": "4"}},
  {"id": 12, "zent": {"adapter": "quarnel-quarnel2", "address": "ab"}}])";
// Room 2 has no type or area, so both come out as null in the summary.
const char* kRooms = R"([{"id": 1, "alias": "Hall", "type": "hallway", "area": 3},
                         {"id": 2, "alias": "Attic"}])";
// Only the fireAlarm object reaches alarm_service in the summary; the burglar entry does not
// appear there.
const char* kService = R"({"fireAlarm": {"enabled": true, "delay": 30}, "burglar": {}})";
// Of the area props, hNumber and transNr appear in the summary.
const char* kAreas =
    R"([{"id": 3, "name": "Home", "type": "home", "props": {"hNumber": "H0101", "transNr": "77"}}])";

// The summaries are compared as exact text, so spacing, key order and null placement must match
// WriteJson's output byte for byte.
const char* kFullSummary =
    R"({"alarm_service":{"fireAlarm":{"enabled":true,"delay":30}},)"
    R"("devices":[{"id":11,"name":"Smoke hall","room_id":1,"ad":"qnl","addr":"4_0"},)"
    R"({"id":12,"name":null,"room_id":null,"ad":"qnl-qnl2","addr":"ab_0"}],)"
    R"("rooms":[{"id":1,"name":"Hall","type":"hallway","area_id":3},)"
    R"({"id":2,"name":"Attic","type":null,"area_id":null}],)"
    R"("areas":[{"id":3,"name":"Home","type":"home","props":{"hNumber":"H0101","transNr":"77"}}]})";

// When every component is missing, the lists become null rather than [], and alarm_service still
// holds a fireAlarm key set to null.
const char* kEmptySummary =
    R"({"alarm_service":{"fireAlarm":null},"devices":null,"rooms":null,"areas":null})";

// An envelope's value as a peer reads it off the wire.
Json WireValue(const bus::ZentMessage& message) {
  // The envelope is serialized and read back, so the test inspects the value in its wire form
  // rather than the in-memory object.
  auto read = bus::NewMessageFromBytes(message.SerializeToJson().value());
  EXPECT_TRUE(read.message.has_value());
  // An unreadable message is turned into an Error, so the fallback below returns a null Json.
  auto value = read.message ? read.message->GetObjectValue() : common::Error("unreadable");
  return value.ok() ? *value : Json();
}

// What the scripted core app does with one request.
enum class Reply { kAnswer, kWrongType, kNotAnObject, kSilent };
// Run stores data under param[component], using the component name taken from the request itself,
// so the answer always matches what was asked.
struct Step {
  Reply reply = Reply::kAnswer;
  std::string data;  // the component's data, JSON; empty: "param" without the component
};

// Plays tolvan on the fake bus: answers the requests it finds on its command topic, in order,
// as the script says; a silent step lets the request's time run out on the manual clock.
class ScriptedCore {
 public:
  // earlier_ counts the requests already sent by previous summaries in the same fixture. The case
  // loop gathers several times, and step i must map to this summary's i-th request.
  ScriptedCore(testing::FakeBus& bus, testing::FakeClock& clock, std::vector<Step> script)
      : bus_(bus),
        clock_(clock),
        script_(std::move(script)),
        earlier_(bus.SentTo(kTolvanTopic).size()) {
    // The thread starts last, after script_, earlier_ and the references are set, because Run
    // reads all of them.
    thread_ = std::thread([this] { Run(); });
  }
  // Joining here keeps the thread from outliving the bus and clock it references. Gather relies on
  // leaving the scope to finish it.
  ~ScriptedCore() { thread_.join(); }

  // The core thread appends to this list, and Gather copies it after GatherAlarmService returns.
  std::vector<bus::ZentMessage> requests;

 private:
  // Each reply carries errors null, cmd get, the built param and success true. Only the message
  // type, the value's shape and the component data change between steps.
  void Run() {
    for (size_t i = 0; i < script_.size(); ++i) {
      const bus::ZentMessage request = AwaitRequest(i);
      requests.push_back(request);
      const Step& step = script_[i];
      // The first entry of param.components names the component. It becomes the key under param,
      // so ComponentData can find the data.
      const std::string component = WireValue(request)["param"]["components"][0].get<std::string>();
      Json param = Json::object();
      // With empty data, param stays {}, so the answer is well formed but the component is absent.
      if (!step.data.empty()) param[component] = Parse(step.data);
      Json value = {{"errors", nullptr}, {"cmd", "get"}, {"param", param}, {"success", true}};
      switch (step.reply) {
        case Reply::kAnswer:
          Answer("evt.pd7.response", std::move(value), request);
          break;
        case Reply::kWrongType:
          Answer("evt.error.report", std::move(value), request);
          break;
        case Reply::kNotAnObject:
          // An array value makes AnswerValue reject the answer as not an object.
          Answer("evt.pd7.response", Json::array({1, 2}), request);
          break;
        case Reply::kSilent:
          // The core waits until GatherAlarmService is actually sleeping on the clock, so the
          // advance falls inside that wait. Advancing by one kComponentTimeout then expires
          // exactly that request.
          EXPECT_TRUE(clock_.WaitForSleepers(1));
          clock_.Advance(kComponentTimeout);
          break;
      }
    }
  }

  // The core polls up to 1000 times, waiting up to 10 ms each time for the sent count to rise by
  // one, which gives a bound of about ten seconds. On timeout it records a failure and returns an
  // empty message.
  bus::ZentMessage AwaitRequest(size_t index) {
    for (int i = 0; i < 1000; ++i) {
      auto sent = bus_.SentTo(kTolvanTopic);
      if (sent.size() > earlier_ + index) return sent[earlier_ + index].msg;
      // The wait counts messages sent on any topic, so it wakes on the next send of any kind, and
      // the loop then rechecks the tolvan topic.
      bus_.WaitForSent(bus_.SentMessages().size() + 1, 10ms);
    }
    ADD_FAILURE() << "no request " << index;
    return {};
  }

  // The answer passes the request as its correlation source, then goes through serialize and
  // parse. The injected message therefore has the form a transport would deliver.
  void Answer(const std::string& type, Json value, const bus::ZentMessage& request) {
    bus::ZentMessage answer = bus::NewObjectMessage(type, "tolvan", std::move(value), std::nullopt,
                                                    std::nullopt, &request);
    // Off the wire, as the transport hands it over.
    auto bytes = answer.SerializeToJson();
    auto read = bus::NewMessageFromBytes(bytes.value());
    EXPECT_EQ(bus_.Inject(kOwnResponseTopic, read.message.value()), 1);
  }

  testing::FakeBus& bus_;
  testing::FakeClock& clock_;
  const std::vector<Step> script_;
  // Requests of earlier summaries.
  const size_t earlier_;
  std::thread thread_;
};

class AlarmServiceTest : public ::testing::Test {
 protected:
  // As with Start and PublishToTopic below, a false result means success. The topic is subscribed
  // before any gather, the way the runtime holds it.
  AlarmServiceTest() {
    // The runtime holds the program's response topic for the whole run.
    EXPECT_FALSE(bus_->Subscribe(kOwnResponseTopic));
  }

  // The script runs on its own thread while GatherAlarmService blocks in this one. The scope
  // closes, joining the thread, before the summary is written out as text.
  std::string Gather(std::vector<Step> script) {
    Json summary;
    {
      ScriptedCore core(*bus_, *clock_, std::move(script));
      summary = GatherAlarmService(bus_, clock_);
      requests_ = core.requests;
    }
    return common::WriteJson(summary);
  }

  // rfind at position 0 tests for the prefix. Each matching line must be at error level. The count
  // covers every line captured so far, so callers compare before and after.
  size_t FailureLogs() const {
    size_t count = 0;
    for (const auto& line : logs_.Lines()) {
      const std::string msg = line.value("msg", "");
      if (msg.rfind("cmd.tolv.get_alarm_service can't fetch", 0) == 0) {
        EXPECT_EQ(line.value("level", ""), "error");
        ++count;
      }
    }
    return count;
  }

  // Declared first so the capture is in place before the bus and clock exist and while every test
  // body runs.
  testing::LogCapture logs_;
  // Shared pointers, because GatherAlarmService is handed the bus and the clock this way.
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::vector<bus::ZentMessage> requests_;
};

TEST_F(AlarmServiceTest, CoreAnsweringGivesTheReducedSummary) {
  EXPECT_EQ(Gather({{Reply::kAnswer, kDevices},
                    {Reply::kAnswer, kRooms},
                    {Reply::kAnswer, kService},
                    {Reply::kAnswer, kAreas}}),
            kFullSummary);
  EXPECT_EQ(FailureLogs(), 0u);

  // Four requests in order, each for one component, answered on the program's response topic.
  ASSERT_EQ(requests_.size(), 4u);
  // The components are requested one at a time in this fixed order, each waiting for its answer
  // before the next is sent.
  const std::vector<std::string> order{"device", "room", "service", "area"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests_[i].Type, "cmd.pd7.request");
    EXPECT_EQ(requests_[i].Service, "tolvan");
    EXPECT_EQ(requests_[i].ResponseToTopic, kOwnResponseTopic);
    EXPECT_EQ(requests_[i].Source, "vlbodvar");
    EXPECT_EQ(WireValue(requests_[i])["param"]["components"], Json::array({order[i]}));
  }
  // Each request's reply queue must be unregistered once it is answered or times out.
  EXPECT_EQ(bus_->ChannelCount(), 0u) << "a request's queue was left registered";
}

// All cases share one fixture. earlier_ and the before count keep each case's requests and logs
// apart.
TEST_F(AlarmServiceTest, EachFailedComponentIsLoggedAndLeftEmpty) {
  struct Case {
    std::vector<Step> script;
    std::string summary;
    size_t failures;
  };
  // First case: the silent room and the wrong-typed service answer each log one failure and leave
  // null, rooms and fireAlarm respectively.
  const std::vector<Case> cases = {
      // Silent for the rooms, a wrong answer type for the service.
      {{{Reply::kAnswer, kDevices},
        {Reply::kSilent, ""},
        {Reply::kWrongType, kService},
        {Reply::kAnswer, kAreas}},
       R"({"alarm_service":{"fireAlarm":null},)"
       R"("devices":[{"id":11,"name":"Smoke hall","room_id":1,"ad":"qnl","addr":"4_0"},)"
       R"({"id":12,"name":null,"room_id":null,"ad":"qnl-qnl2","addr":"ab_0"}],)"
       R"("rooms":null,)"
       R"("areas":[{"id":3,"name":"Home","type":"home","props":{"hNumber":"H0101","transNr":"77"}}]})",
       2},
      // A value that is not an object; data missing or of another form (not logged).
      {{{Reply::kNotAnObject, kDevices},
        {Reply::kAnswer, ""},
        {Reply::kAnswer, kService},
        {Reply::kAnswer, R"([{"id": "3"}])"}},
       R"({"alarm_service":{"fireAlarm":{"enabled":true,"delay":30}},)"
       R"("devices":null,"rooms":null,"areas":null})",
       1},
      // Empty lists are none.
      {{{Reply::kAnswer, "[]"},
        {Reply::kAnswer, "[]"},
        {Reply::kAnswer, "{}"},
        {Reply::kAnswer, "null"}},
       kEmptySummary,
       0},
  };
  for (const Case& c : cases) {
    const size_t before = FailureLogs();
    EXPECT_EQ(Gather(c.script), c.summary);
    EXPECT_EQ(FailureLogs() - before, c.failures);
  }
}

// With auto advance, each sleep moves the clock by its full length. An empty script leaves every
// request silent, so the elapsed time is exactly four component timeouts.
TEST_F(AlarmServiceTest, SilentCoreGivesNullsAfterFourWaitsOfFiveSeconds) {
  clock_->SetAutoAdvance(true);
  const auto start = clock_->Monotonic();
  EXPECT_EQ(Gather({}), kEmptySummary);
  EXPECT_EQ(clock_->Monotonic() - start, 4 * kComponentTimeout);
  for (const char* text : {"cmd.tolv.get_alarm_service can't fetch device component",
                           "cmd.tolv.get_alarm_service can't fetch room component",
                           "cmd.tolv.get_alarm_service can't fetch services component",
                           "cmd.tolv.get_alarm_service can't fetch areas component"}) {
    // Each component logs its failure exactly once, with the error text "request timed out".
    const auto lines = logs_.WithMessage(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].value("error", ""), "request timed out");
  }
  // Exactly four requests: a timed-out component is not asked again.
  EXPECT_EQ(bus_->SentTo(kTolvanTopic).size(), 4u);
}

// The summary's requests wait on the program's own response topic, which the runtime holds
// subscribed for the whole run: after a summary, answers on it still reach the program.
TEST(AlarmServiceBrokerTest, ProgramsResponseTopicStillDeliversAfterASummary) {
  testing::MosquittoBroker broker;
  // A fresh client id per run keeps repeated runs from clashing on the real broker.
  auto transport =
      bus::transport::NewMqttTransport(broker.uri(), "vlb-" + bus::NewUUID(), "", "", true, 1, 1);
  transport->SetDefaultSource("vlbodvar");
  ASSERT_FALSE(transport->Start());
  ASSERT_FALSE(transport->Subscribe(kOwnResponseTopic));
  auto peer =
      bus::transport::NewMqttTransport(broker.uri(), "peer-" + bus::NewUUID(), "", "", true, 1, 1);
  ASSERT_FALSE(peer->Start());

  // Nobody answers; the waits pass on the manual clock.
  auto clock = std::make_shared<testing::FakeClock>();
  clock->SetAutoAdvance(true);
  // Nobody answers, so all four requests time out on the fake clock while the transport is real.
  EXPECT_EQ(common::WriteJson(GatherAlarmService(transport, clock)), kEmptySummary);

  // After the summary, a peer publishes to the response topic. If the summary had unsubscribed it,
  // Take would run out after ten seconds.
  auto inbox = bus::transport::NewMessageCh(10);
  transport->RegisterChannel("runtime", inbox);
  bus::ZentMessage answer = bus::NewNullMessage("evt.some.answer", "peer");
  ASSERT_FALSE(peer->PublishToTopic(kOwnResponseTopic, answer));
  auto received = inbox->Take(10s);
  ASSERT_TRUE(received.has_value()) << "the response topic was unsubscribed";
  // A matching UID proves the delivered message is the peer's answer.
  EXPECT_EQ(received->Payload->UID, answer.UID);
  peer->Stop();
  transport->Stop();
}

// With stop already requested, GatherAlarmService returns the all-null summary without the clock
// moving, so no wait is started.
TEST_F(AlarmServiceTest, StopEndsTheWaitsAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  const auto start = clock_->Monotonic();
  EXPECT_EQ(common::WriteJson(GatherAlarmService(bus_, clock_, stop.get_token())), kEmptySummary);
  EXPECT_EQ(clock_->Monotonic(), start);
}

}  // namespace
}  // namespace vlbodvar::aggregator
