#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"

namespace vlbodvar::dpkg {

// One record of the package status file. Fields are named after the record's keys.
struct Package {
  std::string Package;  // "Package"
  std::string Status;
  std::string Priority;
  std::string Architecture;
  std::string MultiArch;  // "Multi-Arch"
  std::string Maintainer;
  std::string Version;
  std::string Section;
  std::int64_t InstalledSize = 0;  // "Installed-Size"; 0 when missing or not a number
  std::string Depends;
  std::string PreDepends;  // "Pre-Depends"
  std::string Description;
  std::string Source;
  std::string Homepage;
  // Not in the status file: the version the archive offers, filled in by the app inventory.
  std::string AvailableVersion;
};

bool operator==(const Package& a, const Package& b);

// Reads the package database's text formats. Both readers take lines ending in a line feed (a
// last line without one counts) until the stream ends, and never fail on malformed input.
class Parser {
 public:
  // Status-file records (key: value lines, continuation lines, blank-line separators), in order.
  std::vector<Package> Parse(std::istream& reader) const;
  // `apt list --upgradable` output: package name -> installable version.
  std::map<std::string, std::string> ParseAptList(std::istream& reader) const;
};

// Parses the status file at `path`; fails only when it cannot be read.
common::Result<std::vector<Package>> ReadPackagesFromFile(const std::string& path);

}  // namespace vlbodvar::dpkg
