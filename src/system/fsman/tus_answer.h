#pragma once

// What the client reads from a tus server's answers: the header lines that matter, gathered as
// they arrive (an interim "100 Continue" head is forgotten when the final one starts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vlbodvar::system::fsman {

class TusAnswerHeaders {
 public:
  // One raw header line as received, with or without its line end; a status line ("HTTP/...")
  // starts a new head.
  void Feed(std::string_view line);

  // The "Location" value, white space trimmed; empty when absent.
  const std::string& Location() const { return location_; }
  // The "Upload-Offset" value; absent when the header was missing.
  const std::optional<std::string>& UploadOffset() const { return upload_offset_; }

 private:
  std::string location_;
  std::optional<std::string> upload_offset_;
};

// An "Upload-Offset" value: decimal digits only, fitting a signed 64-bit number.
common::Result<int64_t> ParseUploadOffset(std::string_view text);

// The upload's address: `location` resolved against `endpoint` (an absolute location stays as it
// is). It must be an HTTPS address, since the token goes with every request to it.
common::Result<std::string> ResolveLocation(const std::string& endpoint,
                                            const std::string& location);

}  // namespace vlbodvar::system::fsman
