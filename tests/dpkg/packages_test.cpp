/*
 * Tests the dpkg parser on in-memory text and on fixture files. Status-file records become Package
 * values, and apt list output becomes a map from package name to version. The helpers wrap a
 * string in a stream and use a fresh Parser on each call, so no parser state carries from one case
 * to the next. ReadPackagesFromFile is checked separately for what it returns and for the messages
 * it gives when a path cannot be opened or read.
 */
#include "dpkg/packages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_paths.h"

namespace vlbodvar::dpkg {
namespace {

// Ends with a slash so fixture names can be appended directly; passed alone, it names a directory.
const std::string kFixtures = testing::SourceDir() + "/tests/dpkg/fixtures/";

std::vector<Package> ParseText(const std::string& text) {
  std::istringstream in(text);
  return Parser{}.Parse(in);
}

std::map<std::string, std::string> ParseApt(const std::string& text) {
  std::istringstream in(text);
  return Parser{}.ParseAptList(in);
}

TEST(StatusParser, ReadsEveryKeptKeyAndDropsTheRest) {
  // Keys match case-sensitively, so "package:" does not replace Package. Keys with no field, such
  // as Conffiles and X-Custom, leave no trace in the compared Package, and neither do their
  // continuation lines.
  auto packages = ParseText(
      "Package: bexmo\n"
      "Status: install ok installed\n"
      "Priority: optional\n"
      "Section: misc\n"
      "Installed-Size: 20480\n"
      "Maintainer: Veltro <hub@veltro.example>\n"
      "Architecture: armhf\n"
      "Multi-Arch: foreign\n"
      "Source: bexmo-src (1.0)\n"
      "Version: 1:2.3.9-1\n"
      "Depends: libc6 (>= 2.34), mosquitto\n"
      "Pre-Depends: dpkg (>= 1.19)\n"
      "Conffiles:\n"
      " /etc/bexmo.json 0123\n"
      "Description: smart-home bridge\n"
      " Bridges devices.\n"
      " .\n"
      " More text.\n"
      "Homepage: https://veltro.example/bexmo\n"
      "package: lower-case keys are other keys\n"
      "X-Custom: dropped\n");
  ASSERT_EQ(packages.size(), 1u);
  Package want;
  want.Package = "bexmo";
  want.Status = "install ok installed";
  want.Priority = "optional";
  want.Architecture = "armhf";
  want.MultiArch = "foreign";
  want.Maintainer = "Veltro <hub@veltro.example>";
  want.Version = "1:2.3.9-1";
  want.Section = "misc";
  want.InstalledSize = 20480;
  want.Depends = "libc6 (>= 2.34), mosquitto";
  want.PreDepends = "dpkg (>= 1.19)";
  // Each continuation line is appended after one space, so the " ." paragraph marker survives as a
  // literal dot between sentences.
  want.Description = "smart-home bridge Bridges devices. . More text.";
  want.Source = "bexmo-src (1.0)";
  want.Homepage = "https://veltro.example/bexmo";
  EXPECT_EQ(packages[0], want);
}

TEST(StatusParser, SplitsRecordsAtBlankLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> packages;
  };
  // A record holding only unkept keys still yields a Package with an empty name, while blank lines
  // alone yield none. The last record needs neither a closing blank line nor a final line feed.
  const Case cases[] = {
      {"empty input", "", {}},
      {"only blank lines", "\n\n\n", {}},
      {"last record without blank line", "Package: a\n\nPackage: b", {"a", "b"}},
      {"last line without line feed", "Package: a\nVersion: 1", {"a"}},
      {"several blank lines", "\n\nPackage: a\n\n\n\nPackage: b\n\n\n", {"a", "b"}},
      {"record of other keys only", "X-Other: 1\n\nPackage: b\n", {"", "b"}},
      {"line feeds only", "Package: a\n\n\n", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (const auto& p : ParseText(c.text)) names.push_back(p.Package);
    EXPECT_EQ(names, c.packages);
  }
}

TEST(StatusParser, ContinuationsAndTrimming) {
  auto packages = ParseText(
      "Package:   spaced   \n"
      "Description: short\n"
      " line two\n"
      "Version:\n"
      "Depends: a,\n"
      "  b  \n"
      "Package: replaced\n"
      ":no key\n"
      "not a key line\n"
      "Homepage: x:y:z\n"
      "\n"
      " carried over\n"
      "Version: 2\n");
  ASSERT_EQ(packages.size(), 2u);
  // Repeated keys overwrite, so the later "Package: replaced" wins over the trimmed "spaced".
  EXPECT_EQ(packages[0].Package, "replaced");
  EXPECT_EQ(packages[0].Description, "short line two");
  EXPECT_EQ(packages[0].Version, "");
  // "  b  " keeps one of its two leading spaces and loses its trailing ones, so joining it after
  // "a," gives "a,  b" with two spaces.
  EXPECT_EQ(packages[0].Depends, "a,  b");
  // Only the first colon splits key from value. Lines with no colon, or with an empty key, change
  // nothing.
  EXPECT_EQ(packages[0].Homepage, "x:y:z");
  // The most recent key (Homepage) carries over the blank line and starts afresh.
  EXPECT_EQ(packages[1].Homepage, "carried over");
  EXPECT_EQ(packages[1].Version, "2");
  EXPECT_EQ(packages[1].Package, "");

  // A continuation with no key before it has nothing to continue.
  auto orphan = ParseText(" orphan\n\nPackage: a\n");
  // The orphan line creates no record of its own, so only "a" comes back.
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0].Package, "a");
}

TEST(StatusParser, InstalledSizeIsANumberOrZero) {
  // Accepted values are decimal with an optional sign and surrounding spaces, and must fit in
  // int64. Overflow, a unit suffix, hex and empty text all give 0.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"686", 686},
      {"  42  ", 42},
      {"+7", 7},
      {"-3", -3},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {"12 KiB", 0},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
  };
  for (const auto& [value, size] : cases) {
    SCOPED_TRACE(value);
    auto packages = ParseText("Package: a\nInstalled-Size: " + value + "\n");
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].InstalledSize, size);
  }
}

TEST(AptListParser, TakesNameAndVersionOfFourFieldLines) {
  // Leading blanks are dropped and the line is split on single spaces, needing at least four
  // fields. The name is the first field with a "/unknown" suite cut off, while other suites stay
  // in it; the version is the second field.
  auto versions = ParseApt(
      "Listing...\n"
      "pkg/unknown 1.2.3 armhf [upgradable from: 1.2.2]\n"
      "three/unknown 1.0 armhf\n"
      "four/unknown 2.0 x y\n"
      "pkg/stable 9 all [upgradable from: 8]\n"
      "   \t\tindented/unknown 3 all x\n"
      "double  space x y\n"
      "a/unknown/unknown 1 2 3\n"
      "dup/unknown 1 all [upgradable from: 0]\n"
      "dup/unknown 2 all [upgradable from: 0]\n"
      "\n"
      "last/unknown 5 all [upgradable from: 4]");
  // "double  space" has an empty second field, hence an empty version. "a/unknown/unknown" keeps
  // only "a", and the later "dup" line wins. "three" has three fields and "Listing..." one, so
  // both are skipped.
  const std::map<std::string, std::string> want = {
      {"pkg", "1.2.3"}, {"four", "2.0"}, {"pkg/stable", "9"}, {"indented", "3"},
      {"double", ""},   {"a", "1"},      {"dup", "2"},        {"last", "5"},
  };
  EXPECT_EQ(versions, want);
}

TEST(AptListParser, ReadsOutputCapturedOnThisMachine) {
  std::ifstream in(kFixtures + "apt_list_upgradable.txt");
  ASSERT_TRUE(in.is_open());
  auto versions = Parser{}.ParseAptList(in);
  // 166 package lines with distinct names, plus the warning line keyed by its first word.
  EXPECT_EQ(versions.size(), 167u);
  EXPECT_EQ(versions["base-files/oldstable"], "12.4+deb12u15");
  EXPECT_EQ(versions["bsdutils/oldstable-security"], "1:2.38.1-5+deb12u4");
  EXPECT_EQ(versions["WARNING:"], "apt");
  EXPECT_EQ(versions.count("Listing..."), 0u);
}

TEST(AptListParser, ReadsHubOutputWithUnknownSuite) {
  std::ifstream in(kFixtures + "apt_list_upgradable_hub.txt");
  ASSERT_TRUE(in.is_open());
  const std::map<std::string, std::string> want = {
      {"WARNING:", "apt"},
      {"N:", "There"},
      {"bexmo", "2.4.1"},
      {"mosquitto", "2.0.11-1.2+deb12u1"},
      {"vlbodvar", "1:3.12.0-2"},
      {"zentui", "0.9.0~rc2"},
      {"libssl3/stable-security", "3.0.15-1~deb12u1"},
      {"tzdata/stable-updates", "2024b-0+deb12u1"},
  };
  EXPECT_EQ(Parser{}.ParseAptList(in), want);
}

TEST(ReadPackagesFromFile, ReadsAFileAndReportsOpenFailures) {
  auto packages = ReadPackagesFromFile(kFixtures + "status_mixed");
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  ASSERT_EQ(packages->size(), 5u);
  EXPECT_EQ((*packages)[1].Package, "oldtool");
  EXPECT_EQ((*packages)[1].Status, "deinstall ok config-files");
  EXPECT_EQ((*packages)[1].Version, "1:0.9-3");
  EXPECT_EQ((*packages)[1].InstalledSize, 88);

  auto missing = ReadPackagesFromFile(kFixtures + "no-such-file");
  ASSERT_FALSE(missing.ok());
  // An open failure reads "open <path>: " followed by the system's error text.
  EXPECT_EQ(missing.error().Message(),
            "open " + kFixtures + "no-such-file: No such file or directory");

  // A directory opens but fails on reading, so its message starts with "read" instead.
  auto directory = ReadPackagesFromFile(kFixtures);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Message(), "read " + kFixtures + ": Is a directory");
}

}  // namespace
}  // namespace vlbodvar::dpkg
