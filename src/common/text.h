#pragma once

#include <string>
#include <string_view>

namespace vlbodvar::common {

// `text` without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view text);

// `text` with every white-space character removed, wherever it stands.
std::string RemoveSpace(std::string_view text);

}  // namespace vlbodvar::common
