/*
 * A tus 1.0.0 upload client on libcurl. New checks the endpoint, token and chunk size once. Create
 * sends an empty POST that announces the size and the base64 file name, and returns the resolved
 * Location. Transfer then sends the file in PATCH chunks, each starting at the offset the server
 * last confirmed. Every request goes through Perform, which adds the protocol and bearer headers,
 * refuses redirects, and gathers the status, a capped body and the parsed headers into an Answer
 * through OnBody and OnHeader; OnRead streams each chunk from the file with pread.
 */
#include "system/fsman/tus_client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "http/curl_library.h"
#include "http/request.h"
#include "http/url.h"
#include "system/fsman/tus_answer.h"

namespace vlbodvar::system::fsman {
namespace {

// An error page is kept for the log up to this size.
constexpr size_t kMaxBody = 64 * 1024;

using http::CurlApi;
using http::CurlEasyFree;

struct ListFree {
  const CurlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};

// What one request gives back.
struct Answer {
  long status = 0;
  std::string body;
  TusAnswerHeaders headers;
};

// The bytes of one chunk, read from the file as libcurl asks for them.
struct ChunkSource {
  int fd = -1;
  int64_t offset = 0;
  int64_t left = 0;
  int error = 0;
};

// Keeps at most kMaxBody bytes but reports every byte as taken, since returning less would make
// curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const size_t bytes = size * count;
  const size_t room = kMaxBody - std::min(kMaxBody, answer->body.size());
  answer->body.append(data, std::min(room, bytes));
  return bytes;
}

// curl calls this once for each header line, status lines included, which is the input Feed
// expects.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  static_cast<Answer*>(user)->headers.Feed(std::string_view(data, size * count));
  return size * count;
}

// pread at the tracked offset leaves the descriptor's own position alone. Each call returns at
// most `left` bytes, and returns 0 once the chunk is done, which curl takes as the end of the
// body.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<ChunkSource*>(user);
  const size_t want = static_cast<size_t>(std::min<int64_t>(source->left, size * count));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got = pread(source->fd, buffer, want, source->offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A file that shrank or cannot be read: the request is aborted, not padded.
      source->error = got < 0 ? errno : EIO;
      return CURL_READFUNC_ABORT;
    }
    source->offset += got;
    source->left -= got;
    return static_cast<size_t>(got);
  }
}

// Refuses control characters, CR and LF included, which would end the Authorization header line or
// start a new one.
bool FitsInHeader(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

// Standard padded base64: each 3 bytes become 4 characters, and a tail of 1 or 2 bytes becomes 2
// or 3 characters plus padding, so "ab" gives "YWI=".
std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Because every check runs before construction, each TusClient has an HTTPS endpoint, a non-empty
// token that fits a header, and a positive chunk size. It keeps the curl lease taken here.
common::Result<TusClient> TusClient::New(std::string endpoint, std::string token,
                                         TusClientOptions options) {
  auto curl = http::AcquireCurl();
  if (!curl) return common::Wrapf(curl.error(), "upload");
  if (!http::IsHttpsAddress(**curl, endpoint)) {
    return common::Errorf("upload endpoint \"{}\" is not an HTTPS address", endpoint);
  }
  if (token.empty()) return common::Error("no token for the upload endpoint");
  if (!FitsInHeader(token)) return common::Error("the token holds characters a header cannot");
  if (options.chunk_size <= 0) return common::Error("chunk size must be positive");
  return TusClient(std::move(*curl), std::move(endpoint), std::move(token), std::move(options));
}

namespace {

// Runs one request. `setup` adds what differs between creation and transfer.
template <typename Setup>
common::Result<Answer> Perform(const CurlApi& api, const std::string& url, const std::string& token,
                               const TusClientOptions& options, const std::stop_token& stop,
                               std::vector<std::string> headers, Setup setup) {
  std::unique_ptr<CURL, CurlEasyFree> curl(api.easy_init(), CurlEasyFree{&api});
  if (!curl) return common::Error("request: unable to create a transfer");
  // The protocol and bearer headers go ahead of the caller's headers.
  headers.insert(headers.begin(), {"Tus-Resumable: 1.0.0", "Authorization: Bearer " + token});
  std::unique_ptr<curl_slist, ListFree> list(nullptr, ListFree{&api});
  for (const std::string& header : headers) {
    // slist_append returns the grown list or null. The guard gives up the old head only after a
    // successful append, so a failure still frees the list built so far.
    curl_slist* grown = api.slist_append(list.get(), header.c_str());
    if (grown == nullptr) return common::Error("request: out of memory");
    list.release();
    list.reset(grown);
  }
  Answer answer;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  bool set = http::SetUpRequest(api, c, url, options, stop, detail);
  // Redirects are not followed, so a redirect comes back as its own status and the token is not
  // sent on to the new address.
  set &= api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_WRITEDATA, &answer) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_HEADERDATA, &answer) == CURLE_OK;
  // Every option is tried and the results are combined; any failure refuses the request before
  // anything is sent.
  set &= setup(c);
  if (!set) return common::Error("request: unable to set up the transfer");

  const CURLcode code = api.easy_perform(c);
  // An abort counts as a stop only when the stop was requested. An abort from OnRead falls through
  // to the general error, and Transfer reports its read error first.
  if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
    return common::Error("upload stopped");
  }
  if (code != CURLE_OK) {
    // curl fills the detail buffer on failure; its text is preferred over the generic text for the
    // code.
    const std::string text = detail[0] != '\0' ? detail : api.easy_strerror(code);
    return common::Errorf("request: {}", text);
  }
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

common::Result<std::string> TusClient::Create(int64_t size, const std::string& filename,
                                              std::string* body) const {
  // No body is sent. Upload-Length announces the size, the empty Content-Type and Expect headers
  // remove curl's defaults, and an empty stop token means creation cannot be stopped.
  auto answer =
      Perform(*curl_, endpoint_, token_, options_, std::stop_token(),
              {"Upload-Length: " + std::to_string(size),
               "Upload-Metadata: filename " + Base64(filename), "Content-Type:", "Expect:"},
              [this](CURL* c) {
                const CurlApi& api = *curl_;
                bool set = api.easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK;
                set &= api.easy_setopt(c, CURLOPT_POSTFIELDS, "") == CURLE_OK;
                set &= api.easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK;
                return set;
              });
  if (!answer) return answer.error();
  switch (answer->status) {
    case 201:
      // 201 is the only success; its Location becomes the address for Transfer.
      return ResolveLocation(endpoint_, answer->headers.Location());
    case 412:
      return common::Error("protocol version mismatch");
    case 413:
      return common::Error("upload body is too large");
    default:
      // Only an unexpected status hands the capped body back to the caller.
      if (body != nullptr) *body = answer->body;
      return common::Errorf("unexpected status code: {}", answer->status);
  }
}

common::Error TusClient::Transfer(const std::string& location, int fd, int64_t size,
                                  std::stop_token stop, std::string* body) const {
  // Always starts at 0. With a chunk_size of 4 MiB and a size of 10 MiB, chunks start at 0, 4 and
  // 8 MiB, unless the server confirms less; the next chunk then starts at what it confirmed.
  int64_t offset = 0;
  while (offset < size) {
    ChunkSource source{fd, offset, std::min(options_.chunk_size, size - offset), 0};
    const auto length = static_cast<curl_off_t>(source.left);
    auto answer = Perform(*curl_, location, token_, options_, stop,
                          {"Upload-Offset: " + std::to_string(offset),
                           "Content-Type: application/offset+octet-stream", "Expect:"},
                          [&](CURL* c) {
                            const CurlApi& api = *curl_;
                            bool set = api.easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK;
                            set &= api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH") == CURLE_OK;
                            set &= api.easy_setopt(c, CURLOPT_INFILESIZE_LARGE, length) == CURLE_OK;
                            set &= api.easy_setopt(c, CURLOPT_READFUNCTION, &OnRead) == CURLE_OK;
                            set &= api.easy_setopt(c, CURLOPT_READDATA, &source) == CURLE_OK;
                            return set;
                          });
    // Checked before the request result, since an abort in OnRead also fails the request, with a
    // less telling curl message.
    if (source.error != 0)
      return common::Errorf("read the upload file: {}", strerror(source.error));
    if (!answer) return answer.error();
    if (answer->status == 409) return common::Error("upload offset mismatch");
    if (answer->status == 413) return common::Error("upload body is too large");
    if (answer->status != 204) {
      if (body != nullptr) *body = answer->body;
      return common::Errorf("unexpected status code: {}", answer->status);
    }
    if (!answer->headers.UploadOffset())
      return common::Error("missing Upload-Offset in the answer");
    auto confirmed = ParseUploadOffset(*answer->headers.UploadOffset());
    if (!confirmed) return confirmed.error();
    // The confirmed offset must move forward and stay within the size; a server that repeated the
    // same offset would otherwise keep the loop going forever.
    if (*confirmed <= offset || *confirmed > size) {
      return common::Errorf("unexpected Upload-Offset {} after sending from {}", *confirmed,
                            offset);
    }
    offset = *confirmed;
  }
  return {};
}

}  // namespace vlbodvar::system::fsman
