// The site service helper's answer lines on arbitrary bytes, as the daemon reads them from the
// helper's output (and the request lines, as the helper reads them): decoding never crashes, a
// failure always carries its text, and a decoded site record survives being written and read
// again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/timezone/skadi_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vlbodvar::internal::timezone;
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  auto request = DecodeSkadiRequest(line);
  if (request.ok() && (request->timeout.count() <= 0 ||
                       (request->op == SkadiRequest::Op::kDial && request->target.empty()))) {
    std::abort();
  }

  auto answer = DecodeSkadiAnswer(line);
  if (!answer.ok()) return 0;
  if (!answer->ok && answer->error.empty()) std::abort();
  if (!answer->ok) return 0;
  if (answer->site.dump.empty()) std::abort();
  auto again = DecodeSkadiAnswer(EncodeFindSiteAnswer(answer->site));
  if (!again.ok() || !again->ok || again->site.has_site != answer->site.has_site ||
      again->site.has_address != answer->site.has_address ||
      again->site.timezone != answer->site.timezone || again->site.dump != answer->site.dump) {
    std::abort();
  }
  return 0;
}
