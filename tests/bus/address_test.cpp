/*
 * Tests the topic address parser, the serializer, the global prefix helpers and route matching. A
 * topic is a chain of key:value segments, optionally led by a prefix before the "pt" segment.
 * Parsing fills the Address fields in the order prefix, pt, mt, rt, rn, ad, sv and second ad, as
 * the expected structs show. Serialization writes a form chosen by the resource type, and route
 * matching follows "+" and "#" wildcard rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "bus/address.h"

namespace vlbodvar::bus {
namespace {

TEST(Address, ParsesAndWritesBack) {
  // Each topic must survive parse then Serialize byte for byte: a prefix before pt, the
  // three-segment discovery form, the dev form with sv, and empty rn and ad values.
  const std::string topics[] = {
      "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1",
      "pt:j1/mt:evt/rt:cloud/rn:backend-service/ad:hub-update-registry",
      "pt:j1/mt:cmd/rt:discovery",
      "pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:12_0",
      "site-1/pt:j1/mt:rsp/rt:ad/rn:x/ad:2",
      "pt:j1/mt:cmd/rt:app/rn:/ad:",
  };
  for (const auto& topic : topics) {
    auto addr = NewAddressFromString(topic);
    ASSERT_TRUE(addr.ok()) << topic;
    EXPECT_EQ(addr->Serialize(), topic);
  }
}

TEST(Address, Fields) {
  // The unknown keys xx and long are skipped. The ad that follows sv fills the service address,
  // not the resource address.
  auto addr =
      NewAddressFromString("pfx/pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter/ad:7_0/xx:ignored/long:no");
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr.value(), (Address{"pfx", "j1", "evt", "dev", "zw", "1", "meter", "7_0"}));

  // Two "ad" segments without "sv": the second overwrites the resource address.
  addr = NewAddressFromString("pt:j1/mt:cmd/rt:app/rn:a/ad:1/ad:2");
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr->ResourceAddress, "2");
  EXPECT_EQ(addr->ServiceAddress, "");

  // A leading "/" gives an empty prefix; only "pt" is enough; an empty text is an empty address.
  addr = NewAddressFromString("/pt:j1/mt:cmd/rt:app/rn:a/ad:1");
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr.value(), (Address{"", "j1", "cmd", "app", "a", "1", "", ""}));
  addr = NewAddressFromString("pt:j1");
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr->PayloadType, "j1");
  EXPECT_TRUE(NewAddressFromString("").ok());
  // Keys are matched case-sensitively, so both segments are ignored and the result is the default
  // Address.
  EXPECT_EQ(NewAddressFromString("PT:x/Pt:y").value(), Address{});  // keys are case-sensitive
}

TEST(Address, MalformedTopics) {
  // These all fail with one message: an empty segment or trailing slash, a segment without a colon
  // or with two, a prefix not followed by pt, and wildcard segments, which parsing never accepts.
  for (const std::string topic :
       {"pt:j1/mt:cmd/", "pt:j1//mt:cmd", "pt:j1/mt", "pt:j1/mt:cmd:x", "a:b:c", "pfx/plain", "//",
        "pt:j1/+", "pt:j1/mt:cmd/rt:app/rn:+/#"}) {
    const auto addr = NewAddressFromString(topic);
    ASSERT_FALSE(addr.ok()) << topic;
    EXPECT_EQ(addr.error().Message(), "Incorrectly formatted address");
  }
}

TEST(Address, SerializeRules) {
  struct Case {
    Address addr;
    std::string want;
  };
  // A "+" or "#" value is written as a bare segment. A dev address always ends with sv and ad,
  // even when they are empty. Discovery writes only three segments. An empty or differently cased
  // resource type gives "", or just the prefix and a slash.
  const Case cases[] = {
      {{"", "j1", "cmd", "app", "+", "#", "", ""}, "pt:j1/mt:cmd/rt:app/+/#"},
      {{"", "+", "+", "ad", "x", "1", "", ""}, "+/+/rt:ad/rn:x/ad:1"},
      {{"", "j1", "evt", "dev", "zw", "1", "", ""}, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:/ad:"},
      {{"", "j1", "cmd", "discovery", "ignored", "1", "sv", "2"}, "pt:j1/mt:cmd/rt:discovery"},
      {{"", "j1", "cmd", "App", "x", "1", "", ""}, ""},
      {{"", "j1", "cmd", "", "x", "1", "", ""}, ""},
      {{"pfx", "j1", "cmd", "other", "x", "1", "", ""}, "pfx/"},
      {{"a/b", "j1", "evt", "cloud", "c", "d", "", ""}, "a/b/pt:j1/mt:evt/rt:cloud/rn:c/ad:d"},
  };
  for (auto c : cases) {
    EXPECT_EQ(c.addr.Serialize(), c.want);
  }

  // Serialize fills an empty PayloadType with "j1" in the object itself, which the check after it
  // observes. A default Address already holds "j1".
  Address addr{"", "", "cmd", "app", "x", "1", "", ""};
  EXPECT_EQ(addr.Serialize(), "pt:j1/mt:cmd/rt:app/rn:x/ad:1");
  EXPECT_EQ(addr.PayloadType, "j1");
  Address other;
  EXPECT_EQ(other.Serialize(), "");
  EXPECT_EQ(other.PayloadType, "j1");
}

TEST(Address, GlobalPrefix) {
  // A leading slash on the topic is dropped before joining. An empty or all-whitespace prefix
  // leaves the topic unchanged, any other prefix is kept verbatim, spaces included, and an empty
  // topic stays empty.
  EXPECT_EQ(AddGlobalPrefixToTopic("pfx", "pt:j1/mt:cmd"), "pfx/pt:j1/mt:cmd");
  EXPECT_EQ(AddGlobalPrefixToTopic("pfx", "/pt:j1/mt:cmd"), "pfx/pt:j1/mt:cmd");
  EXPECT_EQ(AddGlobalPrefixToTopic("", "/pt:j1"), "/pt:j1");
  EXPECT_EQ(AddGlobalPrefixToTopic(" \t", "pt:j1"), "pt:j1");
  EXPECT_EQ(AddGlobalPrefixToTopic(" p ", "pt:j1"), " p /pt:j1");
  EXPECT_EQ(AddGlobalPrefixToTopic("pfx", ""), "");

  using Split = std::pair<std::string, std::string>;
  // The split is made only at a "pt:" that starts a segment, so "xpt:" stays in the topic part.
  // Without such a segment both parts come back empty.
  EXPECT_EQ(DetachGlobalPrefixFromTopic("a/b/pt:j1/mt:cmd/rt:app"),
            (Split{"a/b", "pt:j1/mt:cmd/rt:app"}));
  EXPECT_EQ(DetachGlobalPrefixFromTopic("pt:j1/mt:cmd"), (Split{"", "pt:j1/mt:cmd"}));
  EXPECT_EQ(DetachGlobalPrefixFromTopic("a/xpt:j1/mt:cmd"), (Split{"a", "xpt:j1/mt:cmd"}));
  EXPECT_EQ(DetachGlobalPrefixFromTopic("/pt:j1"), (Split{"", "pt:j1"}));
  EXPECT_EQ(DetachGlobalPrefixFromTopic("a/b/c"), (Split{"", ""}));
  EXPECT_EQ(DetachGlobalPrefixFromTopic(""), (Split{"", ""}));
}

TEST(Address, RouteIncludesTopic) {
  struct Case {
    std::string route, topic;
    bool want;
  };
  // "#" matches zero or more trailing levels, including the parent topic itself. "+" matches
  // exactly one level, even an empty one. Matching is case-sensitive, and otherwise the number of
  // levels must agree.
  const Case cases[] = {
      {"pt:j1/mt:cmd/#", "pt:j1/mt:cmd", true},
      {"pt:j1/mt:cmd/#", "pt:j1/mt:cmd/rt:app", true},
      {"pt:j1/mt:cmd/#", "pt:j1/mt:cmd/rt:app/rn:x/ad:1", true},
      {"pt:j1/mt:cmd/#", "pt:j1/mt:evt/rt:app", false},
      {"pt:j1/+/rt:app", "pt:j1/mt:evt/rt:app", true},
      {"pt:j1/+/rt:app", "pt:j1/mt:evt/rt:app/rn:x", false},
      {"pt:j1/+/rt:app", "pt:j1/mt:evt", false},
      {"#", "anything/at/all", true},
      {"a/b", "a/b", true},
      {"a/b", "a/B", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"", "", true},
      {"+", "", true},
      {"a/+", "a/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.want) << c.route << " ~ " << c.topic;
  }
}

}  // namespace
}  // namespace vlbodvar::bus
