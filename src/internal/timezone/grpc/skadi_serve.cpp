/*
 * Reads the helper's requests line by line and answers each with one JSON line. The first request
 * that is misplaced or unreadable turns into a refusal and an exit status. The loop keeps the one
 * connection the dial opened and a token string. The dialer's token function reads that string by
 * reference, so each site call sees its own request's token only while the call runs.
 */
#include "internal/timezone/grpc/skadi_serve.h"

#include <string>

#include "common/json.h"
#include "internal/timezone/skadi_protocol.h"

namespace vlbodvar::internal::timezone {
namespace {

enum class LineRead { kLine, kEnd, kTooLong };

LineRead ReadLine(std::istream& in, std::string& line) {
  line.clear();
  for (;;) {
    const int c = in.get();
    // Input that ends without a newline still yields its last line; only an end with nothing read
    // is kEnd.
    if (c == std::char_traits<char>::eof()) return line.empty() ? LineRead::kEnd : LineRead::kLine;
    if (c == '\n') return LineRead::kLine;
    // The size is checked before appending, so a line of exactly kSkadiLineLimit characters passes
    // and one more character is refused.
    if (line.size() == kSkadiLineLimit) return LineRead::kTooLong;
    line.push_back(static_cast<char>(c));
  }
}

void Answer(std::ostream& out, const std::string& line) {
  out << line << '\n';
  // Flushed after every answer, because the daemon side waits for each answer line before it sends
  // again.
  out.flush();
}

int Refuse(std::ostream& out, const std::string& why) {
  common::Json answer;
  answer["ok"] = false;
  answer["error"] = why;
  Answer(out, common::WriteJson(answer));
  return 2;
}

}  // namespace

int ServeSkadiRequests(std::istream& in, std::ostream& out, const DialerFactory& make_dialer) {
  // The token of the call under way; the connection asks for it while it sends the call.
  std::string token;
  std::unique_ptr<SkadiConnection> connection;
  std::string line;
  for (;;) {
    const LineRead read = ReadLine(in, line);
    if (read == LineRead::kEnd) return 0;
    if (read == LineRead::kTooLong) return Refuse(out, "request too long");
    auto request = DecodeSkadiRequest(line);
    if (!request.ok()) return Refuse(out, request.error().Message());

    if (request->op == SkadiRequest::Op::kDial) {
      if (connection) return Refuse(out, "already connected");
      DialOptions options;
      if (!request->roots_file.empty()) options.roots_file = request->roots_file;
      // The lambda holds token by reference, which is safe only because the connection that keeps
      // it is local to this function.
      options.token = [&token]() -> common::Result<std::string> { return token; };
      DialResult dial = make_dialer(std::move(options))->Dial(request->target, request->timeout);
      Answer(out, EncodeDialAnswer(dial));
      // A failed dial is still answered before the helper exits with status 1.
      if (dial.error) return 1;
      connection = std::move(dial.connection);
      continue;
    }
    if (!connection) return Refuse(out, "not connected");
    token = std::move(request->token);
    const common::Result<SiteLookup> site =
        connection->FindSiteById(request->site_id, request->timeout);
    // Cleared right after the call, so no token stays in memory between requests.
    token.clear();
    Answer(out, EncodeFindSiteAnswer(site));
  }
}

}  // namespace vlbodvar::internal::timezone
