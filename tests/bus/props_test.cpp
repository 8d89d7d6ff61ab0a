/*
 * Tests Props' typed getters, each returning a value, a found flag and an error. A missing key
 * gives found false, no error and a zero value. A present key that fails to parse gives found true
 * and an error naming the property, the expected type and the raw text.
 */
#include <gtest/gtest.h>

#include <string>

#include "bus/props.h"

namespace vlbodvar::bus {
namespace {

TEST(Props, AbsentKeyIsNotFoundWithoutError) {
  const Props props;
  EXPECT_FALSE(props.GetStringValue("k").found);
  const auto i = props.GetIntValue("k");
  EXPECT_FALSE(i.found);
  EXPECT_FALSE(i.error);
  EXPECT_EQ(i.value, 0);
  EXPECT_FALSE(props.GetFloatValue("k").error);
  EXPECT_FALSE(props.GetBoolValue("k").error);
  EXPECT_FALSE(props.GetTimestampValue("k").error);
  // A missing timestamp is the zero time, not an error.
  EXPECT_TRUE(props.GetTimestampValue("k").value.IsZero());
}

TEST(Props, BoolWords) {
  // Exactly these twelve spellings are accepted. Mixed case such as "tRUE", surrounding spaces and
  // words like yes or on are errors.
  const std::pair<std::string, bool> good[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& [text, want] : good) {
    const auto v = Props{{"k", text}}.GetBoolValue("k");
    EXPECT_TRUE(v.found);
    EXPECT_FALSE(v.error) << text;
    EXPECT_EQ(v.value, want) << text;
  }
  for (const std::string bad : {"yes", "tRUE", "", " true", "2", "on"}) {
    const auto v = Props{{"flag", bad}}.GetBoolValue("flag");
    EXPECT_TRUE(v.found);
    EXPECT_EQ(v.error.Message(), "property flag has wrong value type, expected bool, got " + bad);
  }
}

TEST(Props, Integers) {
  // An optional sign and leading zeros are allowed across the full int64 range. One past INT64_MAX
  // is rejected, as are hex, decimals, exponents, doubled signs and spaces.
  const std::pair<std::string, int64_t> good[] = {{"0", 0},
                                                  {"42", 42},
                                                  {"-42", -42},
                                                  {"+7", 7},
                                                  {"007", 7},
                                                  {"9223372036854775807", INT64_MAX},
                                                  {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, want] : good) {
    const auto v = Props{{"k", text}}.GetIntValue("k");
    EXPECT_FALSE(v.error) << text;
    EXPECT_EQ(v.value, want) << text;
  }
  for (const std::string bad : {"", "+", "-", "1.0", "1e3", " 1", "1 ", "0x10", "+-1", "--1",
                                "9223372036854775808", "abc"}) {
    const auto v = Props{{"n", bad}}.GetIntValue("n");
    EXPECT_TRUE(v.found);
    EXPECT_EQ(v.error.Message(), "property n has wrong value type, expected int, got " + bad);
  }
}

TEST(Props, Floats) {
  // A leading or trailing dot and exponents are accepted. Underflow such as 1e-400 reads as 0, but
  // overflow such as 1e400 is rejected, as are inf, NaN and hex floats.
  const std::pair<std::string, double> good[] = {{"1", 1},          {"-1.5", -1.5}, {"+2.5", 2.5},
                                                 {".5", 0.5},       {"5.", 5},      {"1e3", 1000},
                                                 {"1.5E-2", 0.015}, {"1e-400", 0}};
  for (const auto& [text, want] : good) {
    const auto v = Props{{"k", text}}.GetFloatValue("k");
    EXPECT_FALSE(v.error) << text;
    EXPECT_DOUBLE_EQ(v.value, want) << text;
  }
  for (const std::string bad :
       {"", ".", "e3", "1e", "1e+", "abc", "inf", "NaN", "0x1p3", "1e400", " 1"}) {
    const auto v = Props{{"f", bad}}.GetFloatValue("f");
    EXPECT_TRUE(v.found);
    EXPECT_EQ(v.error.Message(), "property f has wrong value type, expected float, got " + bad);
  }
}

TEST(Props, Timestamps) {
  // All nine fraction digits are kept in nanos, and the leap day with a half-hour negative offset
  // is accepted.
  const auto ok = Props{{"at", "2024-02-29T23:59:59.123456789-05:30"}}.GetTimestampValue("at");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.value.nanos, 123456789);
  // A date that doesn't exist on the calendar is an error, named as an RFC3339 timestamp.
  const auto bad = Props{{"at", "2024-02-30"}}.GetTimestampValue("at");
  EXPECT_TRUE(bad.found);
  EXPECT_EQ(bad.error.Message(),
            "property at has wrong value type, expected RFC3339 timestamp, got 2024-02-30");
}

}  // namespace
}  // namespace vlbodvar::bus
