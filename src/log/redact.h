#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlbodvar::log {

// The text with the value of every JSON member whose key is one of `keys` (compared without
// regard to ASCII case, as the decoder compares them) replaced by "***": a string value keeps its
// quotes, any other value is replaced whole. It scans the text rather than parsing it, so a file
// that is not valid JSON, or is cut short inside a secret, is redacted all the same.
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& keys);

}  // namespace vlbodvar::log
