#pragma once

// The package manifest of the cloud update registry: the maker's packages, the versions offered
// under each update strategy and the rules that limit them.

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/result.h"

namespace vlbodvar::internal::registry {

// "install", "uninstall", or anything else (only update when installed).
using Directive = std::string;
// A hub model identifier such as "1v0".
using Vessa = std::string;

inline constexpr const char* kDirectiveInstall = "install";
inline constexpr const char* kDirectiveUninstall = "uninstall";

// Versions offered per strategy; an empty text offers nothing.
struct Updates {
  std::string Critical;     // "critical"
  std::string Recommended;  // "recommended"
  std::string Latest;       // "latest"
  std::string LatestPath;   // "latest_path": signed package file; empty means the archive
  std::string Beta;         // "beta"
  std::string BetaPath;     // "beta_path"

  bool operator==(const Updates&) const = default;
};

// The version and signed package path offered under `strategy`; two empty texts, with a
// warning log, for an unknown strategy.
std::pair<std::string, std::string> GetUpdate(const Updates& updates, const std::string& strategy);

struct Package {
  std::string Name;                               // "name"
  registry::Updates Updates;                      // "updates"
  registry::Directive Directive;                  // "directive"
  std::vector<Vessa> DisallowedVessas;            // "disallowed_vessas"
  std::vector<std::string> DisallowedDowngrades;  // "disallowed_downgrades"
  bool Hidden = false;                            // "hidden"
  bool Unreleased = false;                        // "unreleased"

  bool operator==(const Package&) const = default;
};

// False when `vessa` is one of the package's disallowed hub models.
bool IsAllowed(const Package& package, const Vessa& vessa);

struct Manifest {
  std::vector<Package> Packages;  // "packages", in the cloud's order

  bool operator==(const Manifest&) const = default;
};

common::Json ToJson(const Updates& updates);
common::Json ToJson(const Package& package);
common::Json ToJson(const Manifest& manifest);
// Keys match without regard to case; unknown keys are ignored; a value of the wrong JSON type
// fails. A null manifest gives an empty one.
common::Error FromJson(const common::Json& json, Manifest& manifest);

// Reads a manifest from outside: decodes `text`, then drops (with a warning log naming it)
// every package whose name is not a Debian package name or that offers a version that is not
// a Debian version, so that such text never reaches a package tool.
common::Result<Manifest> ParseManifest(std::string_view text);

}  // namespace vlbodvar::internal::registry
