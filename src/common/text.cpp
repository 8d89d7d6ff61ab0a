/*
 * Trims or strips the six ASCII white-space characters listed in kSpace; every other character,
 * non-ASCII bytes included, is kept.
 */
#include "common/text.h"

namespace vlbodvar::common {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  // Input that is empty or all white space gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string RemoveSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpace.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

}  // namespace vlbodvar::common
