// What the upload client reads from a tus server's answer: the header lines (split at line
// feeds and fed one by one), the Upload-Offset value and the upload's address resolved against
// the endpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/fsman/tus_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vlbodvar::system::fsman;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TusAnswerHeaders headers;
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = input.find('\n', start);
    headers.Feed(input.substr(start, end == std::string_view::npos ? end : end - start + 1));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (headers.UploadOffset()) {
    auto offset = ParseUploadOffset(*headers.UploadOffset());
    if (offset.ok() && *offset < 0) std::abort();
  }
  (void)ParseUploadOffset(input);
  auto resolved = ResolveLocation("https://logs.example.test/files", headers.Location());
  if (resolved.ok() && resolved->rfind("https://", 0) != 0) std::abort();
  return 0;
}
