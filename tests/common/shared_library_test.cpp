/*
 * Checks SharedLibrary opening and symbol lookup against the system zlib, plus LazyLibrary's
 * load-on-first-use sharing. A factory builds a table that owns the opened library, and leases
 * keep that table alive. Dropping the last lease destroys it, so the next Acquire loads again. The
 * fixture counts factory calls and live tables to observe this.
 */
#include "common/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vlbodvar::common {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

constexpr const char* kZlib = "libz.so.1";

TEST(SharedLibrary, AMissingLibraryOrSymbolIsAnErrorNamingIt) {
  auto missing = SharedLibrary::Open("libvlb-no-such-library.so.7");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("libvlb-no-such-library.so.7"));

  auto zlib = SharedLibrary::Open(kZlib);
  ASSERT_TRUE(zlib.ok()) << zlib.error().Message();
  auto symbol = zlib->Find("vlb_no_such_symbol");
  ASSERT_FALSE(symbol.ok());
  EXPECT_THAT(symbol.error().Message(), AllOf(HasSubstr("vlb_no_such_symbol"), HasSubstr(kZlib)));

  const char* (*version)() = nullptr;
  // Resolve returns an Error that is empty, and so false, on success. It stores the symbol's
  // address in the pointer passed by reference.
  ASSERT_FALSE(zlib->Resolve("zlibVersion", version)) << "zlib has zlibVersion";
  ASSERT_NE(version, nullptr);
  EXPECT_STRNE(version(), "");
}

// A table that counts how many copies of it exist.
struct ZlibApi {
  // Holding the SharedLibrary as a member ties the library's lifetime to the table's. The shared
  // counter tracks how many tables exist.
  ZlibApi(SharedLibrary opened, int& count) : library(std::move(opened)), alive(count) { ++alive; }
  ~ZlibApi() { --alive; }
  SharedLibrary library;
  int& alive;
  const char* (*version)() = nullptr;
};

class LazyLibraryTest : public ::testing::Test {
 protected:
  // Acquire runs this factory when nothing is loaded. It counts each call and fails on demand
  // through fail_, before opening anything.
  LazyLibrary<ZlibApi> lazy_{[this]() -> Result<std::unique_ptr<ZlibApi>> {
    ++loads_;
    if (fail_) return Error("cannot load the library for this test");
    auto opened = SharedLibrary::Open(kZlib);
    if (!opened) return opened.error();
    auto api = std::make_unique<ZlibApi>(std::move(*opened), alive_);
    if (auto err = api->library.Resolve("zlibVersion", api->version)) return err;
    return api;
  }};
  int loads_ = 0;
  int alive_ = 0;
  bool fail_ = false;
};

TEST_F(LazyLibraryTest, LoadsOnFirstUseSharesItAndUnloadsWithTheLastLease) {
  EXPECT_EQ(loads_, 0) << "nothing is loaded before it is needed";
  auto first = lazy_.Acquire();
  auto second = lazy_.Acquire();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(first->get(), second->get());

  // Assigning an Error to the Result destroys the lease it held, which is how a lease is released
  // here.
  first = Error("released");
  EXPECT_EQ(alive_, 1) << "one lease still holds it";
  second = Error("released");
  EXPECT_EQ(alive_, 0) << "the last lease unloads it";

  auto again = lazy_.Acquire();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(loads_, 2);
  EXPECT_STRNE((*again)->version(), "");
}

TEST_F(LazyLibraryTest, AFailedLoadIsTheErrorAndTheNextUseTriesAgain) {
  fail_ = true;
  auto failed = lazy_.Acquire();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("cannot load the library"));
  fail_ = false;
  auto loaded = lazy_.Acquire();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // The failed load is not kept, so the second Acquire calls the factory again. That gives two
  // loads and one live table.
  EXPECT_EQ(loads_, 2);
  EXPECT_EQ(alive_, 1);
}

// Users on several threads taking and dropping leases: each gets a working table, and when all
// are done nothing stays loaded.
TEST_F(LazyLibraryTest, LeasesTakenAndDroppedOnSeveralThreadsLeaveNothingLoaded) {
  std::vector<std::thread> users;
  std::vector<int> failures(4, 0);
  for (int& failed : failures) {
    users.emplace_back([this, &failed] {
      for (int i = 0; i < 200; ++i) {
        auto lease = lazy_.Acquire();
        if (!lease.ok() || (*lease)->version()[0] == '\0') ++failed;
      }
    });
  }
  for (std::thread& user : users) user.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(alive_, 0);
  // At least one load is required, not exactly one, because all leases may be dropped between uses
  // and force a reload.
  EXPECT_GE(loads_, 1);
}

}  // namespace
}  // namespace vlbodvar::common
