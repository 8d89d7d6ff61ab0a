// Checks the status-file reader against dpkg's own reader on the same data: this machine's
// package database and a fixture with records in other states.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <tuple>

#include "command/executor.h"
#include "dpkg/packages.h"
#include "support/test_paths.h"

namespace vlbodvar::dpkg {
namespace {

namespace fs = std::filesystem;
using Row = std::tuple<std::string, std::string, std::string>;  // name, version, status

// A private copy of a status file as a dpkg database, so a package run elsewhere on the
// machine cannot change it between the two reads.
class AdminDir {
 public:
  // Uses a temporary directory named with the process ID. It holds a copy of the status file and
  // an updates directory, the layout dpkg-query reads through --admindir.
  explicit AdminDir(const fs::path& status) {
    dir_ = fs::temp_directory_path() / ("vlb-dpkg-admin-" + std::to_string(getpid()));
    // Removes anything left under the same name before building the directory afresh.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "updates");
    fs::copy_file(status, dir_ / "status");
  }
  ~AdminDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Not copyable, so exactly one object removes the directory.
  AdminDir(const AdminDir&) = delete;
  AdminDir& operator=(const AdminDir&) = delete;

  fs::path dir() const { return dir_; }
  std::string status() const { return (dir_ / "status").string(); }

 private:
  fs::path dir_;
};

std::vector<Row> DpkgQuery(const AdminDir& admin) {
  command::ProcessExecutor executor;
  // Prints package, version and status per record, separated by tabs, so the three fields can be
  // split apart reliably.
  auto out = executor.Run("dpkg-query", {"--admindir=" + admin.dir().string(), "-W",
                                         "-f=${Package}\\t${Version}\\t${Status}\\n"});
  EXPECT_FALSE(out.error) << out.error.Message() << "\n" << out.output;
  std::vector<Row> rows;
  std::istringstream in(out.output);
  std::string line;
  while (std::getline(in, line)) {
    auto tab1 = line.find('\t');
    // The status field contains spaces, so only the first two tabs split the line, and the third
    // field runs to the end of the line.
    auto tab2 = line.find('\t', tab1 + 1);
    EXPECT_NE(tab2, std::string::npos) << line;
    // A line without two tabs is flagged above and then skipped, rather than producing a broken
    // row.
    if (tab2 == std::string::npos) continue;
    rows.emplace_back(line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1),
                      line.substr(tab2 + 1));
  }
  // Both sides are sorted, because set_difference needs sorted ranges.
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<Row> Ours(const AdminDir& admin) {
  auto packages = ReadPackagesFromFile(admin.status());
  EXPECT_TRUE(packages.ok()) << packages.error().Message();
  std::vector<Row> rows;
  // If reading fails, the empty list makes the comparison report every dpkg-query row as missing.
  if (!packages.ok()) return rows;
  for (const auto& p : *packages) {
    // dpkg-query leaves out records that are neither installed nor keep configuration.
    if (p.Status.ends_with(" not-installed")) continue;
    rows.emplace_back(p.Package, p.Version, p.Status);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

void ExpectSameAsDpkg(const fs::path& status) {
  AdminDir admin(status);
  auto want = DpkgQuery(admin);
  auto got = Ours(admin);
  // Guards against a vacuous pass where both readers return nothing.
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got.size(), want.size());
  std::vector<Row> only_ours;
  std::vector<Row> only_dpkg;
  // Computes the difference in both directions, so each mismatched row is reported with the side
  // it appears on.
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                      std::back_inserter(only_ours));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(only_dpkg));
  for (const auto& [name, version, state] : only_ours) {
    ADD_FAILURE() << "only here: " << name << " " << version << " " << state;
  }
  for (const auto& [name, version, state] : only_dpkg) {
    ADD_FAILURE() << "only in dpkg-query: " << name << " " << version << " " << state;
  }
}

bool HaveDpkgQuery() {
  // Looks only at the fixed path /usr/bin/dpkg-query; both tests are skipped when it is not
  // executable.
  return access("/usr/bin/dpkg-query", X_OK) == 0;
}

TEST(StatusFileAgainstDpkgQuery, ThisMachinesDatabase) {
  if (!HaveDpkgQuery() || !fs::exists("/var/lib/dpkg/status")) {
    GTEST_SKIP() << "no dpkg database on this machine";
  }
  ExpectSameAsDpkg("/var/lib/dpkg/status");
}

TEST(StatusFileAgainstDpkgQuery, RecordsInOtherStates) {
  if (!HaveDpkgQuery()) GTEST_SKIP() << "dpkg-query is not installed";
  // The fixture is read from the source tree, so this test does not depend on the machine's own
  // package database.
  ExpectSameAsDpkg(testing::SourceDir() + "/tests/dpkg/fixtures/status_mixed");
}

}  // namespace
}  // namespace vlbodvar::dpkg
