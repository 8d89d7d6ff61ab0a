/*
 * Decides what an update run changes and what a version report shows. CalculateSystemState walks
 * the manifest in order. It puts installed packages marked for removal into Uninstall, and puts
 * into Update the first version any included strategy offers, when that version is due.
 * BuildVersionReport then joins the installed packages with that plan into rows sorted by name.
 */
#include "internal/updater/system_state.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "log/logger.h"
#include "utils/version/version.h"

namespace vlbodvar::internal::updater {
namespace {

// Packages that version reports always show when installed, maker's or not.
constexpr std::array<std::string_view, 16> kReportedPackages = {
    "portvane",  "mosquitto",  "zipgateway", "morvex",
    "sky-relay", "calm-heron", "tolvan",     "zentui",
    "tolvzent",  "bdxflow",    "loudmoth",   "vltunnel",
    "vlbodvar",  "influxdb",   "hemnor",     "oracle-java8-jre-compact1"};

bool AlwaysReported(std::string_view name) {
  return std::find(kReportedPackages.begin(), kReportedPackages.end(), name) !=
         kReportedPackages.end();
}

std::optional<Package> FirstOffered(const registry::Package& entry,
                                    const std::vector<config::AutoUpdateStrategy>& strategies) {
  // Strategies are tried in the order IncludedStrategies returns them, and the first with a
  // non-empty version wins; if none offers one, the result is nullopt.
  for (const auto& strategy : strategies) {
    auto [version, path] = registry::GetUpdate(entry.Updates, strategy);
    if (!version.empty()) {
      return Package{entry.Name, std::move(version), std::move(path), entry.Hidden};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Package> GetPackage(const registry::Package& entry,
                                  const config::AutoUpdateStrategy& strategy) {
  return FirstOffered(entry, config::IncludedStrategies(strategy));
}

SystemState CalculateSystemState(const registry::Manifest& manifest,
                                 const InstalledPackages& installed,
                                 const config::AutoUpdateStrategy& strategy,
                                 const registry::Vessa& vessa, bool any_difference) {
  const auto strategies = config::IncludedStrategies(strategy);
  const bool critical = strategy == config::kStrategyCritical;
  const bool trace = log::Enabled(log::Level::kTrace);
  SystemState state;
  for (const registry::Package& entry : manifest.Packages) {
    if (!registry::IsAllowed(entry, vessa)) continue;
    const auto found = installed.find(entry.Name);
    const bool is_installed = found != installed.end();
    // Removal needs only the directive and the package being installed; no offered version is
    // required.
    if (is_installed && entry.Directive == registry::kDirectiveUninstall) {
      state.Uninstall.push_back(entry.Name);
      continue;
    }
    std::optional<Package> chosen = FirstOffered(entry, strategies);
    if (!chosen) continue;
    if (is_installed) {
      const std::string& current = found->second.Version;
      if (trace) {
        log::Trace(fmt::format("updater: system state '{}': installed: {}, available: {}",
                               entry.Name, current, chosen->Version));
      }
      // With any_difference, any other version is due, a downgrade too; otherwise only a newer one
      // is. Installed 2.0 with 1.9 offered is due only in the first case.
      const bool due = any_difference ? !utils::version::IsEqual(chosen->Version, current)
                                      : utils::version::IsGreater(chosen->Version, current);
      if (!due) continue;
      if (critical) {
        // A critical fix is installed as the recommended version, from the archive; an empty
        // recommended version takes the archive's candidate.
        chosen->Version = entry.Updates.Recommended;
        chosen->Path.clear();
      }
      state.Update.push_back(std::move(*chosen));
    } else if (entry.Directive == registry::kDirectiveInstall) {
      state.Update.push_back(std::move(*chosen));
    }
  }
  return state;
}

AppVersionsReport BuildVersionReport(const registry::Manifest& manifest,
                                     const InstalledPackages& installed, const SystemState& state) {
  // The first update of each name, and the names the manifest shows (hidden flag false).
  std::unordered_map<std::string_view, const Package*> updates;
  updates.reserve(state.Update.size());
  // try_emplace keeps the first update of each name; the views point into state, which outlives
  // the map within this call.
  for (const Package& update : state.Update) updates.try_emplace(update.Name, &update);
  std::unordered_set<std::string_view> shown;
  shown.reserve(manifest.Packages.size());
  for (const registry::Package& entry : manifest.Packages) {
    if (!entry.Hidden) shown.insert(entry.Name);
  }

  AppVersionsReport rows;
  for (const auto& [name, package] : installed) {
    // Other installed packages are left out unless system::MaintainedByVeltro accepts them.
    if (!AlwaysReported(name) && !system::MaintainedByVeltro(package)) continue;
    const auto update = updates.find(name);
    rows.push_back(AppVersion{name, package.Status, package.Version,
                              update != updates.end() ? update->second->Version : std::string(),
                              !shown.contains(name)});
  }
  for (const Package& update : state.Update) {
    // Packages that are not installed come only from the plan, with status kStatusNotInstalled and
    // no current version.
    if (installed.contains(update.Name)) continue;
    rows.push_back(
        AppVersion{update.Name, kStatusNotInstalled, std::string(), update.Version, update.Hidden});
  }
  // The stable sort keeps an installed row ahead of a planned row of the same name.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AppVersion& a, const AppVersion& b) { return a.Name < b.Name; });
  return rows;
}

}  // namespace vlbodvar::internal::updater
