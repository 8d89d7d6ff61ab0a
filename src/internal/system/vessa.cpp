/*
 * Turns the model file's text into a short model identifier. The text is trimmed and lowercased,
 * one of three prefixes is removed, and the part up to the next hyphen is the name. Every failure,
 * from an unreadable file to an empty name, logs a warning and yields kDefaultVessa.
 */
#include "internal/system/vessa.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "log/logger.h"

namespace vlbodvar::internal::system {
namespace {

std::string TrimLower(std::string_view text) {
  std::string out(common::TrimSpace(text));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string VessaFromModel(std::string_view text) {
  const std::string model = TrimLower(text);
  std::string_view rest;
  bool matched = false;
  // "vessa-tmp-" must be tried before "vessa-", or "vessa-tmp-2v1" would give the name "tmp".
  for (std::string_view prefix : {"vessa-tmp-", "vessa-", "safe-"}) {
    if (std::string_view(model).substr(0, prefix.size()) == prefix) {
      rest = std::string_view(model).substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) {
    log::Warn(fmt::format("vessa: invalid model prefix '{}'", model));
    return kDefaultVessa;
  }
  // Example: " Vessa-2v1-x\n" becomes "vessa-2v1-x", then "2v1". With no hyphen, find gives npos
  // and substr keeps the whole rest.
  rest = rest.substr(0, rest.find('-'));
  if (rest.empty()) {
    log::Warn(fmt::format("vessa: empty vessa name '{}'", model));
    return kDefaultVessa;
  }
  // "v2" names the second model: it reads as "2v0".
  if (rest.front() == 'v' && rest.size() > 1) return std::string(rest.substr(1)) + "v0";
  return std::string(rest);
}

std::string ReadVessaVersion(const std::string& path) {
  auto content = common::ReadFile(path);
  if (!content) {
    log::Warn("vessa: unable to read model file", {{"error", content.error()}});
    return kDefaultVessa;
  }
  return VessaFromModel(*content);
}

}  // namespace vlbodvar::internal::system
