#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"

namespace vlbodvar::common {
namespace {

// What the JSON library itself writes, with the program's extra escapes applied afterwards: the
// form every JSON text of the program has always had (state files, envelopes, log fields).
std::string LibraryForm(const Json& value, int indent) {
  const std::string dumped = value.dump(indent, '\t', false, Json::error_handler_t::replace);
  std::string out;
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(JsonWriter, StringsMatchTheLibraryFormForAnyBytes) {
  std::vector<std::string> texts = {"",
                                    "<script>&amp;</script>",
                                    "\b\f\n\r\t\x01\x1f\x7f\"\\",
                                    std::string("nul\0byte", 8),
                                    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\xE2\x80\xA9",
                                    "\xE0\x80\xAF",          // overlong: each byte on its own
                                    "\xF0\x9F\x98x",         // truncated: one replacement
                                    "\xED\xA0\x80\xF4\x90",  // surrogate, past U+10FFFF
                                    "\xF0\x9F"};
  // Random bytes biased towards UTF-8 lead and continuation bytes.
  std::mt19937 random(20240501);
  const std::string alphabet =
      "a<&\"\\\x01\x80\x8f\x90\x9f\xa0\xa8\xbf\xc0\xc2\xdf\xe0\xe2\xed"
      "\xef\xf0\xf4\xf5\xff";
  for (int n = 0; n < 20000; ++n) {
    std::string text(random() % 12, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    const Json value(text);
    ASSERT_EQ(WriteJson(value), LibraryForm(value, -1)) << text;
    std::string appended = "x";
    AppendJsonString(appended, text);
    ASSERT_EQ(appended, "x" + LibraryForm(value, -1));
    // Repair keeps what the writer keeps.
    const std::string repaired = ReplaceInvalidUtf8(text);
    EXPECT_TRUE(IsValidUtf8(repaired));
    EXPECT_EQ(IsValidUtf8(text), repaired == text);
    ASSERT_EQ(WriteJson(Json(repaired)), WriteJson(value));
  }
}

TEST(JsonWriter, DocumentsMatchTheLibraryForm) {
  Json doc = Json::parse(R"({"z":[1,-2,18446744073709551615,-9223372036854775808,
      0.1,1e300,-0.0,2.0,true,false,null,{},[]],"a":{"<k>":"v&\u2028","":[[]]},"m":"\u00e9"})");
  doc["bad"] = "x\xFFy";
  doc["nested"] = Json::object({{"list", Json::array({1, "two", Json::object({{"k", 3}})})}});
  EXPECT_EQ(WriteJson(doc), LibraryForm(doc, -1));
  EXPECT_EQ(WriteJsonIndented(doc), LibraryForm(doc, 1));
  EXPECT_EQ(WriteJsonIndented(Json::object()), "{}");

  // NaN has no JSON form: null from the lenient writers, a failure from the strict one.
  const Json nan = Json::array({1.0, std::nan("")});
  EXPECT_EQ(WriteJson(nan), "[1.0,null]");
  std::string out;
  EXPECT_TRUE(AppendJson(out, nan));
}

}  // namespace
}  // namespace vlbodvar::common
