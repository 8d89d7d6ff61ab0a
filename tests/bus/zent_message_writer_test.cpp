/*
 * Tests the JSON writer and reader of ZentMessage envelopes. They check the exact bytes written,
 * the text of each value kind, errors for values JSON cannot hold, and how invalid UTF-8 is
 * replaced. They also check the bookkeeping the New*Message constructors fill in and the typed
 * Get*Value readers. Round trips from random messages and from a fuzz corpus require that writing
 * what was read reproduces the first write byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>

#include "bus/zent_message.h"
#include "support/test_paths.h"

namespace vlbodvar::bus {
namespace {

// Returns the written JSON, or an empty string after recording a non-fatal failure, so a following
// comparison also fails instead of value() being read from an error.
std::string Write(const ZentMessage& msg) {
  auto out = msg.SerializeToJson();
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? out.value() : std::string();
}

// Overwrites the creation time and UID that the constructors generate per call, so whole-output
// comparisons stay stable across runs.
ZentMessage Fixed(ZentMessage msg) {
  msg.CreationTime = "2024-05-06T07:08:09.1+02:00";
  msg.UID = "00000000-0000-4000-8000-000000000000";
  return msg;
}

// The expected text fixes the key order: type, serv, val_t, val, tags, props, storage, ver, corid,
// resp_to, src, ctime, uid, topic. Empty tags and props are written as null, while unset storage,
// resp_to, src and topic are left out entirely.
TEST(WriteEnvelope, KeyOrderAndOmittedKeys) {
  EXPECT_EQ(Write(Fixed(NewNullMessage("evt.a", "vlbodvar"))),
            R"({"type":"evt.a","serv":"vlbodvar","val_t":"null","val":null,"tags":null,)"
            R"("props":null,"ver":"1","corid":"","ctime":"2024-05-06T07:08:09.1+02:00",)"
            R"("uid":"00000000-0000-4000-8000-000000000000"})");

  auto msg = Fixed(NewStrMapMessage("cmd.b", "s", StrMap{{"z", "1"}, {"a", "<&>"}},
                                    Props{{"p2", "x"}, {"p1", "y"}}, Tags{"t"}));
  // WithTag appends to the tags given at construction, giving ["t","u"]; a strategy with an empty
  // sub value writes only "strategy".
  msg.WithStorageStrategy(std::string(kStorageStrategySkip), "").WithTag("u");
  msg.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  msg.Source = "vlbodvar";
  msg.Topic = "t/1";
  msg.CorrelationID = "c";
  EXPECT_EQ(
      Write(msg),
      R"({"type":"cmd.b","serv":"s","val_t":"str_map","val":{"a":"\u003c\u0026\u003e","z":"1"},)"
      R"("tags":["t","u"],"props":{"p1":"y","p2":"x"},"storage":{"strategy":"skip"},"ver":"1",)"
      R"("corid":"c","resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"vlbodvar",)"
      R"("ctime":"2024-05-06T07:08:09.1+02:00","uid":"00000000-0000-4000-8000-000000000000",)"
      R"("topic":"t/1"})");

  // The reverse case: an empty strategy with a sub value writes only "sub_value". Every other key
  // is unchanged, so a substring check is enough.
  msg.WithStorageStrategy("", "sub");
  EXPECT_NE(Write(msg).find(R"("storage":{"sub_value":"sub"},)"), std::string::npos);
}

// Each case sets only Value on a default message; matching "val": followed by ,"tags" pins the
// whole value text between its neighbouring keys.
TEST(WriteEnvelope, ValueForms) {
  common::Json record = common::Json::object();
  record["name"] = "b";
  record["enabled"] = true;
  record["list"] = {1, 2};
  struct Case {
    ZentValue value;
    std::string want;
  };
  const Case cases[] = {
      {std::monostate{}, "null"},
      {std::string("a\"\n\x01\u2028"), R"("a\"\n\u0001\u2028")"},
      {int64_t{-42}, "-42"},
      {2.5, "2.5"},
      {true, "true"},
      {StrArray{"a", "b"}, R"(["a","b"])"},
      {IntArray{1, -2}, "[1,-2]"},
      {FloatArray{0.5}, "[0.5]"},
      {BoolArray{true, false}, "[true,false]"},
      {IntMap{{"b", 2}, {"a", 1}}, R"({"a":1,"b":2})"},
      {FloatMap{{"x", 1.25}}, R"({"x":1.25})"},
      {BoolMap{{"x", false}}, R"({"x":false})"},
      {record, R"({"name":"b","enabled":true,"list":[1,2]})"},
  };
  for (const auto& c : cases) {
    ZentMessage msg;
    msg.Value = c.value;
    const std::string out = Write(msg);
    EXPECT_NE(out.find(R"("val":)" + c.want + R"(,"tags")"), std::string::npos) << out;
  }
}

// NaN and infinities make SerializeToJson fail, whether bare, inside a FloatMap, or nested in a
// Json array.
TEST(WriteEnvelope, ValuesWithoutJsonFormFail) {
  ZentMessage msg;
  msg.Value = std::nan("");
  EXPECT_FALSE(msg.SerializeToJson().ok());
  msg.Value = FloatMap{{"a", INFINITY}};
  EXPECT_FALSE(msg.SerializeToJson().ok());
  msg.Value = common::Json{{"a", {1.0, -INFINITY}}};
  EXPECT_FALSE(msg.SerializeToJson().ok());
}

// The invalid byte in Type is replaced by the three-byte replacement character, and the bytes
// around it are kept.
TEST(WriteEnvelope, InvalidUtf8IsReplacedAndKeysStaySorted) {
  ZentMessage msg;
  msg.Type =
      "a\xFF"
      "b";
  msg.Value = StrMap{{"\xFE", "0"}, {"\xFF", "1"}, {"\xF0\x9F\x98\x80", "2"}};
  const std::string start =
      "{\"type\":\"a\xEF\xBF\xBD"
      "b\",\"serv\":";
  EXPECT_EQ(Write(msg).substr(0, start.size()), start);
  // The replaced key sorts before the emoji once written, and equal replaced keys keep the last.
  EXPECT_NE(Write(msg).find("{\"\xEF\xBF\xBD\":\"1\",\"\xF0\x9F\x98\x80\":\"2\"}"),
            std::string::npos)
      << Write(msg);
}

// A constructor sets Version "1", an empty correlation ID, a lowercase version-4 UUID and a
// creation time within 5 s of the clock.
TEST(NewMessage, FillsBookkeeping) {
  const auto request = NewStringMessage("cmd.a", "s", "v");
  EXPECT_EQ(request.Version, "1");
  EXPECT_EQ(request.CorrelationID, "");
  EXPECT_TRUE(std::regex_match(
      request.UID,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << request.UID;
  EXPECT_FALSE(request.GetCreationTime().IsZero()) << request.CreationTime;
  const auto delta = std::chrono::system_clock::now() - request.GetCreationTime().ToTimePoint();
  EXPECT_LT(std::chrono::abs(delta), std::chrono::seconds(5));

  // Passing the request makes the answer's CorrelationID the request's UID, while the answer gets
  // a UID of its own.
  const auto answer =
      NewObjectMessage("evt.a", "s", common::Json{{"k", 1}}, std::nullopt, std::nullopt, &request);
  EXPECT_EQ(answer.CorrelationID, request.UID);
  EXPECT_NE(answer.UID, request.UID);
  EXPECT_EQ(answer.ValueType, "object");
  EXPECT_EQ(NewStrArrayMessage("t", "s", {"x"}).ValueType, "str_array");
  EXPECT_EQ(NewStrMapMessage("t", "s", {}).ValueType, "str_map");
  EXPECT_EQ(NewNullMessage("t", "s").ValueType, "null");

  auto msg = NewNullMessage("t", "s");
  // WithProperty chains and replaces an existing key, so the second "a" wins; SetValue sets both
  // the value and its type name.
  msg.WithProperty("a", "1").WithProperty("a", "2").SetValue(int64_t{3}, kValueTypeInt);
  EXPECT_EQ(msg.Properties, (Props{{"a", "2"}}));
  EXPECT_EQ(msg.GetIntValue().value(), 3);
  EXPECT_EQ(msg.ValueType, "int");
}

// A reader accepts only the exact alternative held: an int is not widened to float, and 1e6 is not
// narrowed to int. The error formats the held value, for example 1e+06, [a b], map[a:b k:v]
// sorted, or <nil> for empty.
TEST(TypedReaders, ExactTypeOnly) {
  ZentMessage msg;
  msg.Value = std::string("hello");
  EXPECT_EQ(msg.GetStringValue().value(), "hello");
  EXPECT_EQ(msg.GetIntValue().error().Message(), "wrong value type. expected int, got hello");

  msg.Value = int64_t{5};
  EXPECT_EQ(msg.GetFloatValue().error().Message(), "wrong value type. expected float, got 5");
  EXPECT_EQ(msg.GetStringValue().error().Message(), "wrong value type. expected string, got 5");

  msg.Value = 1e6;
  EXPECT_EQ(msg.GetIntValue().error().Message(), "wrong value type. expected int, got 1e+06");
  msg.Value = StrArray{"a", "b"};
  EXPECT_EQ(msg.GetStrMapValue().error().Message(),
            "wrong value type. expected str_map, got [a b]");
  msg.Value = StrMap{{"k", "v"}, {"a", "b"}};
  EXPECT_EQ(msg.GetStrMapValue().value(), (StrMap{{"a", "b"}, {"k", "v"}}));
  EXPECT_EQ(msg.GetStrArrayValue().error().Message(),
            "wrong value type. expected str_array, got map[a:b k:v]");
  msg.Value = std::monostate{};
  EXPECT_EQ(msg.GetBoolValue().error().Message(), "wrong value type. expected bool, got <nil>");
}

// Target for GetObjectValue; from_json gives the key-by-key conversion from the Json value.
struct Record {
  std::string name;
  int count = 0;
};
void from_json(const common::Json& j, Record& r) {
  j.at("name").get_to(r.name);
  j.at("count").get_to(r.count);
}

// GetObjectValue returns a falsy result on success and a truthy one for an empty message. The
// space-separated ctime with "+0100" parses to a one-hour offset.
TEST(TypedReaders, ObjectValueAndCreationTime) {
  auto r = NewMessageFromBytes(
      R"({"val_t":"object","val":{"name":"x","count":3},"ctime":"2024-01-02 03:04:05.5 +0100"})");
  ASSERT_TRUE(r.message);
  Record rec;
  ASSERT_FALSE(r.message->GetObjectValue(rec));
  EXPECT_EQ(rec.name, "x");
  EXPECT_EQ(rec.count, 3);
  const Time t = r.message->GetCreationTime();
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(t.offset, std::chrono::hours(1));

  ZentMessage empty;
  EXPECT_TRUE(empty.GetObjectValue(rec));
  EXPECT_TRUE(empty.GetCreationTime().IsZero());
}

// write -> read -> write gives the same bytes, and reading restores what was written.
void ExpectRoundTrip(const ZentMessage& msg) {
  // The second write is compared with the first, not with the input, because reading may replace
  // bytes and writing re-sorts keys.
  const std::string first = Write(msg);
  auto r = NewMessageFromBytes(first);
  ASSERT_TRUE(r.message) << first;
  EXPECT_EQ(Write(*r.message), first);
}

// Builds envelopes from 0 to 7 pieces of a 20-entry alphabet that mixes JSON punctuation, escapes,
// control bytes, multi-byte UTF-8 and an invalid byte.
ZentMessage RandomMessage(std::mt19937_64& rng) {
  auto text = [&]() {
    static const std::string alphabet[] = {"a",
                                           "Z",
                                           "0",
                                           " ",
                                           "\"",
                                           "\\",
                                           "/",
                                           "<",
                                           ">",
                                           "&",
                                           "\n",
                                           "\x01",
                                           "\xC3\xA9",
                                           "\xE2\x80\xA8",
                                           "\xF0\x9F\x98\x80",
                                           "\x7F",
                                           "\xFF",
                                           ":",
                                           "{",
                                           "]"};
    std::string s;
    const size_t len = rng() % 8;
    for (size_t i = 0; i < len; ++i) s += alphabet[rng() % std::size(alphabet)];
    return s;
  };
  // Shifting a random 64-bit value right by 0 to 63 bits spreads magnitudes from the full range
  // down to 0 or -1, and the arithmetic shift keeps the sign.
  auto number = [&]() { return static_cast<int64_t>(rng()) >> (rng() % 64); };
  // Scaling by 2^-100 up to 2^99 stays finite (at most about 2^162), so random floats never hit
  // the serialization failure.
  auto real = [&]() {
    return std::ldexp(static_cast<double>(number()), static_cast<int>(rng() % 200) - 100);
  };
  ZentMessage msg;
  msg.Type = text();
  msg.Service = text();
  switch (rng() % 14) {
    case 0:
      msg.SetValue(text(), kValueTypeString);
      break;
    case 1:
      msg.SetValue(number(), kValueTypeInt);
      break;
    case 2:
      msg.SetValue(real(), kValueTypeFloat);
      break;
    case 3:
      msg.SetValue(rng() % 2 == 0, kValueTypeBool);
      break;
    case 4:
      msg.SetValue(StrArray{text(), text()}, kValueTypeStrArray);
      break;
    case 5:
      msg.SetValue(IntArray{number(), number()}, kValueTypeIntArray);
      break;
    case 6:
      msg.SetValue(FloatArray{real()}, kValueTypeFloatArray);
      break;
    case 7:
      msg.SetValue(BoolArray{true, false}, kValueTypeBoolArray);
      break;
    case 8:
      msg.SetValue(StrMap{{text(), text()}, {text(), text()}}, kValueTypeStrMap);
      break;
    case 9:
      msg.SetValue(IntMap{{text(), number()}}, kValueTypeIntMap);
      break;
    case 10:
      msg.SetValue(FloatMap{{text(), real()}}, kValueTypeFloatMap);
      break;
    case 11:
      msg.SetValue(BoolMap{{text(), true}}, kValueTypeBoolMap);
      break;
    case 12:
      msg.SetValue(common::Json{{text(), {number(), text(), nullptr}}}, kValueTypeObject);
      break;
    default:
      // No value, but the type name is either "null" or random text, so a mismatched name must
      // round-trip too.
      msg.SetValue(std::monostate{}, rng() % 2 == 0 ? "null" : text());
  }
  if (rng() % 2 == 0) msg.Tags = Tags{text()};
  if (rng() % 2 == 0) msg.Properties = Props{{text(), text()}};
  if (rng() % 3 == 0) msg.Storage = Storage{text(), text()};
  // The bookkeeping fields get arbitrary text rather than UUIDs or times, so writing and reading
  // must not validate them.
  msg.Version = text();
  msg.CorrelationID = text();
  msg.ResponseToTopic = text();
  msg.Source = text();
  msg.CreationTime = text();
  msg.UID = text();
  msg.Topic = text();
  return msg;
}

// A fixed seed makes failures reproducible; the loop stops at the first failure so one bug does
// not report thousands of times.
TEST(RoundTrip, RandomEnvelopesWriteReadWrite) {
  std::mt19937_64 rng(20240506);
  for (int i = 0; i < 3000; ++i) {
    const ZentMessage msg = RandomMessage(rng);
    ExpectRoundTrip(msg);
    if (HasFailure()) break;
    // Valid UTF-8 fields come back unchanged.
    auto back = NewMessageFromBytes(Write(msg));
    ASSERT_TRUE(back.message);
    // Type is compared only when the value is not an object and Type holds neither the 0xFF byte
    // nor 0x01.
    if (msg.ValueType != kValueTypeObject && msg.Type.find('\xFF') == std::string::npos &&
        msg.Type.find('\x01') == std::string::npos) {
      EXPECT_EQ(back.message->Type, msg.Type);
    }
  }
}

// Corpus inputs that fail to parse or to serialize are skipped; the rest must reproduce their
// first write. Requiring more than 5 successes makes a missing or emptied corpus fail.
TEST(RoundTrip, FuzzCorpusEnvelopes) {
  const std::filesystem::path dir =
      std::filesystem::path(testing::SourceDir()) / "fuzz/corpus/zent_message";
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = NewMessageFromBytes(bytes);
    if (!r.message) continue;
    auto first = r.message->SerializeToJson();
    if (!first.ok()) continue;
    auto again = NewMessageFromBytes(first.value());
    ASSERT_TRUE(again.message) << entry.path();
    EXPECT_EQ(Write(*again.message), first.value()) << entry.path();
    ++count;
  }
  EXPECT_GT(count, 5u);
}

}  // namespace
}  // namespace vlbodvar::bus
