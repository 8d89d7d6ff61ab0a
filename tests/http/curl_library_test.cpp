#include "http/curl_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "http/url.h"

namespace vlbodvar::http {
namespace {

bool CurlIsMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/libcurl.so") != std::string::npos;
}

// No lease outlives a test, so libcurl is not mapped at its start whatever ran before; it is
// mapped while used, gone once released, and works again when acquired anew.
TEST(CurlLibrary, IsMappedOnlyWhileALeaseIsHeldAndLoadsAgainAfterwards) {
  EXPECT_FALSE(CurlIsMapped());
  {
    auto lease = AcquireCurl();
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    EXPECT_TRUE(CurlIsMapped());
    EXPECT_TRUE(IsHttpsAddress(**lease, "https://example.test/a"));
  }
  EXPECT_FALSE(CurlIsMapped());

  auto again = AcquireCurl();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(IsHttpsAddress(**again, "https://example.test/a"));
  EXPECT_FALSE(IsHttpsAddress(**again, "http://example.test/a"));
}

}  // namespace
}  // namespace vlbodvar::http
