/*
 * These tests drive the dispatcher's gateway routines (fixup, checkup, switch_archive, active
 * adapters) and its batch command through RouteZentMessage, on the test's own thread. Requests are
 * built by local helpers; batch entries are messages serialized to JSON and Base64-encoded by the
 * test's own encoder. The tests check results through the fake bus's sent messages, the fake
 * executor's "sudo" runs and captured log lines. LockFree probes the shared OperationLocker after
 * each handling, to show that every path releases the lock. The decoders behind batch entries,
 * DecodeBase64 and DecodeBatchEntries, are checked directly at the end.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "handler/batch_request.h"
#include "handler/dispatcher_messages.h"
#include "handler/zent_cmd_handler.h"
#include "internal/locker/locker.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "system/app_manager_fixture.h"
#include "system/hardware.h"

namespace vlbodvar::handler {
namespace {

using namespace test;

using namespace std::chrono_literals;
using system::test::Call;

// Standard-alphabet encoder with '=' padding: each 3 bytes form a 24-bit group, emitted as four
// 6-bit indices. For example, "AB" skips the loop (0+2 < 2 is false) and takes the two-byte
// branch: g = 0x414200 gives indices 16, 20, 8, so the output is "QUI=".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t g =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(g >> shift) & 63]);
  }
  // One leftover byte yields two characters and "=="; two yield three characters and "="; none
  // adds nothing.
  if (i + 1 == bytes.size()) {
    const uint32_t g = uint8_t(bytes[i]) << 16;
    out += {kAlphabet[(g >> 18) & 63], kAlphabet[(g >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t g = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[(g >> 18) & 63], kAlphabet[(g >> 12) & 63], kAlphabet[(g >> 6) & 63], '='};
  }
  return out;
}

// A batch entry is the message's serialized JSON, Base64-encoded; the batch tests build each
// well-formed entry this way.
std::string Entry(const bus::ZentMessage& message) {
  return Base64(message.SerializeToJson().value());
}

bus::ZentMessage Batch(const common::Json& entries, const std::string& resp_to = kRspTopic) {
  bus::ZentMessage m = bus::NewObjectMessage("cmd.batch.execute", "tester", entries);
  // The value as it arrives off the wire: its raw JSON text.
  m.ValueObj = entries.dump();
  // An empty resp_to leaves the batch without a response topic, which the busy-lock test uses to
  // see the report go to the event topic.
  m.ResponseToTopic = resp_to;
  return m;
}

bus::ZentMessage Named(const std::string& type, bus::ZentValue value, std::string_view value_type,
                       const std::string& resp_to = "") {
  bus::ZentMessage m = bus::NewNullMessage(type, "tester");
  m.SetValue(std::move(value), value_type);
  m.ResponseToTopic = resp_to;
  return m;
}

bus::Message InboundWithAddress(const bus::ZentMessage& payload) {
  bus::Message message;
  message.Topic = kCommandTopic;
  // Unlike Inbound, this fills Addr by parsing the command topic; both Route and LockFree build
  // their messages this way.
  message.Addr = std::make_shared<const bus::Address>(*bus::NewAddressFromString(kCommandTopic));
  message.Payload = std::make_shared<const bus::ZentMessage>(payload);
  return message;
}

// The dispatcher over a fake bus, a real operation locker, an app manager whose tools are a fake
// executor, radio nodes in a temporary directory and a manual clock. Handlings run on the test's
// thread through RouteZentMessage.
class GatewayBatchTest : public ::testing::Test {
 protected:
  GatewayBatchTest()
      : fx_(R"([{"AppName":"lumra"}])"), radios_({"/nonexistent/modem.json", dev_ / "veltro/"}) {
    fx_.status_texts["bexmo"] = "   Active: active (running)";
    dev_.Write("veltro/Zigbee", "");
    ZentCmdHandler::Collaborators c;
    c.mqtt = bus_;
    c.appman = &fx_.manager();
    c.locker = &locker_;
    c.radios = &radios_;
    c.clock = clock_;
    handler_ = ZentCmdHandler::New(std::move(c));
  }

  Outcome Route(const bus::ZentMessage& request) {
    return handler_->RouteZentMessage(InboundWithAddress(request), false);
  }

  // Whether the operation lock is free now.
  bool LockFree() {
    bus::Message probe = InboundWithAddress(bus::NewNullMessage("probe", "tester"));
    // Lock returns false when it takes the lock, so a true result means someone holds it; when the
    // probe took it, the probe releases it at once.
    if (locker_.Lock(probe)) return false;
    locker_.Unlock();
    return true;
  }

  std::vector<Call> SudoRuns() {
    std::vector<Call> runs;
    for (auto& call : fx_.Runs()) {
      // Keeps only command lines that start with "sudo"; the routines' scripts and the app status
      // reads all run this way.
      if (call.front() == "sudo") runs.push_back(call);
    }
    return runs;
  }

  testing::LogCapture logs_;
  testing::TempDir dev_;
  system::test::AppManagerFixture fx_;
  system::HardwareProbe radios_;
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  internal::locker::OperationLocker locker_;
  std::shared_ptr<ZentCmdHandler> handler_;
};

TEST_F(GatewayBatchTest, NamedRoutinesAnswerWithTheirWordAndResult) {
  struct Case {
    std::string type;
    std::string target;
    bool script_fails;
    std::string response_type;
    bus::StrMap answer;
    std::vector<Call> runs;
  };
  // Used both as the expected run and, for the failing case, as the entry the fake executor
  // reports as failed.
  const Call dpkg_fixup{"sudo", "-n", "vl-fixup-dpkg-configure"};
  const std::vector<Case> cases = {
      {"cmd.gateway.fixup",
       "dpkg-configure",
       false,
       "evt.gateway.fixup_report",
       {{"fixup", "dpkg-configure"}, {"status", "success"}},
       {dpkg_fixup}},
      {"cmd.gateway.fixup",
       "dpkg-configure",
       true,
       "evt.gateway.fixup_report",
       {{"fixup", "dpkg-configure"}, {"status", "failed"}},
       {dpkg_fixup}},
      {"cmd.gateway.fixup",
       "influxdb",
       false,
       "evt.gateway.fixup_report",
       {{"fixup", "influxdb"}, {"status", "success"}},
       {{"sudo", "vl-fixup-influxdb"}}},
      {"cmd.gateway.fixup",
       "kernel",
       false,
       "evt.gateway.fixup_report",
       {{"fixup", "kernel"}, {"status", "not supported"}},
       {}},
      {"cmd.gateway.checkup",
       "dpkg-configure",
       false,
       "evt.gateway.checkup_report",
       {{"checkup", "dpkg-configure"}, {"status", "not supported"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.target + (c.script_fails ? " failing" : ""));
    fx_.failing.clear();
    if (c.script_fails) fx_.failing.insert(dpkg_fixup);
    // The fixture's runs pile up across cases, so each case compares only the runs made after this
    // count.
    const size_t runs_before = SudoRuns().size();
    bus_->ClearSent();
    const bus::ZentMessage request = Named(c.type, c.target, bus::kValueTypeString, kRspTopic);

    Outcome outcome = Route(request);

    ASSERT_TRUE(outcome.response);
    EXPECT_FALSE(outcome.error);
    auto sent = bus_->SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, kRspTopic);
    EXPECT_EQ(sent[0].msg.Type, c.response_type);
    EXPECT_EQ(sent[0].msg.ValueType, "str_map");
    EXPECT_EQ(sent[0].msg.CorrelationID, request.UID);
    // The report echoes the routine's word under "fixup" or "checkup", with status "success",
    // "failed" or "not supported".
    EXPECT_EQ(sent[0].msg.GetStrMapValue().value(), c.answer);
    auto runs = SudoRuns();
    EXPECT_EQ(
        std::vector<Call>(runs.begin() + static_cast<std::ptrdiff_t>(runs_before), runs.end()),
        c.runs);
    // The lock must be free again after each routine, whether it succeeded, failed or was
    // unsupported.
    EXPECT_TRUE(LockFree());
  }
  // Only the four fixup cases log the fixup type; the checkup case is not counted here.
  EXPECT_EQ(logs_.WithMessage("cmd.gateway.fixup").size(), 4u);
}

TEST_F(GatewayBatchTest, NamedRoutineWithoutRespToAnswersOnTheEventTopic) {
  Route(Named("cmd.gateway.fixup", std::string("kernel"), bus::kValueTypeString));
  auto sent = bus_->SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, kEventTopic);
}

TEST_F(GatewayBatchTest, NamedRoutineWithAValueThatIsNoTextAnswersNothingAndRunsNothing) {
  for (const char* type : {"cmd.gateway.checkup", "cmd.gateway.fixup"}) {
    SCOPED_TRACE(type);
    // An integer value is a format error: it is logged at error level with an "error" field and
    // the request in "val", and the lock is released.
    Outcome outcome = Route(Named(type, int64_t{7}, bus::kValueTypeInt, kRspTopic));
    EXPECT_FALSE(outcome.response);
    EXPECT_FALSE(outcome.error);
    auto complaint =
        logs_.WithMessage(std::string("Request ") + type + " has value in wrong format ");
    ASSERT_EQ(complaint.size(), 1u);
    EXPECT_EQ(complaint[0]["level"], "error");
    EXPECT_TRUE(complaint[0].contains("error"));
    EXPECT_NE(complaint[0].value("val", "").find(type), std::string::npos);
    EXPECT_TRUE(LockFree());
  }
  EXPECT_TRUE(bus_->SentMessages().empty());
  EXPECT_TRUE(fx_.Runs().empty());
}

TEST_F(GatewayBatchTest, NamedRoutinesAreSkippedWhileTheLockIsBusy) {
  // While the test holds the lock, the routine is skipped: it runs nothing and sends no answer.
  ASSERT_FALSE(locker_.Lock(InboundWithAddress(bus::NewNullMessage("holder", "tester"))));
  Route(Named("cmd.gateway.fixup", std::string("dpkg-configure"), bus::kValueTypeString));
  locker_.Unlock();
  EXPECT_EQ(logs_.WithMessage(kSkipped).size(), 1u);
  EXPECT_TRUE(bus_->SentMessages().empty());
  EXPECT_TRUE(fx_.Runs().empty());
}

TEST_F(GatewayBatchTest, SwitchArchiveRunsTheScriptAndAnswersNothing) {
  Route(Named("cmd.gateway.switch_archive", std::string("beta"), bus::kValueTypeString, kRspTopic));
  // The integer value is refused as wrong format, so only two scripts run; the failing one is
  // logged with "exit status 1", and no answer is published even though a response topic is set.
  Route(Named("cmd.gateway.switch_archive", int64_t{1}, bus::kValueTypeInt, kRspTopic));
  fx_.failing.insert({"sudo", "vl-switch-archive", "broken"});
  Route(Named("cmd.gateway.switch_archive", std::string("broken"), bus::kValueTypeString));

  EXPECT_EQ(SudoRuns(), (std::vector<Call>{{"sudo", "vl-switch-archive", "beta"},
                                           {"sudo", "vl-switch-archive", "broken"}}));
  EXPECT_TRUE(bus_->SentMessages().empty());
  EXPECT_EQ(logs_.WithMessage("cmd.gateway.switch_archive").size(), 3u);
  EXPECT_EQ(
      logs_.WithMessage("Request cmd.gateway.switch_archive has value in wrong format").size(), 1u);
  auto failed = logs_.WithMessage("Cannot switch software archive.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "exit status 1");
  EXPECT_TRUE(LockFree());
}

TEST_F(GatewayBatchTest, ActiveAdaptersFallBackToTheEventTopicWhenTheReplyFails) {
  const bus::ZentMessage request =
      Named("cmd.gateway.get_active_adapters", {}, bus::kValueTypeNull, kRspTopic);
  // Every publish fails: the handler tries the response topic and then the event topic, so two
  // sends are recorded, yet the Outcome still carries the report.
  bus_->FailPublishes(common::Error("broker gone"));
  Outcome outcome = Route(request);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->Type, "evt.gateway.active_adapters_report");
  EXPECT_EQ(outcome.response->ValueType, "str_array");
  EXPECT_EQ(outcome.response->CorrelationID, request.UID);
  auto sent = bus_->SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, kRspTopic);
  EXPECT_EQ(sent[1].topic, kEventTopic);
  EXPECT_TRUE(LockFree());
}

TEST_F(GatewayBatchTest, ActiveAdaptersGoToTheRequesterOrTheEventTopic) {
  for (const std::string& resp_to : {std::string(kRspTopic), std::string()}) {
    bus_->ClearSent();
    Route(Named("cmd.gateway.get_active_adapters", {}, bus::kValueTypeNull, resp_to));
    auto sent = bus_->SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, resp_to.empty() ? std::string(kEventTopic) : resp_to);
    EXPECT_EQ(sent[0].msg.GetStrArrayValue().value(), (bus::StrArray{"bexmo", "quarnel"}));
  }
}

// One entry of each kind, in order, and what each contributes to the report.
TEST_F(GatewayBatchTest, BatchRunsItsEntriesUnderItsLockAndReportsTheirResponses) {
  bus::ZentMessage bad_json = bus::NewNullMessage("x", "y");
  const bus::ZentMessage status = AppCtrl("bexmo", "status");
  // Of these 13 entries, three cannot be decoded and two end in an error, so the report holds 8
  // results: status's report first, then seven empty ones.
  const common::Json entries = common::Json::array({
      Entry(status),                                        // runs: its report
      Entry(AppCtrl("bexmo", "start")),                     // takes the lock: empty
      "%%% not base64 %%%",                                 // empty entry: skipped
      Base64("{not json"),                                  // skipped
      Entry(AppCtrl("bexmo", "restart", true)),             // asks to wait: empty, never waits
      Entry(bus::NewNullMessage("cmd.ping.request", "t")),  // refused: empty
      Entry(Named("cmd.gateway.fixup", std::string("dpkg-configure"),
                  bus::kValueTypeString)),  // refused: empty
      Entry(Named("cmd.gateway.checkup", std::string("influxdb"),
                  bus::kValueTypeString)),                         // refused: empty
      Entry(Batch(common::Json::array({Entry(status)}))),          // a batch in a batch: empty
      Entry(bus::NewNullMessage("evt.something.report", "t")),     // ignored type: empty
      Entry(bus::NewStringMessage("cmd.app.ctrl", "t", "bexmo")),  // error: nothing
      Entry(bus::NewStrMapMessage("cmd.app.ctrl", "t", {{"op", "status"}})),  // error: nothing
      42,                                                                     // not a text: skipped
  });
  const bus::ZentMessage request = Batch(entries);

  // Run on another thread so that an entry waiting on the batch's own lock shows up as a timeout
  // instead of hanging the test.
  auto future = std::async(std::launch::async, [&] { return Route(request); });
  if (future.wait_for(20s) != std::future_status::ready) {
    locker_.Unlock();  // hands the lock to the entry stuck waiting, so the batch can end
    FAIL() << "an entry waited for its own batch";
  }
  Outcome outcome = future.get();

  ASSERT_TRUE(outcome.response);
  EXPECT_FALSE(outcome.error);
  auto sent = bus_->SentMessages();
  ASSERT_EQ(sent.size(), 1u) << "entries publish nothing of their own";
  EXPECT_EQ(sent[0].topic, kRspTopic);
  const bus::ZentMessage& report = sent[0].msg;
  EXPECT_EQ(report.Type, "evt.batch.exec_report");
  EXPECT_EQ(report.ValueType, "object");
  EXPECT_EQ(report.Service, "vlbodvar");
  EXPECT_EQ(report.CorrelationID, request.UID);

  // The report as a peer reads it off the wire.
  auto wire = bus::NewMessageFromBytes(report.SerializeToJson().value());
  ASSERT_TRUE(wire.message);
  const common::Json results = wire.message->GetObjectValue().value();
  ASSERT_TRUE(results.is_array());
  ASSERT_EQ(results.size(), 8u) << results.dump();
  EXPECT_EQ(results[0]["type"], "evt.app.ctrl_report");
  EXPECT_EQ(results[0]["corid"], status.UID);
  EXPECT_EQ(results[0]["val"]["app_status"], "active");
  EXPECT_EQ(results[0]["val"]["op_status"], "ok");
  // Entries that produced no report each contribute an empty type, an empty uid and a null value.
  for (size_t i = 1; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]["type"], "");
    EXPECT_EQ(results[i]["uid"], "");
    EXPECT_TRUE(results[i]["val"].is_null());
  }

  // Only the status read ran; start and restart were skipped because the batch itself holds the
  // lock.
  EXPECT_EQ(SudoRuns(), (std::vector<Call>{{"sudo", "/bin/systemctl", "status", "bexmo"}}));
  // The non-Base64 text, the "{not json" entry and the number 42 are the three entries that cannot
  // be decoded.
  EXPECT_EQ(logs_.WithMessage("Can't decode batch message").size(), 3u);
  EXPECT_EQ(logs_.WithMessage(kSkipped).size(), 3u);  // start, restart, the inner batch
  EXPECT_EQ(logs_.WithMessage("Operation cmd.gateway.fixup is not allowed to be executed in batch")
                .size(),
            1u);
  EXPECT_EQ(
      logs_.WithMessage("Operation cmd.gateway.checkup is not allowed to be executed in batch")
          .size(),
      1u);
  EXPECT_EQ(logs_.WithMessage("Operation cmd.ping.request is not allowed to be executed in batch ")
                .size(),
            1u);
  // No entry may be left queued on the lock once the batch has ended.
  EXPECT_EQ(locker_.Waiters(), 0u);
  EXPECT_TRUE(LockFree());
}

TEST_F(GatewayBatchTest, BatchWithoutResultsReportsNull) {
  // One entry over kMaxBatchEntries is enough for the whole batch to report null.
  std::vector<common::Json> too_many(kMaxBatchEntries + 1, Entry(AppCtrl("bexmo", "status")));
  struct Case {
    std::string label;
    bus::ZentMessage request;
  };
  bus::ZentMessage not_object = Batch(common::Json::array({Entry(AppCtrl("bexmo", "status"))}));
  // The content is still an array, but the value type is not "object", so the batch is refused.
  not_object.ValueType = "str_array";
  const std::vector<Case> cases = {
      {"no entries", Batch(common::Json::array())},
      {"all undecodable", Batch(common::Json::array({"@@", Base64("[]"), Base64("")}))},
      {"value not an array",
       Batch(common::Json::object({{"a", Entry(AppCtrl("bexmo", "status"))}}))},
      {"value type not object", not_object},
      {"too many entries", Batch(common::Json(too_many))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bus_->ClearSent();
    Outcome outcome = Route(c.request);
    ASSERT_TRUE(outcome.response);
    auto sent = bus_->SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.Type, "evt.batch.exec_report");
    // A null report value appears on the wire as "val":null.
    EXPECT_NE(sent[0].msg.SerializeToJson().value().find(R"("val":null)"), std::string::npos);
  }
  EXPECT_TRUE(fx_.Runs().empty());
}

TEST_F(GatewayBatchTest, BatchIsSkippedWhileTheLockIsBusyAndAnswersTheEventTopicWithoutRespTo) {
  // With the lock held by the test, the batch is dropped with no answer at all, even though it has
  // a response topic.
  ASSERT_FALSE(locker_.Lock(InboundWithAddress(bus::NewNullMessage("holder", "tester"))));
  Route(Batch(common::Json::array({Entry(AppCtrl("bexmo", "status"))})));
  locker_.Unlock();
  EXPECT_TRUE(bus_->SentMessages().empty());
  EXPECT_TRUE(fx_.Runs().empty());

  // Once the lock is free, a batch without a response topic is answered on the event topic.
  Route(Batch(common::Json::array({Entry(AppCtrl("bexmo", "status"))}), ""));
  auto sent = bus_->SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, kEventTopic);
}

// DecodeBase64 returns nullopt on bad input. It allows CRLF between groups but not spaces, allows
// '=' only at the end, and refuses the URL alphabet.
TEST(Base64Test, DecodesTheStandardAlphabetWithPaddingOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJD\r\nREVG", "ABCDEF"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAA=", std::string("\0\0", 2)},
      {"QQ", std::nullopt},  // padding missing
      {"QQ=", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding inside
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"-_-_", std::nullopt},  // the URL alphabet
      {"QU JD", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text, 1024), c.bytes) << c.text;
  }
  // The second argument caps the decoded size: "QUJD" decodes to 3 bytes, so a cap of 3 passes and
  // a cap of 2 fails, while "QUI=" is 2 bytes and fits a cap of 2.
  EXPECT_EQ(DecodeBase64("QUJD", 3), "ABC");
  EXPECT_EQ(DecodeBase64("QUJD", 2), std::nullopt);
  EXPECT_EQ(DecodeBase64("QUI=", 2), "AB");
}

TEST(BatchEntriesTest, OversizedEntriesAreEmpty) {
  const std::string big(kMaxBatchEntryBytes + 1, 'x');
  const std::string fits(kMaxBatchEntryBytes, 'x');
  // An entry exactly at kMaxBatchEntryBytes is kept; one byte more, a null or a bool each become
  // "" while keeping their place, so there are still 4 entries.
  bus::ZentMessage request = Batch(common::Json::array({Base64(big), Base64(fits), nullptr, true}));
  const auto entries = DecodeBatchEntries(request);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], "");
  EXPECT_EQ(entries[1], fits);
  EXPECT_EQ(entries[2], "");
  EXPECT_EQ(entries[3], "");
}

}  // namespace
}  // namespace vlbodvar::handler
