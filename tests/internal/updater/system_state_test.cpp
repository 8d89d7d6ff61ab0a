/*
 * Tests CalculateSystemState and BuildVersionReport against the hub model "1v0". For each manifest
 * package, CalculateSystemState picks an update or install entry (name, version, path, hidden), or
 * an uninstall. It decides from the strategy's offered version, the installed version, the
 * directive and the model ban. ExpectState builds the installed map from name and version pairs,
 * runs the calculation and compares both lists in order. BuildVersionReport then merges the
 * manifest, the installed packages and the calculated state into rows sorted by name.
 */
#include "internal/updater/system_state.h"

#include <gtest/gtest.h>

#include "updater_fixture.h"

namespace vlbodvar::internal::updater {
namespace {

// Every channel is offered, with package paths only for latest and beta.
const registry::Updates kAllOffered = Offer()
                                          .Critical("1.1")
                                          .Recommended("1.3")
                                          .Latest("1.4")
                                          .LatestPath("pool/alpha_1.4.deb")
                                          .Beta("1.5")
                                          .BetaPath("pool/alpha_1.5.deb");

// An installed, fully configured package with a fixed maintainer, the package the version report
// test calls the maker's.
system::InstalledPackage Maker(const std::string& version) {
  system::InstalledPackage package;
  package.Version = version;
  package.Status = "install ok installed";
  package.Maintainer = "Veltro <dev@veltro.io>";
  return package;
}

struct StateCase {
  const char* what;
  std::string strategy;
  // When true, an offered version is due whenever it differs from the installed one, not only when
  // it is newer.
  bool any_difference;
  std::vector<registry::Package> manifest;
  std::map<std::string, std::string> installed;
  std::vector<Package> update;
  std::vector<std::string> uninstall;
};

void ExpectState(const StateCase& c) {
  SCOPED_TRACE(c.what);
  InstalledPackages installed;
  for (const auto& [name, version] : c.installed) installed[name] = Maker(version);
  const SystemState state = CalculateSystemState(registry::Manifest{c.manifest}, installed,
                                                 c.strategy, "1v0", c.any_difference);
  EXPECT_EQ(state.Update, c.update);
  EXPECT_EQ(state.Uninstall, c.uninstall);
}

TEST(SystemState, EachStrategyTakesItsOwnVersionAndPath) {
  // critical is due only when the critical version is newer than the installed one, and it then
  // installs the recommended version from the archive with no path. latest and beta use their own
  // version and path, and fall back to narrower offers when theirs is missing. The strategy name
  // is case-sensitive, so "Latest" offers nothing.
  const StateCase cases[] = {
      {"critical installs the recommended version of a due package from the archive",
       "critical",
       false,
       {Entry("alpha", kAllOffered)},
       {{"alpha", "1.0"}},
       {{"alpha", "1.3", "", false}},
       {}},
      {"recommended",
       "recommended",
       false,
       {Entry("alpha", kAllOffered)},
       {{"alpha", "1.0"}},
       {{"alpha", "1.3", "", false}},
       {}},
      {"latest with its signed package path",
       "latest",
       false,
       {Entry("alpha", kAllOffered)},
       {{"alpha", "1.0"}},
       {{"alpha", "1.4", "pool/alpha_1.4.deb", false}},
       {}},
      {"beta with its signed package path",
       "beta",
       false,
       {Entry("alpha", kAllOffered)},
       {{"alpha", "1.0"}},
       {{"alpha", "1.5", "pool/alpha_1.5.deb", false}},
       {}},
      {"latest falls back to the narrower recommended version",
       "latest",
       false,
       {Entry("alpha", Offer().Recommended("1.2"))},
       {{"alpha", "1.0"}},
       {{"alpha", "1.2", "", false}},
       {}},
      {"beta falls back through latest to critical",
       "beta",
       false,
       {Entry("alpha", Offer().Critical("1.1"))},
       {{"alpha", "1.0"}},
       {{"alpha", "1.1", "", false}},
       {}},
      {"critical offers nothing without a critical version",
       "critical",
       false,
       {Entry("alpha", Offer().Recommended("1.3").Latest("1.4"))},
       {{"alpha", "1.0"}},
       {},
       {}},
      {"critical with no recommended version takes the archive's candidate",
       "critical",
       false,
       {Entry("alpha", Offer().Critical("1.1"))},
       {{"alpha", "1.0"}},
       {{"alpha", "", "", false}},
       {}},
      {"critical not yet newer than installed is not due",
       "critical",
       false,
       {Entry("alpha", kAllOffered)},
       {{"alpha", "1.1"}},
       {},
       {}},
      {"an unknown strategy offers nothing",
       "Latest",
       false,
       {Entry("alpha", kAllOffered)},
       {{"alpha", "1.0"}},
       {},
       {}},
  };
  // Each case runs under its own trace label.
  for (const auto& c : cases) ExpectState(c);
}

TEST(SystemState, OlderAndEqualVersionsAreDueOnlyWithAnyDifference) {
  // Versions are compared by value, so "1.01" equals "1.1" and is not due even with
  // any_difference. "v1.0" cannot be compared, so it is due only when any_difference is set.
  const StateCase cases[] = {
      {"older, automatic",
       "latest",
       false,
       {Entry("alpha", Offer().Latest("1.1"))},
       {{"alpha", "1.2"}},
       {},
       {}},
      {"older, any difference",
       "latest",
       true,
       {Entry("alpha", Offer().Latest("1.1"))},
       {{"alpha", "1.2"}},
       {{"alpha", "1.1", "", false}},
       {}},
      {"equal by value, any difference",
       "latest",
       true,
       {Entry("alpha", Offer().Latest("1.01"))},
       {{"alpha", "1.1"}},
       {},
       {}},
      {"unreadable offered version, automatic",
       "latest",
       false,
       {Entry("alpha", Offer().Latest("v1.0"))},
       {{"alpha", "0.9"}},
       {},
       {}},
      {"unreadable offered version, any difference",
       "latest",
       true,
       {Entry("alpha", Offer().Latest("v1.0"))},
       {{"alpha", "0.9"}},
       {{"alpha", "v1.0", "", false}},
       {}},
  };
  for (const auto& c : cases) ExpectState(c);
}

TEST(SystemState, DirectivesAndHubModels) {
  // install adds a missing package, and uninstall removes an installed one whatever is offered. A
  // ban listing "1v0" blocks install, update and uninstall alike, while a ban on another model is
  // ignored. Manifest order and the hidden flag carry into both lists.
  const StateCase cases[] = {
      {"missing with install is installed",
       "latest",
       false,
       {Entry("alpha", Offer().Latest("1.0"), "install")},
       {},
       {{"alpha", "1.0", "", false}},
       {}},
      {"missing without a directive is left alone",
       "latest",
       false,
       {Entry("alpha", Offer().Latest("1.0"))},
       {},
       {},
       {}},
      {"installed with uninstall is removed, whatever is offered",
       "latest",
       false,
       {Entry("alpha", Offer().Latest("9.0"), "uninstall")},
       {{"alpha", "1.0"}},
       {},
       {"alpha"}},
      {"missing with uninstall needs nothing",
       "latest",
       false,
       {Entry("alpha", {}, "uninstall")},
       {},
       {},
       {}},
      {"installed with uninstall and nothing offered is still removed",
       "critical",
       false,
       {Entry("alpha", {}, "uninstall")},
       {{"alpha", "1.0"}},
       {},
       {"alpha"}},
      {"a disallowed model gets no install",
       "latest",
       false,
       {Entry("alpha", Offer().Latest("1.0"), "install", {"2v0", "1v0"})},
       {},
       {},
       {}},
      {"a disallowed model gets no update",
       "latest",
       false,
       {Entry("alpha", Offer().Latest("2.0"), "", {"1v0"})},
       {{"alpha", "1.0"}},
       {},
       {}},
      {"a disallowed model gets no uninstall",
       "latest",
       false,
       {Entry("alpha", {}, "uninstall", {"1v0"})},
       {{"alpha", "1.0"}},
       {},
       {}},
      {"another model's ban does not apply",
       "latest",
       false,
       {Entry("alpha", Offer().Latest("1.0"), "install", {"2v0"})},
       {},
       {{"alpha", "1.0", "", false}},
       {}},
      {"manifest order is kept, hidden flag carried",
       "latest",
       false,
       {Entry("zulu", Offer().Latest("2.0"), "", {}, true), Entry("alpha", {}, "uninstall"),
        Entry("mike", Offer().Latest("1.0"), "install"), Entry("bravo", {}, "uninstall")},
       {{"zulu", "1.0"}, {"alpha", "1.0"}, {"bravo", "1.0"}},
       {{"zulu", "2.0", "", true}, {"mike", "1.0", "", false}},
       {"alpha", "bravo"}},
  };
  for (const auto& c : cases) ExpectState(c);
}

// Rows come from manifest entries, installed or not, and from installed packages such as the
// maker's or mosquitto, but not libc6. update_ver is filled only where an update is due: alpha
// gets 1.2, while bravo's offered 0.5 equals its installed version and gets nothing. An installed
// status is passed through unchanged.
TEST(VersionReport, ShowsTheMakersAndListedPackagesAndMissingUpdatesByName) {
  InstalledPackages installed;
  installed["alpha"] = Maker("1.0");
  installed["mosquitto"] = {"2.0", "install ok installed", "", "Debian", "broker"};
  installed["libc6"] = {"2.36", "install ok installed", "", "Debian", "C library"};
  installed["bravo"] = {"0.5", "install ok half-configured", "", "", "brondex helper"};
  const registry::Manifest manifest{{Entry("alpha", Offer().Latest("1.2")),
                                     Entry("charlie", Offer().Latest("3.0"), "install", {}, true),
                                     Entry("delta", Offer().Latest("1.0"), "install"),
                                     Entry("bravo", Offer().Latest("0.5"), "", {}, true)}};
  const SystemState state = CalculateSystemState(manifest, installed, "latest", "1v0", true);
  const AppVersionsReport expected{
      {"alpha", "install ok installed", "1.0", "1.2", false},
      {"bravo", "install ok half-configured", "0.5", "", true},
      {"charlie", kStatusNotInstalled, "", "3.0", true},
      {"delta", kStatusNotInstalled, "", "1.0", false},
      {"mosquitto", "install ok installed", "2.0", "", true},
  };
  EXPECT_EQ(BuildVersionReport(manifest, installed, state), expected);
}

TEST(VersionReport, HiddenUnlessSomeManifestEntryOfTheNameIsShown) {
  InstalledPackages installed{{"alpha", Maker("1.0")}};
  const registry::Manifest manifest{
      {Entry("alpha", {}, "", {}, true), Entry("alpha", {}, "", {}, false)}};
  // An empty state means no update versions; only the hidden flag is under test.
  const auto rows = BuildVersionReport(manifest, installed, {});
  ASSERT_EQ(rows.size(), 1u);
  // Two entries share the name, and one shown entry is enough to make the single row visible.
  EXPECT_FALSE(rows[0].Hidden);
}

}  // namespace
}  // namespace vlbodvar::internal::updater
