/*
 * Tests the client that runs the site service helper as a child process and speaks its line
 * protocol. A shell script stands in for the helper: it records its pid, its arguments and each
 * request line in the temp dir, and replies from an answers file. Each test writes the answers,
 * then builds a dialer. Dial starts the helper and sends the dial request, and each FindSiteById
 * sends one find_site line. The tests check that the token travels only on the helper's input and
 * that malformed, oversized or missing answers end the helper. They also check that a FakeClock
 * passing the deadline plus an allowance kills a hung helper.
 */
#include "internal/timezone/skadi_helper_client.h"
#include "internal/timezone/hub_token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::timezone {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

using test::kToken;

// A stand-in for vlbodvar-skadi: it records its arguments and every request, and answers each
// request with the next line of its answers file, where HANG stops answering (and ignores its
// input from then on), DEAF answers ready and then ignores its input, FLOOD writes one endless
// line and EXIT ends it.
constexpr char kFakeHelper[] = R"(#!/bin/sh
dir=$(dirname "$0")
echo $$ >"$dir/pid"
printf '%s' "$*" >"$dir/args"
exec 3<"$dir/answers"
while IFS= read -r request; do
  printf '%s\n' "$request" >>"$dir/requests"
  IFS= read -r answer <&3 || exit 0
  case "$answer" in
    HANG) exec sleep 600 <&- ;;
    DEAF) printf '%s\n' '{"ok":true}'; exec sleep 600 <&- ;;
    FLOOD) head -c 100000 /dev/zero | tr '\0' x ;;
    EXIT) exit 3 ;;
    *) printf '%s\n' "$answer" ;;
  esac
done
)";

// The answer the client reads as a successful dial.
constexpr char kReady[] = R"({"ok":true})";

class SkadiHelperClientTest : public ::testing::Test {
 protected:
  // A fake helper whose answers are the given lines.
  std::string Helper(const std::vector<std::string>& answers) {
    std::string text;
    // One answer per line; the script reads one per request and exits cleanly once the answers run
    // out.
    for (const auto& answer : answers) text += answer + "\n";
    dir_.Write("answers", text);
    dir_.Write("fake-skadi", kFakeHelper);
    // The script must be executable for the client to start it.
    chmod((dir_ / "fake-skadi").c_str(), 0755);
    return dir_ / "fake-skadi";
  }

  std::unique_ptr<SkadiDialer> Dialer(const std::string& helper) {
    DialOptions options;
    options.roots_file = "/etc/roots.pem";
    // The token is fetched at each call, so a test can set token_error_ after the dialer is built.
    options.token = [this]() -> common::Result<std::string> {
      if (token_error_) return token_error_;
      return std::string(kToken);
    };
    // The shared clock_ drives the client's deadlines, so Advance decides when a hung helper is
    // killed.
    return NewHelperSkadiDialer(std::move(options), helper, clock_);
  }

  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::string text = dir_.Read("requests");
    // Only lines ending in '\n' count, so a request still being written is left out until its
    // newline lands.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // True once the fake helper has read `count` requests (in real time, bounded).
  bool WaitForRequests(size_t count) const {
    // Up to 1000 polls of 5 ms, about 5 s of real time, independent of the fake clock.
    for (int i = 0; i < 1000; ++i) {
      if (Requests().size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The helper has ended and been reaped.
  bool HelperGone() const {
    const pid_t pid = std::stoi(dir_.Read("pid"));
    // Signal 0 only probes for the process; ESRCH appears only once the child is reaped, since an
    // unreaped zombie still exists.
    return kill(pid, 0) != 0 && errno == ESRCH;
  }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  common::Error token_error_;
};

TEST_F(SkadiHelperClientTest, DialsAndLooksUpTheSiteWithTheTokenOnlyOnTheHelpersInput) {
  const std::string helper = Helper(
      {kReady,
       R"({"ok":true,"site":{"has_site":true,"has_address":true,"timezone":"Europe/Oslo","dump":"{name: \"Home\"}"}})",
       R"({"ok":true})"});
  // Answers go in request order: ready for the dial, a full site for s-oslo, and a bare ok for
  // s-none.
  DialResult dial = Dialer(helper)->Dial("skadi.example.test:443", 5s);
  ASSERT_FALSE(dial.error) << dial.error.Message();
  ASSERT_TRUE(dial.connection);

  auto site = dial.connection->FindSiteById("s-oslo", 4s);
  ASSERT_TRUE(site.ok()) << site.error().Message();
  EXPECT_TRUE(site->has_site);
  EXPECT_TRUE(site->has_address);
  EXPECT_EQ(site->timezone, "Europe/Oslo");
  EXPECT_EQ(site->dump, "{name: \"Home\"}");
  // An answer without a record reads as gRPC's empty one.
  site = dial.connection->FindSiteById("s-none", 4s);
  ASSERT_TRUE(site.ok()) << site.error().Message();
  EXPECT_FALSE(site->has_site);
  EXPECT_EQ(site->dump, "<nil>");

  // Dropping the connection ends and reaps the helper before the checks below.
  dial.connection.reset();
  EXPECT_TRUE(HelperGone());
  // No arguments at all: target, roots file and token reach the helper only as request lines.
  EXPECT_EQ(dir_.Read("args"), "");
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], R"({"op":"dial","target":"skadi.example.test:443","timeout_ms":5000,)"
                         R"("roots_file":"/etc/roots.pem"})");
  EXPECT_EQ(requests[1], std::string(R"({"op":"find_site","site_id":"s-oslo","token":")") + kToken +
                             R"(","timeout_ms":4000})");
}

TEST_F(SkadiHelperClientTest, NoTokenNoRequest) {
  token_error_ = common::Error("request timed out");
  // The dial succeeds; only the later call needs the token.
  DialResult dial = Dialer(Helper({kReady, kReady}))->Dial("127.0.0.1:1", 5s);
  ASSERT_FALSE(dial.error) << dial.error.Message();
  auto site = dial.connection->FindSiteById("s-oslo", 5s);
  ASSERT_FALSE(site.ok());
  EXPECT_EQ(site.error().Message(), "failed to get authentication token: request timed out");
  // The failed token stops the call before it writes anything, so only the dial request was sent.
  EXPECT_EQ(Requests().size(), 1u);
}

// The helper's own failures come through word for word: the check logs them.
TEST_F(SkadiHelperClientTest, HelperFailuresKeepTheirText) {
  // The helper's error text and timed_out flag are passed through unchanged.
  DialResult dial =
      Dialer(Helper({R"({"ok":false,"error":"context deadline exceeded","timed_out":true})"}))
          ->Dial("127.0.0.1:1", 5s);
  EXPECT_EQ(dial.error.Message(), "context deadline exceeded");
  EXPECT_TRUE(dial.timed_out);
  EXPECT_FALSE(dial.connection);

  dial = Dialer(Helper({R"({"ok":false,"error":"connection to 127.0.0.1:1 failed"})"}))
             ->Dial("127.0.0.1:1", 5s);
  EXPECT_EQ(dial.error.Message(), "connection to 127.0.0.1:1 failed");
  EXPECT_FALSE(dial.timed_out);

  dial =
      Dialer(Helper({kReady, R"({"ok":false,"error":"rpc error: code = NotFound desc = no site"})",
                     kReady}))
          ->Dial("127.0.0.1:1", 5s);
  ASSERT_FALSE(dial.error) << dial.error.Message();
  auto site = dial.connection->FindSiteById("s-none", 5s);
  ASSERT_FALSE(site.ok());
  EXPECT_EQ(site.error().Message(), "rpc error: code = NotFound desc = no site");
  // The connection stays usable after a failed call.
  EXPECT_TRUE(dial.connection->FindSiteById("s-oslo", 5s).ok());
}

// A helper that answers nonsense, too much or nothing at all is ended, and the dial or the
// call fails.
TEST_F(SkadiHelperClientTest, BrokenHelpersAreEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool at_dial;
    const char* error;
  };
  // "garbage at dial" is checked by prefix since the parse detail follows; FLOOD writes 100000
  // bytes with no newline, past the 65536-byte line limit.
  const std::vector<Case> cases = {
      {"garbage at dial", {"hello"}, true, "site service helper: malformed answer: "},
      {"not an object", {"[1]"}, true, "site service helper: malformed answer: not an object"},
      {"failure without text",
       {R"({"ok":false})"},
       true,
       "site service helper: malformed answer: a failure without its text"},
      {"no verdict",
       {R"({"error":"x"})"},
       true,
       "site service helper: malformed answer: no \"ok\""},
      {"endless line",
       {"FLOOD"},
       true,
       "site service helper: the helper wrote a line longer than 65536 bytes"},
      {"exit at dial", {"EXIT"}, true, "site service helper: the helper closed its output"},
      {"wrong type",
       {kReady, R"({"ok":true,"site":{"timezone":7}})"},
       false,
       "site service helper: malformed answer: json: cannot unmarshal number into field "
       "site.timezone of type string"},
      {"exit at call",
       {kReady, "EXIT"},
       false,
       "site service helper: the helper closed its output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no recorded requests.
    std::remove((dir_ / "requests").c_str());
    DialResult dial = Dialer(Helper(c.answers))->Dial("127.0.0.1:1", 5s);
    if (c.at_dial) {
      // rfind(prefix, 0) == 0 is a starts-with test.
      EXPECT_EQ(dial.error.Message().rfind(c.error, 0), 0u) << dial.error.Message();
      EXPECT_FALSE(dial.timed_out);
      EXPECT_FALSE(dial.connection);
    } else {
      ASSERT_FALSE(dial.error) << dial.error.Message();
      auto site = dial.connection->FindSiteById("s-oslo", 5s);
      ASSERT_FALSE(site.ok());
      EXPECT_EQ(site.error().Message(), c.error);
      // The helper went with the failure; the connection is closed for good.
      EXPECT_TRUE(HelperGone());
      site = dial.connection->FindSiteById("s-oslo", 5s);
      ASSERT_FALSE(site.ok());
      EXPECT_EQ(site.error().Message(), "the connection to the site service is closed");
    }
    EXPECT_TRUE(HelperGone());
  }
}

// A hung helper is killed once the timeout and the allowance have passed on the clock.
TEST_F(SkadiHelperClientTest, HungHelperIsKilledAtItsDeadline) {
  auto dialer = Dialer(Helper({"HANG"}));
  // Dial blocks until the fake clock passes its deadline, so it runs on another thread.
  auto dialing = std::async(std::launch::async, [&] { return dialer->Dial("127.0.0.1:1", 5s); });
  ASSERT_TRUE(WaitForRequests(1));
  // At 5 s the dial timeout is reached but not the allowance, so Dial is still blocked 300 ms
  // later; the extra 1 s releases it.
  clock_->Advance(5s);
  EXPECT_EQ(dialing.wait_for(300ms), std::future_status::timeout);
  clock_->Advance(1s);
  ASSERT_EQ(dialing.wait_for(10s), std::future_status::ready);
  DialResult dial = dialing.get();
  EXPECT_TRUE(dial.timed_out);
  EXPECT_EQ(dial.error.Message(), "context deadline exceeded");
  EXPECT_TRUE(HelperGone());

  std::remove((dir_ / "requests").c_str());
  dial = Dialer(Helper({kReady, "HANG"}))->Dial("127.0.0.1:1", 5s);
  ASSERT_FALSE(dial.error) << dial.error.Message();
  auto calling =
      std::async(std::launch::async, [&] { return dial.connection->FindSiteById("s-oslo", 2s); });
  ASSERT_TRUE(WaitForRequests(2));
  // The call's 2 s timeout plus the 1 s allowance add up to exactly these 3 s; the failure reads
  // like a gRPC deadline error.
  clock_->Advance(3s);
  ASSERT_EQ(calling.wait_for(10s), std::future_status::ready);
  auto site = calling.get();
  ASSERT_FALSE(site.ok());
  EXPECT_EQ(site.error().Message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_TRUE(HelperGone());
}

// Closing the connection gives the helper its allowance to end by itself, then kills it.
TEST_F(SkadiHelperClientTest, ClosingTheConnectionEndsAStubbornHelper) {
  DialResult dial = Dialer(Helper({"DEAF"}))->Dial("127.0.0.1:1", 5s);
  ASSERT_FALSE(dial.error) << dial.error.Message();
  // The reset blocks while the DEAF helper ignores its closed input, until the 1 s allowance
  // passes on the clock.
  auto closing = std::async(std::launch::async, [&] { dial.connection.reset(); });
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout);
  clock_->Advance(1s);
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(HelperGone());
}

TEST_F(SkadiHelperClientTest, MissingHelperFailsTheDial) {
  DialResult dial = Dialer(dir_ / "no-such-helper")->Dial("127.0.0.1:1", 5s);
  // The start failure names the helper path and the system's error text.
  EXPECT_EQ(dial.error.Message(), "cannot start the site service helper: fork/exec " +
                                      (dir_ / "no-such-helper") + ": No such file or directory");
  EXPECT_FALSE(dial.timed_out);
}

}  // namespace
}  // namespace vlbodvar::internal::timezone
