/*
 * Checks how Parse splits a version into epoch, upstream and revision, which error message it
 * gives for bad input, and how Compare, IsGreater and IsEqual order versions. Parse returns a
 * result that has ok() and error().Message() and dereferences to the epoch, upstream and revision
 * fields. Compare's sign gives the order, while IsGreater and IsEqual take raw strings and parse
 * them first. Each test walks a table of cases, and SCOPED_TRACE names the input of any failing
 * case.
 */
#include "utils/version/version.h"

#include <gtest/gtest.h>

#include <string>

namespace vlbodvar::utils::version {
namespace {

// Expected fields for one input; a missing epoch is expected as 0 and a missing revision as an
// empty string.
struct ParseCase {
  std::string text;
  std::uint64_t epoch;
  std::string upstream;
  std::string revision;
};

// The first colon ends the epoch and the last hyphen starts the revision, so "1.2-3-4" gives
// upstream "1.2-3" and revision "4". A signed epoch is accepted when its value is not negative:
// "+3" gives 3 and "-0" gives 0.
TEST(VersionParse, SplitsEpochUpstreamAndRevision) {
  const ParseCase cases[] = {
      {"1.0", 0, "1.0", ""},
      {"0:1.0", 0, "1.0", ""},
      {"2:1.0-3", 2, "1.0", "3"},
      {"+3:1.0", 3, "1.0", ""},
      {"-0:1.0", 0, "1.0", ""},
      {"007:1", 7, "1", ""},
      {"1.2-3-4", 0, "1.2-3", "4"},
      {"1:2:3-4", 1, "2:3", "4"},  // later colons stay in the upstream part
      {"1.0-", 0, "1.0", ""},      // empty revision
      {"-2", 0, "", "2"},          // empty upstream
      {"1:-2", 1, "", "2"},
      {"1:-", 1, "", ""},
      {"1.0~rc1+b2.A-0ubuntu1~x.y+z", 0, "1.0~rc1+b2.A", "0ubuntu1~x.y+z"},
      {"9223372036854775807:1", 9223372036854775807ULL, "1", ""},
      {"  1.0-1\t\n", 0, "1.0", "1"},
      {"\u00a0\u20031.0\u3000\u2029", 0, "1.0", ""},  // Unicode white space around it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    // An ASSERT failure returns from the whole test, so the cases after an unparsable one are not
    // checked.
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->epoch, c.epoch);
    EXPECT_EQ(v->upstream, c.upstream);
    EXPECT_EQ(v->revision, c.revision);
  }
}

// Several inputs break more than one rule. The expected message names the first rule checked, in
// this order: empty after trimming, embedded space, epoch syntax or range, negative epoch, nothing
// after the colon, leading digit, upstream characters, revision characters. So "-1:" reports a
// negative epoch rather than an empty remainder.
TEST(VersionParse, ReportsTheFirstBrokenRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "version string is empty"},
      {" \t\u00a0\n", "version string is empty"},
      {"1.0 1", "version string has embedded spaces"},
      {"1.0\t1", "version string has embedded spaces"},
      {"1.0\u00a01", "version string has embedded spaces"},
      {"a b:c", "version string has embedded spaces"},  // before the epoch is looked at
      {":1.0", "epoch: parsing \"\": invalid syntax"},
      {"x:1.0", "epoch: parsing \"x\": invalid syntax"},
      {"1x:1.0", "epoch: parsing \"1x\": invalid syntax"},
      {"+:1.0", "epoch: parsing \"+\": invalid syntax"},
      {"9223372036854775808:1", "epoch: parsing \"9223372036854775808\": value out of range"},
      {"-1:1.0", "epoch in version is negative"},
      {"-9223372036854775808:1", "epoch in version is negative"},
      {"-1:", "epoch in version is negative"},
      {"1:", "nothing after colon in version number"},
      {"v1.0", "version number does not start with digit"},
      {"1:a-1", "version number does not start with digit"},
      {"~1", "version number does not start with digit"},
      {"1.0_1", "invalid character in version number"},
      {"1.0\u00e9", "invalid character in version number"},
      {"1.0\xff", "invalid character in version number"},
      {"1.0_1-x_", "invalid character in version number"},  // upstream checked before revision
      {"1.0-1_2", "invalid character in revision number"},
      {"1:1.0-1:2", "invalid character in revision number"},
      {std::string("1.0\0-1", 6), "invalid character in version number"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), message);
  }
}

// Reduces Compare's result to -1, 0 or 1, so the cases depend only on its sign and not on its
// size.
int Sign(int x) {
  return (x > 0) - (x < 0);
}

// Each pair is checked in both directions: swapping the arguments must flip the sign, and the
// string helpers IsGreater and IsEqual must agree with Compare on the parsed values.
TEST(VersionCompare, OrdersLikeThePackageManager) {
  // a, b, sign of Compare(a, b)
  const std::tuple<std::string, std::string, int> cases[] = {
      {"2.0.1", "2.0.0", 1},
      {"1:0.1", "9.9", 1},
      {"1.0", "1.0~beta1", 1},
      {"1.0~beta1", "1.0~beta2", -1},
      {"1.0~~", "1.0~", -1},
      {"1.0~", "1.0", -1},
      {"1.0a", "1.0+b", -1},  // letters before other characters
      {"1.0a", "1.0", 1},
      {"1.0.", "1.0a", 1},
      {"1.0Z", "1.0a", -1},  // letters by byte value
      {"1.01", "1.1", 0},
      {"1.10", "1.9", 1},
      {"1.0-1", "1.0-01", 0},
      {"0:1.0", "1.0", 0},
      {"1.0-2", "1.0-10", -1},
      {"1.0", "1.0-0", 0},
      {"1.0-", "1.0", 0},
      {"-1", "0-1", 0},
      {"1.0-1", "1.0", 1},
      {"1-2-3", "1-2", 1},
      {"1:1", "1:1:", -1},
      {"2147483648:1", "2147483647:9", 1},
      {"18446744073709551615", "18446744073709551616", -1},  // long digit runs do not overflow
      {"1.000000000000000000000000001", "1.1", 0},
      {"20250419~deb12u2", "20230311+deb12u1", 1},
      {"1:2.38.1-5+deb12u4", "1:2.38.1-5+deb12u3", 1},
  };
  for (const auto& [a, b, sign] : cases) {
    SCOPED_TRACE(a + " vs " + b);
    auto va = Parse(a);
    auto vb = Parse(b);
    ASSERT_TRUE(va.ok() && vb.ok());
    EXPECT_EQ(Sign(Compare(*va, *vb)), sign);
    EXPECT_EQ(Sign(Compare(*vb, *va)), -sign);
    EXPECT_EQ(IsGreater(a, b), sign > 0);
    EXPECT_EQ(IsGreater(b, a), sign < 0);
    EXPECT_EQ(IsEqual(a, b), sign == 0);
  }
}

// If either side fails to parse, IsGreater and IsEqual both return false in either order, even
// when a bad string is compared with itself. So false from IsGreater both ways does not mean the
// two are equal.
TEST(VersionCompare, UnparsableIsNeitherGreaterNorEqual) {
  for (std::string bad : {"", "1.0 1", "v1.0", "1.0_1", "-1:1", "1:", "x:1"}) {
    for (std::string other : {"0", "1.0", "~", "99:99", "v1.0"}) {
      SCOPED_TRACE(bad + " / " + other);
      EXPECT_FALSE(IsGreater(bad, other));
      EXPECT_FALSE(IsGreater(other, bad));
      EXPECT_FALSE(IsEqual(bad, other));
      EXPECT_FALSE(IsEqual(other, bad));
    }
    EXPECT_FALSE(IsEqual(bad, bad));
  }
  // White space around a version is trimmed before parsing, so padded strings still compare like
  // their bare spelling.
  EXPECT_TRUE(IsEqual(" 1.0-1 ", "1.0-1"));
  EXPECT_TRUE(IsGreater("\t2.0\n", "1.0"));
}

}  // namespace
}  // namespace vlbodvar::utils::version
