/*
 * Builds and reads the one-line JSON messages of the helper protocol: the daemon encodes dial and
 * find_site requests and decodes answers, while the helper decodes requests and encodes answers,
 * so each Encode has its matching Decode on the other side. Both decoders go through ParseObject,
 * which caps the line length and demands a JSON object before any field is read. Timeouts travel
 * as whole milliseconds and are range-checked on arrival, so a decoded request always carries a
 * limit between one millisecond and ten minutes.
 */
#include "internal/timezone/skadi_protocol.h"

#include <cstdint>

#include "common/json.h"
#include "common/json_record.h"

namespace vlbodvar::internal::timezone {
namespace {

// Limits beyond any the daemon gives: a call is never left without one.
constexpr int64_t kLongestTimeoutMs = 10 * 60 * 1000;

// Rounds up, so a positive timeout under one millisecond becomes 1 ms rather than 0, which the
// decoder would refuse; 1500 µs becomes 2 ms.
int64_t Milliseconds(std::chrono::nanoseconds timeout) {
  return std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
}

common::Result<common::Json> ParseObject(std::string_view line, std::string_view what) {
  // The length is checked before parsing, so an oversized line is refused without building its
  // JSON value.
  if (line.size() > kSkadiLineLimit) {
    return common::Errorf("{} longer than {} bytes", what, kSkadiLineLimit);
  }
  auto value = common::ParseJson(line);
  if (!value.ok()) return common::Error::Wrap(fmt::format("malformed {}", what), value.error());
  if (!value->is_object()) return common::Errorf("malformed {}: not an object", what);
  return std::move(value.value());
}

}  // namespace

std::string EncodeDialRequest(const std::string& target, std::chrono::nanoseconds timeout,
                              const std::string& roots_file) {
  common::Json request;
  request["op"] = "dial";
  request["target"] = target;
  request["timeout_ms"] = Milliseconds(timeout);
  request["roots_file"] = roots_file;
  return common::WriteJson(request);
}

std::string EncodeFindSiteRequest(const std::string& site_id, const std::string& token,
                                  std::chrono::nanoseconds timeout) {
  common::Json request;
  request["op"] = "find_site";
  request["site_id"] = site_id;
  request["token"] = token;
  request["timeout_ms"] = Milliseconds(timeout);
  return common::WriteJson(request);
}

common::Result<SkadiRequest> DecodeSkadiRequest(std::string_view line) {
  auto value = ParseObject(line, "request");
  if (!value.ok()) return value.error();
  std::string op;
  int64_t timeout_ms = 0;
  SkadiRequest request;
  // Every field is read whatever the op, so a dial request may carry a token and a find_site
  // request a target; the op decides which of them are used.
  common::RecordReader reader(*value, "request");
  reader.Text("op", op);
  reader.Text("target", request.target);
  reader.Text("roots_file", request.roots_file);
  reader.Text("site_id", request.site_id);
  reader.Text("token", request.token);
  reader.Int64("timeout_ms", timeout_ms);
  if (common::Error e = reader.Finish()) return e;
  if (op == "dial") {
    request.op = SkadiRequest::Op::kDial;
    if (request.target.empty()) return common::Error("dial request without a target");
  } else if (op == "find_site") {
    request.op = SkadiRequest::Op::kFindSite;
  } else {
    return common::Errorf("unknown request \"{}\"", op);
  }
  // Zero, negative values and anything above ten minutes are refused; the 5 s limit of a Fix
  // arrives as 5000 and passes.
  if (timeout_ms <= 0 || timeout_ms > kLongestTimeoutMs) {
    return common::Errorf("request timeout out of range: {} ms", timeout_ms);
  }
  request.timeout = std::chrono::milliseconds(timeout_ms);
  return request;
}

std::string EncodeDialAnswer(const DialResult& result) {
  common::Json answer;
  // A success carries only "ok"; the error text and the timed_out flag are written just for a
  // failure.
  answer["ok"] = !result.error;
  if (result.error) {
    answer["error"] = result.error.Message();
    answer["timed_out"] = result.timed_out;
  }
  return common::WriteJson(answer);
}

std::string EncodeFindSiteAnswer(const common::Result<SiteLookup>& result) {
  common::Json answer;
  answer["ok"] = result.ok();
  if (!result.ok()) {
    answer["error"] = result.error().Message();
    return common::WriteJson(answer);
  }
  common::Json site;
  site["has_site"] = result->has_site;
  site["has_address"] = result->has_address;
  site["timezone"] = result->timezone;
  site["dump"] = result->dump;
  answer["site"] = std::move(site);
  return common::WriteJson(answer);
}

common::Result<SkadiAnswer> DecodeSkadiAnswer(std::string_view line) {
  auto value = ParseObject(line, "answer");
  if (!value.ok()) return value.error();
  // Only "ok" is demanded here: a dial success from EncodeDialAnswer carries no other key.
  if (common::FindKey(*value, "ok") == nullptr) {
    return common::Error("malformed answer: no \"ok\"");
  }
  SkadiAnswer answer;
  common::RecordReader reader(*value, "answer");
  reader.Bool("ok", answer.ok);
  reader.Text("error", answer.error);
  reader.Bool("timed_out", answer.timed_out);
  reader.Record("site", "site", [&answer](common::RecordReader& site) {
    site.Bool("has_site", answer.site.has_site);
    site.Bool("has_address", answer.site.has_address);
    site.Text("timezone", answer.site.timezone);
    site.Text("dump", answer.site.dump);
  });
  if (common::Error e = reader.Finish()) return common::Error::Wrap("malformed answer", e);
  // A failure with empty text is refused, so the caller always has something to report.
  if (!answer.ok && answer.error.empty()) {
    return common::Error("malformed answer: a failure without its text");
  }
  // An empty dump on success becomes "<nil>", including for a dial answer, which has no site at
  // all.
  if (answer.ok && answer.site.dump.empty()) answer.site.dump = "<nil>";
  return answer;
}

}  // namespace vlbodvar::internal::timezone
