#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vlbodvar::utils::version {

// A Debian package version: [epoch:]upstream[-revision].
struct Version {
  std::uint64_t epoch = 0;
  std::string upstream;
  std::string revision;  // empty when the text has none
};

// Parses a version text, surrounding white space ignored. Fails on the first rule broken, with
// the package manager's own wording.
common::Result<Version> Parse(std::string_view text);

// Orders two versions as dpkg does: negative when `a` is older, 0 when equal, positive when
// newer. Only the sign means anything.
int Compare(const Version& a, const Version& b);

// True only when both texts parse and `a` is newer than `b`.
bool IsGreater(std::string_view a, std::string_view b);
// True only when both texts parse and compare equal.
bool IsEqual(std::string_view a, std::string_view b);

}  // namespace vlbodvar::utils::version
