#pragma once

// Which hub hardware model the program runs on ("1v0", "2v1", ...).

#include <string>
#include <string_view>

namespace vlbodvar::internal::system {

inline constexpr const char* kModelFile = "/usr/local/share/veltro/casabox.model";
inline constexpr const char* kDefaultVessa = "1v0";

// The model identifier from the model file's text, or "1v0" with a warning log when the text
// has no known prefix or no name.
std::string VessaFromModel(std::string_view text);

// The model identifier from the model file at `path`; "1v0" with a warning log when it cannot
// be read.
std::string ReadVessaVersion(const std::string& path = kModelFile);

}  // namespace vlbodvar::internal::system
