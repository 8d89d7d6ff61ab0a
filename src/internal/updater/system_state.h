#pragma once

// Works out what the hub must change to follow the manifest under an update strategy, and
// which versions a version report shows. Pure functions over their inputs.

#include <map>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/registry/manifest.h"
#include "internal/system/system.h"
#include "internal/updater/records.h"

namespace vlbodvar::internal::updater {

using InstalledPackages = std::map<std::string, system::InstalledPackage>;

// The package the manifest entry offers under `strategy`: the first of the included strategies,
// widest first, that offers a version. None when no included strategy offers one.
std::optional<Package> GetPackage(const registry::Package& entry,
                                  const config::AutoUpdateStrategy& strategy);

// The updates and uninstalls for the manifest against the installed packages. An installed
// package is due when the offered version is greater than the installed one or, with
// `any_difference`, when it is not equal to it. Packages that disallow `vessa` are left out.
SystemState CalculateSystemState(const registry::Manifest& manifest,
                                 const InstalledPackages& installed,
                                 const config::AutoUpdateStrategy& strategy,
                                 const registry::Vessa& vessa, bool any_difference);

// The version report's rows, sorted by name: the installed packages of the fixed list or of the
// maker, then the updates that are not installed.
AppVersionsReport BuildVersionReport(const registry::Manifest& manifest,
                                     const InstalledPackages& installed, const SystemState& state);

}  // namespace vlbodvar::internal::updater
