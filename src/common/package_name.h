#pragma once

// A Debian package (app) name checked at the boundary. Names from messages and manifests become
// a PackageName before anything else sees them, so no tool ever gets raw bus text as a name:
// nothing that reads as an option, a path, a glob or a systemd unit gets through.

#include <string>
#include <string_view>

#include "common/result.h"

namespace vlbodvar::common {

class PackageName {
 public:
  // Accepts the Debian package-name grammar: lowercase letters, digits, '+', '-' and '.', at
  // least two characters, the first a letter or digit; and refuses a name that ends in a systemd
  // unit suffix (".service", ".socket", ...). The error says which rule failed.
  static Result<PackageName> Parse(std::string_view text);

  const std::string& str() const { return name_; }
  operator const std::string&() const { return name_; }  // NOLINT(google-explicit-constructor)

  bool operator==(const PackageName& other) const = default;
  auto operator<=>(const PackageName& other) const = default;

 private:
  explicit PackageName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The name a systemd unit name stands for: "ssh.service" and "ssh@1.service" stand for "ssh";
// a name without a unit suffix stands for itself (up to an "@").
std::string_view UnitBaseName(std::string_view name);

// The name shown in an error: printable ASCII kept, anything else as \xNN, at most 64 bytes.
std::string QuoteName(std::string_view text);

}  // namespace vlbodvar::common
