#include "bus/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vlbodvar::bus {
namespace {

// The envelope's strings in the program's JSON form: the usual escapes, <>& and the two line
// separators as \u escapes (safe inside HTML and JavaScript), ill-formed UTF-8 replaced by
// U+FFFD, everything else as given.
TEST(JsonWrite, StringsAreEscapedAndRepaired) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    json_write::AppendString(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.json) << c.text;
  }
}

TEST(JsonWrite, Utf8CheckAndRepair) {
  const std::string valid = "plain \xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_TRUE(json_write::IsValidUtf8(valid));
  EXPECT_EQ(json_write::SanitizeUtf8(valid), valid);
  for (const std::string bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(json_write::IsValidUtf8(bad)) << bad;
    const std::string repaired = json_write::SanitizeUtf8(bad);
    EXPECT_TRUE(json_write::IsValidUtf8(repaired)) << bad;
    EXPECT_NE(repaired.find("\xEF\xBF\xBD"), std::string::npos) << bad;
  }
}

TEST(JsonWrite, NumbersAndDocuments) {
  for (const int64_t value : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max()}) {
    std::string out;
    json_write::AppendInt(out, value);
    EXPECT_EQ(out, std::to_string(value));
  }
  std::string out;
  EXPECT_FALSE(json_write::AppendFloat(out, 0.5));
  EXPECT_EQ(out, "0.5");
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string ignored;
    EXPECT_TRUE(json_write::AppendFloat(ignored, bad)) << "no JSON form";
  }

  out.clear();
  ASSERT_FALSE(json_write::AppendJson(
      out, common::Json::parse(R"({"b":[1,-2,true,null,{}],"a":"<\u2028>"})")));
  // Members keep the order they were read in.
  EXPECT_EQ(out, R"({"b":[1,-2,true,null,{}],"a":"\u003c\u2028\u003e"})");
  EXPECT_TRUE(json_write::AppendJson(out, common::Json::array({1.0, std::nan("")})));
}

}  // namespace
}  // namespace vlbodvar::bus
