/*
 * Reaches the site service through a separate helper process and speaks the line protocol with it
 * over pipes. Dial starts the helper, sends one dial request and waits for one answer. On success
 * the running helper becomes a HelperSkadiConnection, which sends one site request per
 * FindSiteById and reads one answer line. Both use the shared clock and set a deadline of the
 * caller's timeout plus command::HelperAllowance(), so the helper's own limit normally runs out
 * and is reported first. A helper that answers late, sends an unreadable answer or breaks the pipe
 * is killed, and every later call on that connection fails.
 */
#include "internal/timezone/skadi_helper_client.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "command/deadlines.h"
#include "command/piped_child.h"
#include "internal/timezone/skadi_protocol.h"

namespace vlbodvar::internal::timezone {
namespace {

// A call the helper could not finish in time, as gRPC itself reports one.
constexpr const char* kCallTimedOut = "rpc error: code = DeadlineExceeded desc = Deadline Exceeded";

class HelperSkadiConnection final : public SkadiConnection {
 public:
  HelperSkadiConnection(std::unique_ptr<command::PipedChild> helper, TokenFunc token,
                        common::ClockPtr clock)
      : helper_(std::move(helper)), token_(std::move(token)), clock_(std::move(clock)) {}

  common::Result<SiteLookup> FindSiteById(const std::string& site_id,
                                          std::chrono::nanoseconds timeout) override {
    // The authorisation step: no token, no call.
    common::Result<std::string> token =
        token_ ? token_() : common::Result<std::string>(common::Error("no token source"));
    if (!token.ok()) {
      return common::Error::Wrap("failed to get authentication token", token.error());
    }
    // helper_ is null only after Fail. The token is asked for first, so a token failure is
    // reported even on a closed connection.
    if (!helper_) return common::Error("the connection to the site service is closed");
    const common::Clock::MonoTime deadline =
        clock_->Monotonic() + timeout + command::HelperAllowance();
    if (common::Error e =
            helper_->Send(EncodeFindSiteRequest(site_id, token.value(), timeout), deadline)) {
      return Fail(common::Error::Wrap("site service helper", e));
    }
    command::PipedChild::Line line = helper_->ReadLine(deadline);
    if (line.timed_out) return Fail(common::Error(kCallTimedOut));
    if (line.error) return Fail(common::Error::Wrap("site service helper", line.error));
    auto answer = DecodeSkadiAnswer(line.text);
    if (!answer.ok()) return Fail(common::Error::Wrap("site service helper", answer.error()));
    // An answer with ok false is a failed call, not a broken helper, so the helper keeps running
    // for later calls.
    if (!answer->ok) return common::Error(answer->error);
    return answer->site;
  }

 private:
  // The helper is in an unknown state: it is ended, and the connection with it.
  common::Error Fail(common::Error error) {
    // Needs a non-null helper_; every caller runs only after the check above.
    helper_->Kill();
    helper_.reset();
    return error;
  }

  std::unique_ptr<command::PipedChild> helper_;
  TokenFunc token_;
  common::ClockPtr clock_;
};

class HelperSkadiDialer final : public SkadiDialer {
 public:
  HelperSkadiDialer(DialOptions options, std::string helper_path, common::ClockPtr clock)
      : options_(std::move(options)),
        helper_path_(std::move(helper_path)),
        clock_(common::OrSystemClock(std::move(clock))) {}

  DialResult Dial(const std::string& target, std::chrono::nanoseconds timeout) override {
    DialResult result;
    const common::Clock::MonoTime deadline =
        clock_->Monotonic() + timeout + command::HelperAllowance();
    // kSkadiLineLimit bounds the answer lines read from the helper, the same limit the helper puts
    // on requests.
    auto helper = command::PipedChild::Start(helper_path_, {}, clock_, kSkadiLineLimit);
    if (!helper.ok()) {
      result.error = common::Error::Wrap("cannot start the site service helper", helper.error());
      return result;
    }
    std::unique_ptr<command::PipedChild> child = std::move(helper.value());
    if (common::Error e =
            child->Send(EncodeDialRequest(target, timeout, options_.roots_file), deadline)) {
      result.error = common::Error::Wrap("site service helper", e);
      child->Kill();
      return result;
    }
    command::PipedChild::Line line = child->ReadLine(deadline);
    if (line.timed_out) {
      child->Kill();
      result.timed_out = true;
      result.error = common::Error("context deadline exceeded");
      return result;
    }
    auto answer =
        line.error ? common::Result<SkadiAnswer>(line.error) : DecodeSkadiAnswer(line.text);
    if (!answer.ok()) {
      child->Kill();
      result.error = common::Error::Wrap("site service helper", answer.error());
      return result;
    }
    // The helper itself refused the dial and exits with status 1 after answering, so it is not
    // killed here; timed_out comes from its answer.
    if (!answer->ok) {
      result.error = common::Error(answer->error);
      result.timed_out = answer->timed_out;
      return result;
    }
    result.connection =
        std::make_unique<HelperSkadiConnection>(std::move(child), options_.token, clock_);
    return result;
  }

 private:
  DialOptions options_;
  std::string helper_path_;
  common::ClockPtr clock_;
};

}  // namespace

// Prefers a helper beside this executable, found through the /proc/self/exe link and used only if
// it is executable. Otherwise it returns the VLB_SKADI_HELPER_INSTALLED path without checking it.
std::string FindSkadiHelper() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path beside = self.parent_path() / kSkadiHelperName;
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return VLB_SKADI_HELPER_INSTALLED;
}

std::unique_ptr<SkadiDialer> NewHelperSkadiDialer(DialOptions options, std::string helper_path,
                                                  common::ClockPtr clock) {
  return std::make_unique<HelperSkadiDialer>(std::move(options), std::move(helper_path),
                                             std::move(clock));
}

}  // namespace vlbodvar::internal::timezone
