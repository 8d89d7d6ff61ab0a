/*
 * Checks several behaviours, one small scenario per test: error wrapping and joining, the JSON
 * writer and lenient parser helpers, and the bounded queue when full and when closed.
 */
#include <gtest/gtest.h>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/json.h"

namespace vlbodvar::common {
namespace {

TEST(Error, WrapsJoinsAndFindsCauses) {
  const Error sentinel("not found");
  // Wrapf formats the context, appends ": " and the cause's message, and keeps the cause so Is can
  // find it.
  const Error wrapped = Wrapf(sentinel, "storage: cannot load {}", "x.json");
  EXPECT_EQ(wrapped.Message(), "storage: cannot load x.json: not found");
  EXPECT_EQ(wrapped.Cause(), sentinel);
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error("not found")));  // identity, not text

  // Join skips empty errors and separates the rest with newlines, and it still finds causes inside
  // them. Joining only empty errors gives an error that tests false.
  const Error joined = Error::Join({Error("a"), Error(), wrapped});
  EXPECT_EQ(joined.Message(), "a\nstorage: cannot load x.json: not found");
  EXPECT_TRUE(joined.Is(sentinel));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  EXPECT_EQ(Error::Wrap("context", Error()).Message(), "context");
}

TEST(Json, WritesWithHtmlEscapesAndKeepsOrder) {
  Json object = Json::object();
  object["z"] = "<a & b>";
  object["a"] = "\xE2\x80\xA8";
  // The invalid byte is replaced rather than failing the write. Keys stay in insertion order, not
  // sorted.
  object["bad"] = std::string("x\xFFy");
  EXPECT_EQ(WriteJson(object),
            "{\"z\":\"\\u003ca \\u0026 b\\u003e\",\"a\":\"\\u2028\",\"bad\":\"x\xEF\xBF\xBDy\"}");
  EXPECT_EQ(WriteJsonIndented(Json::parse(R"({"a":{"b":[1,2]},"c":{}})")),
            "{\n\t\"a\": {\n\t\t\"b\": [\n\t\t\t1,\n\t\t\t2\n\t\t]\n\t},\n\t\"c\": {}\n}");
}

TEST(Json, ParsesWithoutThrowingAndFindsKeysInAnyCase) {
  EXPECT_FALSE(ParseJson("{\"a\":").ok());
  EXPECT_FALSE(ParseJson("").ok());
  auto parsed = ParseJson(R"({"Log_Level":"info","LOG_LEVEL":"trace","other":1})");
  ASSERT_TRUE(parsed.ok());
  const Json* found = FindKey(*parsed, "log_level");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, "trace");  // the last match wins, as when decoding key by key
  EXPECT_EQ(FindKey(*parsed, "missing"), nullptr);
  // A value that is not an object has no keys, so the lookup gives null.
  EXPECT_EQ(FindKey(Json(3), "a"), nullptr);
}

TEST(BoundedQueue, TimesOutWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> queue(1);
  EXPECT_TRUE(queue.TryPut(1));
  // With capacity one and one item queued, a timed Put gives up after its timeout. After Close,
  // Take still hands out the queued item before reporting nothing left.
  EXPECT_FALSE(queue.Put(2, std::chrono::milliseconds(10)));
  queue.Close();
  EXPECT_FALSE(queue.TryPut(3));
  EXPECT_EQ(queue.Take(), 1);
  EXPECT_EQ(queue.Take(), std::nullopt);
}

}  // namespace
}  // namespace vlbodvar::common
