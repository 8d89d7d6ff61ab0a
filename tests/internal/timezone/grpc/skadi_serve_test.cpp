/*
 * Tests ServeSkadiRequests, the helper's request loop: newline-delimited JSON requests go in on a
 * stream, and the output is split into one answer line per request. A scripted dialer and
 * connection stand in for gRPC. They record each dial and call as a string in a shared Script and
 * return its canned site or dial error. The loop takes exactly one dial before any find_site. The
 * cases show exit status 0 at normal end or after a failed call, 1 after a failed dial, and 2 for
 * requests out of place or malformed.
 */
#include "internal/timezone/grpc/skadi_serve.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/timezone/skadi_protocol.h"

namespace vlbodvar::internal::timezone {
namespace {

using namespace std::chrono_literals;

// What the helper's gRPC side saw, and what it answers.
struct Script {
  std::vector<std::string> dials;  // target, timeout in ms and roots file of each dial
  std::vector<std::string> calls;  // site id, token and timeout in ms of each call
  common::Error dial_error;        // set: the dial fails so
  bool dial_timed_out = false;
  // By default the lookup finds a site with an address, and its dump string is echoed back
  // unchanged.
  common::Result<SiteLookup> site = SiteLookup{true, true, "Europe/Oslo", "{name: \"Home\"}"};
};

class ScriptedConnection final : public SkadiConnection {
 public:
  ScriptedConnection(Script& script, TokenFunc token) : script_(script), token_(std::move(token)) {}
  common::Result<SiteLookup> FindSiteById(const std::string& site_id,
                                          std::chrono::nanoseconds timeout) override {
    // The token comes from the function in DialOptions at each call, so the recorded token shows
    // which request's token the loop installed; timeout / 1ms gives whole milliseconds, e.g. 4s →
    // "4000".
    script_.calls.push_back(site_id + " " + token_().value() + " " + std::to_string(timeout / 1ms));
    return script_.site;
  }

 private:
  Script& script_;
  TokenFunc token_;
};

class ScriptedDialer final : public SkadiDialer {
 public:
  ScriptedDialer(Script& script, DialOptions options)
      : script_(script), options_(std::move(options)) {}
  DialResult Dial(const std::string& target, std::chrono::nanoseconds timeout) override {
    script_.dials.push_back(target + " " + std::to_string(timeout / 1ms) + " " +
                            options_.roots_file);
    if (script_.dial_error) {
      DialResult failed;
      failed.error = script_.dial_error;
      failed.timed_out = script_.dial_timed_out;
      return failed;
    }
    DialResult result;
    // The connection shares the script and takes the dialer's token function, which ties each
    // call's token to the options the loop built.
    result.connection = std::make_unique<ScriptedConnection>(script_, options_.token);
    return result;
  }

 private:
  Script& script_;
  DialOptions options_;
};

struct Served {
  int status;
  std::vector<std::string> answers;
};

Served Serve(Script& script, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  // The factory receives the DialOptions built from the dial request, such as its roots file, so
  // the dialer is created per dial.
  const int status = ServeSkadiRequests(in, out, [&script](DialOptions options) {
    return std::make_unique<ScriptedDialer>(script, std::move(options));
  });
  Served served{status, {}};
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) served.answers.push_back(line);
  return served;
}

// The 5 s timeout is recorded as "skadi:443 5000 /etc/roots.pem".
const std::string kDial = EncodeDialRequest("skadi:443", 5s, "/etc/roots.pem") + "\n";

TEST(SkadiServe, DialsOnceThenAnswersEachCallWithItsOwnToken) {
  Script script;
  const Served served = Serve(script, kDial + EncodeFindSiteRequest("s-1", "tok-a", 4s) + "\n" +
                                          EncodeFindSiteRequest("s-2", "tok-b", 3s) + "\n");
  EXPECT_EQ(served.status, 0);
  EXPECT_EQ(script.dials, std::vector<std::string>{"skadi:443 5000 /etc/roots.pem"});
  EXPECT_EQ(script.calls, (std::vector<std::string>{"s-1 tok-a 4000", "s-2 tok-b 3000"}));
  // Three requests give three answers: the dial's bare ok, then one site answer per call.
  ASSERT_EQ(served.answers.size(), 3u);
  EXPECT_EQ(served.answers[0], R"({"ok":true})");
  auto site = DecodeSkadiAnswer(served.answers[1]);
  ASSERT_TRUE(site.ok()) << site.error().Message();
  EXPECT_TRUE(site->ok);
  EXPECT_EQ(site->site.timezone, "Europe/Oslo");
  EXPECT_EQ(site->site.dump, "{name: \"Home\"}");
}

TEST(SkadiServe, FailuresAndRequestsOutOfPlace) {
  struct Case {
    const char* name;
    std::string input;
    common::Error dial_error;
    bool dial_timed_out;
    common::Error call_failure;
    int status;
    std::vector<std::string> answers;
  };
  const common::Error timed_out("context deadline exceeded");
  // "no timeout" omits timeout_ms, which reads as 0 ms and is rejected; "endless request" passes
  // kSkadiLineLimit with no newline; empty input ends at status 0 with no answers.
  const std::vector<Case> cases = {
      {"dial timed out",
       kDial,
       timed_out,
       true,
       {},
       1,
       {R"({"ok":false,"error":"context deadline exceeded","timed_out":true})"}},
      {"call failed",
       kDial + EncodeFindSiteRequest("s-1", "t", 1s) + "\n",
       {},
       false,
       common::Error("rpc error: code = NotFound desc = no site"),
       0,
       {R"({"ok":true})", R"({"ok":false,"error":"rpc error: code = NotFound desc = no site"})"}},
      {"call before dial",
       EncodeFindSiteRequest("s-1", "t", 1s) + "\n",
       {},
       false,
       {},
       2,
       {R"({"ok":false,"error":"not connected"})"}},
      {"second dial",
       kDial + kDial,
       {},
       false,
       {},
       2,
       {R"({"ok":true})", R"({"ok":false,"error":"already connected"})"}},
      {"no timeout",
       "{\"op\":\"dial\",\"target\":\"skadi:443\"}\n",
       {},
       false,
       {},
       2,
       {R"({"ok":false,"error":"request timeout out of range: 0 ms"})"}},
      {"unknown request",
       "{\"op\":\"shell\",\"timeout_ms\":5}\n",
       {},
       false,
       {},
       2,
       {R"({"ok":false,"error":"unknown request \"shell\""})"}},
      {"endless request",
       std::string(kSkadiLineLimit + 10, 'x'),
       {},
       false,
       {},
       2,
       {R"({"ok":false,"error":"request too long"})"}},
      {"nothing", "", {}, false, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.dial_error = c.dial_error;
    script.dial_timed_out = c.dial_timed_out;
    // Assigning an Error to the Result makes every lookup fail with that error.
    if (c.call_failure) script.site = c.call_failure;
    const Served served = Serve(script, c.input);
    EXPECT_EQ(served.status, c.status);
    EXPECT_EQ(served.answers, c.answers);
  }
}

}  // namespace
}  // namespace vlbodvar::internal::timezone
