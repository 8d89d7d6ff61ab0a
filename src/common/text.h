#pragma once

#include <string>
#include <string_view>

namespace vlbodvar::common {

// `text` without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view text);

// Whether `part` occurs anywhere in `text`.
inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// `text` with every white-space character removed, wherever it stands.
std::string RemoveSpace(std::string_view text);

}  // namespace vlbodvar::common
