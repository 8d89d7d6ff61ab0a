/*
 * Checks that the envelope writer's appenders emit exactly the bytes common::WriteJson emits.
 * Strings are covered through escapes, control characters, ill-formed byte sequences and every
 * single byte value. Documents are covered through number extremes and odd keys. AppendJson
 * returns false on success and true when the document cannot be written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bus/json_write.h"
#include "common/json.h"

namespace vlbodvar::bus {
namespace {

// The envelope writer's strings must be byte-identical to the program's general JSON writer.
TEST(JsonWrite, StringsMatchGeneralWriter) {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "quote\" backslash\\ slash/",
                                    "<script>&amp;</script>",
                                    "\b\f\n\r\t\x01\x1f\x7f",
                                    std::string("nul\0byte", 8),
                                    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                    "\xE2\x80\xA8\xE2\x80\xA9",
                                    "\xFF",
                                    "a\xC3",
                                    "\xC0\xAF",
                                    "\xED\xA0\x80",
                                    "\xF4\x90\x80\x80",
                                    "\xE2\x80",
                                    "ok\xF0\x9F\x98"};
  // Every byte value from 0 to 255 is followed by 'x', so each byte is also checked with text
  // after it.
  for (int c = 0; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "x");
  for (const auto& text : texts) {
    std::string out;
    json_write::AppendString(out, text);
    EXPECT_EQ(out, common::WriteJson(common::Json(text))) << text;
  }
}

TEST(JsonWrite, DocumentsMatchGeneralWriter) {
  // Number formatting must match too: the largest uint64, the smallest int64, negative zero,
  // 1e300, and 2.0 kept as a float.
  common::Json doc = common::Json::parse(R"({"z":[1,-2,18446744073709551615,-9223372036854775808,
      0.1,1e300,-0.0,2.0,true,false,null,{}],"a":{"<k>":"v&\u2028","":[[]]},"m":"\u00e9\ud83d\ude00"})");
  // The ill-formed byte is added after parsing, so the document holds a string that the parser
  // alone would never produce.
  doc["bad"] = "x\xFFy";
  std::string out;
  ASSERT_FALSE(json_write::AppendJson(out, doc));
  EXPECT_EQ(out, common::WriteJson(doc));

  out.clear();
  // NaN makes AppendJson report failure rather than write anything comparable.
  EXPECT_TRUE(json_write::AppendJson(out, common::Json::array({1.0, std::nan("")})));
}

}  // namespace
}  // namespace vlbodvar::bus
