/*
 * Downloads an HTTPS address into a temporary file, refusing bodies over a byte limit, through the
 * libcurl that AcquireCurl loads on demand. Fetch leases libcurl, sets up one easy handle and
 * hands a Transfer to libcurl's header and body callbacks. On the first body byte, or at the end
 * for a bodiless answer, Transfer reads the status and acts only on 200: it refuses a stated
 * length over the limit, opens the target through the caller's OpenTarget and copies. Finish maps
 * libcurl's code and that state onto one FetchOutcome end, removing the partial file on failure;
 * DownloadFile turns each end into a path or an error.
 */
#include "http/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <tuple>

#include "common/files.h"
#include "http/curl_library.h"
#include "http/url.h"
#include "log/logger.h"

namespace vlbodvar::http {
namespace {

// Passed to CURLOPT_MAXREDIRS, so it must stay a long: CurlSetopt accepts no other integer type.
constexpr long kMaxRedirects = 10;
// An error page is shown in the failure text; a server that sends more is cut off there.
constexpr size_t kMaxErrorBody = 64 * 1024;
// Applied with fchmod after mkstemps, which creates the file readable by its owner only.
constexpr mode_t kFileMode = 0664;
// The longest reason phrase kept from a status line.
constexpr size_t kMaxReason = 128;

// Creates the temporary file: the pattern's last "*" becomes a random part.
common::Result<std::pair<int, std::string>> CreateTempFile(const std::string& dir,
                                                           const std::string& pattern) {
  // The pattern must name a file directly inside `dir`, never a path below or outside it.
  if (pattern.find('/') != std::string::npos) {
    return common::Error("pattern contains path separator");
  }
  std::string prefix = pattern;
  std::string suffix;
  // For "fw-*.bin" the prefix is "fw-" and the suffix ".bin", so the path is dir/fw-XXXXXX.bin and
  // mkstemps is told the suffix is 4 bytes long; without a star the whole pattern is the prefix.
  if (const auto star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string path = dir + "/" + prefix + "XXXXXX" + suffix;
  const int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return common::OsError("open", path, errno);
  return std::make_pair(fd, path);
}

// The reason phrase of a status line, where the answer has none (HTTP/2).
std::string_view StandardReason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// One transfer's state, filled by libcurl's header and body callbacks.
class Transfer {
 public:
  // `open` is held by reference, so the OpenTarget must outlive the Transfer; Fetch's caller owns
  // it.
  Transfer(const CurlApi& api, CURL* curl, std::string url, int64_t limit, const OpenTarget& open)
      : api_(api), curl_(curl), url_(std::move(url)), limit_(limit), open_(open) {}
  // Finish and Discard set fd_ to -1 once they have closed it, so it is never closed twice.
  ~Transfer() {
    if (fd_ >= 0) close(fd_);
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->Body(data, size * count);
  }
  // Always takes the whole line, so a header never ends the transfer.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->Header(std::string_view(data, size * count));
    return size * count;
  }

  // The outcome once libcurl returned `code`, with its error text `detail`.
  FetchOutcome Finish(CURLcode code, const std::string& detail) {
    using End = FetchOutcome::End;
    // An empty body, or a response that broke off before its body: its head still counts.
    if (!started_ && (code == CURLE_OK || HeadReceived())) Start();
    // Example: a 204, or a 200 with an empty body, never calls Body, so Start runs here; a 3xx
    // that libcurl did not follow fails HeadReceived and ends as kNoAnswer.
    FetchOutcome outcome;
    outcome.status = status_;
    outcome.stated_length = stated_;
    // Example: an HTTP/2 404 carries no reason phrase, so the text becomes "404 Not Found".
    if (status_ != 0) {
      outcome.status_text = std::to_string(status_);
      std::string reason = reason_.empty() ? std::string(StandardReason(status_)) : reason_;
      if (!reason.empty()) outcome.status_text += " " + reason;
    }
    if (!started_) {
      outcome.end = End::kNoAnswer;
      outcome.error = common::Error(detail);
      return outcome;
    }
    if (refusal_) {
      // stated_ exceeds the limit only when Start refused for length; any other refusal came from
      // opening the file.
      outcome.end = stated_ > limit_ ? End::kStatedTooLong : End::kOpenFailed;
      outcome.error = refusal_;
      return outcome;
    }
    if (status_ != 200) {
      outcome.end = End::kStatus;
      outcome.error_body = error_body_;
      // When the error page hit its cap, Body ended the transfer on purpose and libcurl's write
      // error says nothing about the server.
      if (code != CURLE_OK && !error_body_full_) outcome.error = common::Error(detail);
      return outcome;
    }
    outcome.path = path_;
    common::Error copy_error = write_error_;
    // A write error comes first, then the body being over the limit, then libcurl's own failure.
    if (!copy_error && !over_limit_ && code != CURLE_OK) copy_error = common::Error(detail);
    if (!copy_error && !over_limit_) {
      const int fd = fd_;
      fd_ = -1;
      // A failed close may have lost data, so it counts as a copy failure and the file is removed.
      if (close(fd) == 0) {
        outcome.end = End::kDone;
        return outcome;
      }
      copy_error = common::OsError("close", path_, errno);
    }
    Discard();
    outcome.end = over_limit_ ? End::kTooLong : End::kCopyFailed;
    outcome.error = copy_error;
    return outcome;
  }

 private:
  // Called with the first body bytes (or after an empty body): the response's head is known.
  void Start() {
    started_ = true;
    // Read once at the first body byte; later bytes rely on it and the outcome reports it.
    api_.easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
    if (status_ != 200) return;
    curl_off_t stated = -1;
    // libcurl leaves -1 when the length is unknown, which never counts as over the limit.
    api_.easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated);
    stated_ = static_cast<int64_t>(stated);
    if (stated_ > limit_) {
      refusal_ = common::Errorf("content length {} is exceeding the limit {}", stated_, limit_);
      return;
    }
    auto file = open_();
    if (!file) {
      refusal_ = file.error();
      return;
    }
    std::tie(fd_, path_) = *file;
  }

  // Keeps the reason phrase of the latest status line (a redirect's is replaced by the next).
  void Header(std::string_view line) {
    // Only status lines matter; each one, after a redirect or a 100 Continue, clears the previous
    // reason.
    if (line.substr(0, 5) != "HTTP/") return;
    reason_.clear();
    const size_t code = line.find(' ');
    if (code == std::string_view::npos) return;
    const size_t reason = line.find(' ', code + 1);
    if (reason == std::string_view::npos) return;
    // Example: "HTTP/1.1 404 Not Found\r\n" finds spaces at 8 and 12, keeps "Not Found\r\n" and
    // trims it to "Not Found"; with no second space the reason stays empty and StandardReason
    // fills in.
    std::string_view text = line.substr(reason + 1, kMaxReason);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    for (const char c : text) {
      // A server's text goes into logs: printable ASCII only.
      reason_ += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
  }

  // A final answer arrived (not a redirect, which libcurl follows or refuses).
  bool HeadReceived() const {
    long status = 0;
    api_.easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // 1xx and 3xx are not final answers here; 0 means nothing arrived.
    return status >= 200 && (status < 300 || status >= 400);
  }

  // Returning less than `size` ends the transfer.
  size_t Body(const char* data, size_t size) {
    if (!started_) Start();
    if (refusal_) return 0;
    if (status_ != 200) {
      // An error page is kept up to kMaxErrorBody bytes; returning 0 past that makes libcurl end
      // with a write error, which Finish recognises through error_body_full_.
      const size_t room = kMaxErrorBody - error_body_.size();
      error_body_.append(data, std::min(room, size));
      if (size <= room) return size;
      error_body_full_ = true;
      return 0;
    }
    // At most limit + 1 bytes: one byte past the limit is enough to know the body is too long.
    const auto room = static_cast<uint64_t>(limit_ + 1 - copied_);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, size));
    if (auto err = common::WriteAll(fd_, path_, std::string_view(data, take))) {
      write_error_ = err;
      return 0;
    }
    copied_ += static_cast<int64_t>(take);
    if (copied_ > limit_) {
      over_limit_ = true;
      return 0;
    }
    return size;
  }

  // A file that is already gone is not worth a warning.
  void Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      log::Warn(fmt::format("downloadFile: unable to remove temp file '{}' from url '{}': {}",
                            path_, url_, common::OsError("remove", path_, errno).Message()));
    }
  }

  const CurlApi& api_;
  CURL* const curl_;
  const std::string url_;
  const int64_t limit_;
  const OpenTarget& open_;

  bool started_ = false;
  long status_ = 0;
  std::string reason_;
  int64_t stated_ = -1;
  common::Error refusal_;
  std::string error_body_;
  bool error_body_full_ = false;
  int fd_ = -1;
  std::string path_;
  int64_t copied_ = 0;
  bool over_limit_ = false;
  common::Error write_error_;
};

}  // namespace

FetchOutcome Fetch(const std::string& url, int64_t limit, const DownloadOptions& options,
                   const OpenTarget& open) {
  FetchOutcome failed;
  failed.end = FetchOutcome::End::kNotSent;
  // A stop already requested ends the fetch before libcurl is even loaded.
  if (options.stop.stop_requested()) {
    failed.error = common::Error(kDownloadStopped);
    return failed;
  }
  auto lease = AcquireCurl();
  if (!lease) {
    failed.error = common::Wrapf(lease.error(), "request");
    return failed;
  }
  const CurlApi& api = **lease;
  // Declared after the lease, so the handle is cleaned up while libcurl is still loaded; the
  // Transfer, declared later, closes its file first.
  std::unique_ptr<CURL, CurlEasyFree> curl(api.easy_init(), CurlEasyFree{&api});
  if (!curl) {
    failed.error = common::Error("request: unable to create a transfer");
    return failed;
  }

  Transfer transfer(api, curl.get(), url, limit, open);
  // SetUpRequest receives this buffer; a non-empty text in it is preferred over
  // curl_easy_strerror's generic one.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  bool set = SetUpRequest(api, c, url, options, options.stop, detail);
  // Only HTTPS redirects are followed, so a redirect cannot lead to another scheme.
  set &= api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (!set) {
    failed.error = common::Error("request: unable to set up the transfer");
    return failed;
  }

  const CURLcode code = api.easy_perform(c);
  // An abort by callback is reported as the stop text rather than libcurl's wording.
  const std::string text = code == CURLE_ABORTED_BY_CALLBACK ? std::string(kDownloadStopped)
                           : detail[0] != '\0'               ? std::string(detail)
                                                             : api.easy_strerror(code);
  return transfer.Finish(code, text);
}

common::Result<std::string> DownloadFile(const std::string& url, const std::string& pattern,
                                         int64_t limit, const DownloadOptions& options) {
  using End = FetchOutcome::End;
  // Held across the check and the transfer, so libcurl is loaded once for both.
  auto lease = AcquireCurl();
  if (!lease) return common::Wrapf(lease.error(), "request");
  // The same lease stays held for the check and for Fetch, which acquires its own while this one
  // keeps libcurl loaded.
  if (!IsHttpsAddress(**lease, url)) {
    return common::Errorf("request: not an HTTPS address: \"{}\"", url);
  }
  // An empty temp_dir falls back to the system temporary directory.
  const std::string dir =
      options.temp_dir.empty() ? std::filesystem::temp_directory_path().string() : options.temp_dir;
  // Fetch calls this only for a 200 within the limit, so error answers never create a file.
  const OpenTarget open = [&]() -> common::Result<std::pair<int, std::string>> {
    auto file = CreateTempFile(dir, pattern);
    if (!file) return file.error();
    // Failing to widen the permissions is only warned about; the download goes on.
    if (fchmod(file->first, kFileMode) != 0) {
      log::Warn(fmt::format("downloadFile: failed to update file '{}' permissions", file->second),
                {{"error", common::OsError("chmod", file->second, errno)}});
    }
    return file;
  };
  FetchOutcome outcome = Fetch(url, limit, options, open);
  switch (outcome.end) {
    case End::kDone:
      return outcome.path;
    case End::kNotSent:
      return outcome.error;
    case End::kNoAnswer:
      return common::Wrapf(outcome.error, "do");
    case End::kStatedTooLong:
      return outcome.error;
    case End::kOpenFailed:
      return common::Wrapf(outcome.error, "unable to create file");
    case End::kStatus:
      // The server's error page is shown unless reading it failed, in which case libcurl's error
      // is.
      return common::Errorf("received invalid response code '{}': {}", outcome.status,
                            outcome.error
                                ? "unable to read response body: " + outcome.error.Message()
                                : outcome.error_body);
    case End::kTooLong:
    case End::kCopyFailed:
      break;
  }
  // The partial file has already been removed by Discard; the path is named only in the message.
  return common::Error::Join(
      {outcome.error,
       common::Errorf("failed to copy downloaded file '{}' from url '{}'", outcome.path, url)});
}

}  // namespace vlbodvar::http
