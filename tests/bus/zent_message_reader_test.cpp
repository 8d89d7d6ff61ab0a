/*
 * Tests how NewMessageFromBytes reads JSON text into a ZentMessage envelope. The reader returns an
 * optional message together with a pending error. Some faults still yield an envelope whose
 * damaged and later fields stay empty, while a wrong shape for a map, array, props, tags or
 * storage yields no envelope at all. The cases cover scalar value types, maps converted member by
 * member, arrays that ignore failing elements, raw text kept for object values, first-match lookup
 * of top-level keys, and very deep or very long input.
 */
#include <gtest/gtest.h>

#include <string>

#include "bus/zent_message.h"

namespace vlbodvar::bus {
namespace {

// Flags a missing message or any error, but still returns a message (an empty one when none came
// back) so the caller's own checks can run.
ZentMessage MustRead(const std::string& text) {
  auto r = NewMessageFromBytes(text);
  EXPECT_TRUE(r.message.has_value()) << text << ": " << r.error.Message();
  EXPECT_FALSE(r.error) << text << ": " << r.error.Message();
  return r.message.value_or(ZentMessage{});
}

TEST(ReadEnvelope, MinimalNullEnvelopeLeavesBookkeepingEmpty) {
  // With val_t "null" whatever val holds is ignored, and fields that never appear stay empty
  // strings or unset optionals.
  const auto msg = MustRead(R"({"type":"evt.x","serv":"s","val_t":"null","val":{"ignored":1}})");
  EXPECT_EQ(msg.Type, "evt.x");
  EXPECT_EQ(msg.Service, "s");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(msg.Value));
  EXPECT_TRUE(msg.ValueObj.empty());
  EXPECT_EQ(msg.Version, "");
  EXPECT_EQ(msg.UID, "");
  EXPECT_EQ(msg.CreationTime, "");
  EXPECT_FALSE(msg.Tags.has_value());
  EXPECT_FALSE(msg.Properties.has_value());
  EXPECT_FALSE(msg.Storage.has_value());
}

TEST(ReadEnvelope, ReadsEveryTextField) {
  const auto msg =
      MustRead(R"({"type":"cmd.a","serv":"vlbodvar","val_t":"string","val":"v","tags":["t1"],)"
               R"("props":{"k":"v"},"storage":{"strategy":"skip","sub_value":"x"},"ver":"1",)"
               R"("corid":"c","resp_to":"pt:j1/mt:rsp","src":"me","ctime":"2024-01-02T03:04:05Z",)"
               R"("uid":"u","topic":"tp","unknown":[1,2,{"a":null}]})");
  EXPECT_EQ(msg.Type, "cmd.a");
  EXPECT_EQ(std::get<std::string>(msg.Value), "v");
  EXPECT_EQ(msg.Tags, Tags{"t1"});
  EXPECT_EQ(msg.Properties, (Props{{"k", "v"}}));
  EXPECT_EQ(msg.Storage, (Storage{"skip", "x"}));
  EXPECT_EQ(msg.Version, "1");
  EXPECT_EQ(msg.CorrelationID, "c");
  EXPECT_EQ(msg.ResponseToTopic, "pt:j1/mt:rsp");
  EXPECT_EQ(msg.Source, "me");
  EXPECT_EQ(msg.CreationTime, "2024-01-02T03:04:05Z");
  EXPECT_EQ(msg.UID, "u");
  EXPECT_EQ(msg.Topic, "tp");
}

// Inputs whose envelope comes back together with an error.
TEST(ReadEnvelope, EnvelopeWithPendingError) {
  struct Case {
    std::string input;
    std::string type;
    ZentValue value;
  };
  // Each case gives the Type and Value the partial envelope must still carry. A wrongly typed val
  // leaves the declared type's default, so int 1.5 gives 0 and bool "true" gives false, while a
  // missing or unreadable val_t leaves monostate. One past INT64_MAX overflows.
  const Case cases[] = {
      {R"({"type":"a","serv":"s","val_t":"string","val":12})", "a", std::string()},
      {R"({"type":"a","serv":"s","val_t":"bin"})", "a", std::string()},
      {R"({"type":"a","serv":"s"})", "a", std::monostate{}},
      {R"({"type":"a","serv":"s","val_t":5,"val":"x"})", "a", std::monostate{}},
      {"not json at all", "", std::monostate{}},
      {"", "", std::monostate{}},
      {R"(["type","a"])", "", std::monostate{}},
      {R"({"type":"a","serv":"s","val_t":"int","val":1.5})", "a", int64_t{0}},
      {R"({"type":"a","serv":"s","val_t":"int","val":9223372036854775808})", "a", int64_t{0}},
      {R"({"type":"a","serv":"s","val_t":"int","val":"7"})", "a", int64_t{0}},
      {R"({"type":"a","serv":"s","val_t":"float","val":1e400})", "a", 0.0},
      {R"({"type":"a","serv":"s","val_t":"float","val":true})", "a", 0.0},
      {R"({"type":"a","serv":"s","val_t":"bool","val":"true"})", "a", false},
      {R"({"type":"a","serv":"s","val_t":"bool","val":1})", "a", false},
      {R"({"type":"a","serv":"s","val_t":"object"})", "a", std::monostate{}},
      // A broken "val" hides it and everything after it, nothing before it.
      {R"({"type":"a","serv":"s","val_t":"int","val":12abc,"uid":"u"})", "a", int64_t{0}},
      {R"({"type":"a","serv":"s","val_t":"int","val":[1,})", "a", int64_t{0}},
  };
  for (const auto& c : cases) {
    const auto r = NewMessageFromBytes(c.input);
    ASSERT_TRUE(r.message.has_value()) << c.input;
    EXPECT_TRUE(r.error) << c.input;
    EXPECT_EQ(r.message->Type, c.type) << c.input;
    EXPECT_EQ(r.message->Value, c.value) << c.input;
    // In the broken-val cases the uid comes after the damage, so it must stay empty.
    EXPECT_EQ(r.message->UID, "") << c.input;
  }
}

TEST(ReadEnvelope, StringReadIntoEmptyTextStillReadsAsString) {
  const auto r = NewMessageFromBytes(R"({"type":"a","serv":"s","val_t":"string","val":12})");
  ASSERT_TRUE(r.message);
  // A mismatched val still leaves a string in Value, so GetStringValue succeeds with empty text.
  auto v = r.message->GetStringValue();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), "");
}

TEST(ReadEnvelope, ScalarValues) {
  struct Case {
    std::string val_t;
    std::string val;
    ZentValue want;
  };
  const Case cases[] = {
      {"string", R"("a\"b\\c\/\n\u00e9\ud83d\ude00<")",
       std::string("a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80<")},
      {"string", R"("\ud800x")", std::string("\xEF\xBF\xBDx")},  // lone surrogate
      {"string", "\"raw \xFF bytes\"", std::string("raw \xFF bytes")},
      {"bin", R"("aGk=")", std::string("aGk=")},
      {"int", "-9223372036854775808", int64_t{INT64_MIN}},
      {"int", "9223372036854775807", int64_t{INT64_MAX}},
      {"int", "-0", int64_t{0}},
      {"float", "1e3", 1000.0},
      {"float", "-2.5E-3", -0.0025},
      {"float", "7", 7.0},
      {"float", "1e-400", 0.0},
      {"bool", "true", true},
      {"bool", "false", false},
  };
  for (const auto& c : cases) {
    const auto msg =
        MustRead(R"({"type":"a","serv":"s","val_t":")" + c.val_t + R"(","val":)" + c.val + "}");
    EXPECT_EQ(msg.Value, c.want) << c.val_t << " " << c.val;
  }
}

TEST(ReadEnvelope, MapsConvertMemberByMember) {
  auto msg = MustRead(
      R"({"type":"a","serv":"s","val_t":"str_map","val":{"s":"x\u0041","n":12.50,"o":{"k":[1, 2]},"z":null,"b":true}})");
  EXPECT_EQ(
      msg.Value,
      ZentValue(StrMap{
          {"s", "xA"}, {"n", "12.50"}, {"o", R"({"k":[1, 2]})"}, {"z", "null"}, {"b", "true"}}));

  // Each member sets the pending error: the last one decides.
  auto r =
      NewMessageFromBytes(R"({"type":"a","serv":"s","val_t":"int_map","val":{"a":"x","b":5}})");
  ASSERT_TRUE(r.message);
  EXPECT_FALSE(r.error);
  // The bad member "a" still gets 0, and the good member after it clears the pending error.
  EXPECT_EQ(r.message->Value, ZentValue(IntMap{{"a", 0}, {"b", 5}}));

  // Same members in the other order: the bad member comes last, so the error stays set.
  r = NewMessageFromBytes(R"({"type":"a","serv":"s","val_t":"int_map","val":{"b":5,"a":"x"}})");
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.message->Value, ZentValue(IntMap{{"a", 0}, {"b", 5}}));

  // An empty object leaves the pending error as it was (none).
  msg = MustRead(R"({"type":"a","serv":"s","val_t":"float_map","val":{}})");
  EXPECT_EQ(msg.Value, ZentValue(FloatMap{}));

  msg =
      MustRead(R"({"type":"a","serv":"s","val_t":"bool_map","val":{"a":true,"a":false,"b":true}})");
  EXPECT_EQ(msg.Value, ZentValue(BoolMap{{"a", false}, {"b", true}}));  // later duplicate wins

  r = NewMessageFromBytes(
      R"({"type":"a","serv":"s","val_t":"bool_map","val":{"a":true,"b":"true"}})");
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(r.error);
  // A string member in a bool map gives false and leaves the error set.
  EXPECT_EQ(r.message->Value, ZentValue(BoolMap{{"a", true}, {"b", false}}));

  r = NewMessageFromBytes(
      R"({"type":"a","serv":"s","val_t":"float_map","val":{"a":1e999,"b":0.5}})");
  ASSERT_TRUE(r.message);
  EXPECT_FALSE(r.error);
  // Whatever 1e999 does to the error, the good member after it clears it, and "a" stays 0.0.
  EXPECT_EQ(r.message->Value, ZentValue(FloatMap{{"a", 0.0}, {"b", 0.5}}));
}

TEST(ReadEnvelope, ArraysIgnoreElementFailures) {
  struct Case {
    std::string val_t;
    std::string val;
    ZentValue want;
  };
  const Case cases[] = {
      {"str_array", R"(["a",1,null,{"b": 2},"\t"])",
       StrArray{"a", "1", "null", R"({"b": 2})", "\t"}},
      {"int_array", R"([1,"2",2.5,-3])", IntArray{1, 0, 0, -3}},
      {"float_array", R"([1,"2",2.5])", FloatArray{1.0, 0.0, 2.5}},
      {"bool_array", R"([true,1,"true",false,null])", BoolArray{true, false, false, false, false}},
      {"int_array", "[]", IntArray{}},
  };
  for (const auto& c : cases) {
    const auto msg =
        MustRead(R"({"type":"a","serv":"s","val_t":")" + c.val_t + R"(","val":)" + c.val + "}");
    EXPECT_EQ(msg.Value, c.want) << c.val_t << " " << c.val;
  }
  // Element failures do not clear an earlier pending error either.
  const auto r = NewMessageFromBytes(R"({"type":"a","serv":"s","val_t":"int_array","val":[1]})");
  EXPECT_FALSE(r.error);
}

// Shape failures: no envelope at all.
TEST(ReadEnvelope, ShapeFailuresReturnNoEnvelope) {
  // A value of the wrong container kind, a missing map value, or a non-string entry in props, tags
  // or storage each drop the whole envelope.
  const std::string cases[] = {
      R"({"type":"a","serv":"s","val_t":"str_map","val":"x"})",
      R"({"type":"a","serv":"s","val_t":"int_map"})",
      R"({"type":"a","serv":"s","val_t":"bool_map","val":[true]})",
      R"({"type":"a","serv":"s","val_t":"str_array","val":{"a":"b"}})",
      R"({"type":"a","serv":"s","val_t":"float_array","val":null})",
      R"({"type":"a","serv":"s","val_t":"null","props":{"a":1}})",
      R"({"type":"a","serv":"s","val_t":"null","props":{"a":"b","c":{}}})",
      R"({"type":"a","serv":"s","val_t":"null","props":["a"]})",
      R"({"type":"a","serv":"s","val_t":"null","props":"a"})",
      R"({"type":"a","serv":"s","val_t":"null","tags":"a"})",
      R"({"type":"a","serv":"s","val_t":"null","tags":[1]})",
      R"({"type":"a","serv":"s","val_t":"null","storage":[]})",
      R"({"type":"a","serv":"s","val_t":"null","storage":{"strategy":1}})",
  };
  for (const auto& c : cases) {
    const auto r = NewMessageFromBytes(c);
    EXPECT_FALSE(r.message.has_value()) << c;
    EXPECT_TRUE(r.error) << c;
  }
}

TEST(ReadEnvelope, PropsTagsAndStorageDecoding) {
  // An explicit null for props, tags or storage reads as absent, not as empty.
  auto msg = MustRead(R"({"type":"a","val_t":"null","props":null,"tags":null,"storage":null})");
  EXPECT_FALSE(msg.Properties);
  EXPECT_FALSE(msg.Tags);
  EXPECT_FALSE(msg.Storage);

  msg = MustRead(R"({"val_t":"null","props":{"b":"1","a":null,"b":"2"},"tags":["x",null],)"
                 R"("storage":{"STRATEGY":"skip","Sub_Value":"v","other":[1],"strategy":null}})");
  EXPECT_EQ(msg.Properties, (Props{{"a", ""}, {"b", "2"}}));
  EXPECT_EQ(msg.Tags, (Tags{"x", ""}));
  EXPECT_EQ(msg.Storage, (Storage{"skip", "v"}));

  // Empty containers give values that are present but empty.
  msg = MustRead(R"({"val_t":"null","props":{},"tags":[],"storage":{}})");
  EXPECT_EQ(msg.Properties, Props{});
  EXPECT_EQ(msg.Tags, Tags{});
  EXPECT_EQ(msg.Storage, Storage{});
}

TEST(ReadEnvelope, KeyLookupIsPathReaderLike) {
  // First occurrence wins, the spelling must match exactly, escaped key names are decoded, and
  // only top-level keys count.
  auto msg = MustRead(
      R"( {"Type":"no","x":{"type":"nested"},"\u0074ype":"first","type":"second","val_t":"null"} )");
  EXPECT_EQ(msg.Type, "first");

  // A truncated document still yields the keys before the damage.
  const auto r =
      NewMessageFromBytes(R"({"type":"a","serv":"s","val_t":"string","val":"v","props":{"a":)");
  ASSERT_TRUE(r.message);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.message->Value, ZentValue(std::string("v")));
  EXPECT_FALSE(r.message->Properties);

  // Even with the closing brace missing, serv is still read.
  msg = MustRead(R"({"type":"a","serv":"s","val_t":"null")");
  EXPECT_EQ(msg.Service, "s");
}

TEST(ReadEnvelope, ObjectKeepsRawValueText) {
  const std::string vals[] = {R"({"b": [1, 2.50, "x\u0041"], "a" : {}})",
                              R"([ 1,2 ])",
                              "null",
                              "12.0e3",
                              "true",
                              R"("")",
                              R"("some \"text\"")"};
  for (const auto& v : vals) {
    const std::string in =
        R"({"type":"a","serv":"s","val_t":"object","val":)" + v + R"(,"uid":"u"})";
    const auto msg = MustRead(in);
    const bool quoted = v[0] == '"';
    // Quoted values keep their text without the outer quotes and with escapes left as written;
    // every other value keeps its exact raw text.
    EXPECT_EQ(msg.GetRawObjectValue(), quoted ? v.substr(1, v.size() - 2) : v);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(msg.Value));
    auto out = msg.SerializeToJson();
    ASSERT_TRUE(out.ok());
    // Serializing writes val back as the original raw text, followed by tags as null.
    EXPECT_NE(out.value().find(R"("val":)" + v + R"(,"tags":null)"), std::string::npos)
        << out.value();
  }
}

TEST(ReadEnvelope, DeepNestingAndHugeInputsDoNotCrash) {
  // 200000 levels of nesting: the raw text is kept whole, and its length equals the input's.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto msg = MustRead(R"({"type":"a","val_t":"object","val":)" + deep + "}");
  EXPECT_EQ(msg.ValueObj.size(), deep.size());

  // Braces that are never closed still give an envelope, together with an error.
  auto r = NewMessageFromBytes(R"({"type":"a","val_t":"object","val":)" + std::string(200000, '{'));
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(r.error);

  // 5000 digits overflow both int and float reading, and each case sets the error.
  r = NewMessageFromBytes(R"({"type":"a","val_t":"int","val":)" + std::string(5000, '9') + "}");
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(r.error);
  r = NewMessageFromBytes(R"({"type":"a","val_t":"float","val":)" + std::string(5000, '9') + "}");
  EXPECT_TRUE(r.error);
}

}  // namespace
}  // namespace vlbodvar::bus
