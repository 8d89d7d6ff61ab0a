/*
 * Tests the System layer, which runs package tools through a FakeExecutor and reads installed
 * packages from a status file. The fixture builds one System from options that point at a temp
 * dir. Its exit hook only counts calls, so a successful self upgrade can be seen without ending
 * the test binary. The cases cover the exact sudo argument list for each operation, how failure
 * and success output is trimmed into messages and logs, and the rejection of bad version strings
 * before any tool runs. For signed installs, the package name printed by dpkg-deb decides the
 * path: the program's own package writes a fresh update log and is never cut short by a stop,
 * while any other name installs as another app's upgrade.
 */
#include "internal/system/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "command/deadlines.h"
#include "support/fake_executor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::system {
namespace {

using testing::FakeExecutor;
using testing::LogCapture;
using testing::TempDir;
using Call = FakeExecutor::Call;

// Dereferences the parse result directly, so callers pass only names these tests know will parse.
common::PackageName Name(const std::string& text) {
  return *common::PackageName::Parse(text);
}

class SystemTest : public ::testing::Test {
 protected:
  // The System is built here from options_, so every option must be set first; a test that changes
  // options afterwards builds its own System, as the missing log directory test does.
  SystemTest() {
    options_.status_file = dir_ / "status";
    options_.update_log_file = dir_ / "update.log";
    options_.exit_process = [this] { ++exits_; };
    system_ = NewSystem(tools_, options_);
  }

  FakeExecutor runner_;
  // Declared after runner_ so that it is constructed from an executor that already exists;
  // swapping the two member lines would hand PackageTools an unconstructed object.
  packages::PackageTools tools_{runner_};
  TempDir dir_;
  SystemOptions options_;
  int exits_ = 0;
  std::unique_ptr<System> system_;
};

// Every operation's exact argument list; nothing goes through a shell.
TEST_F(SystemTest, CommandsRunWithTheirExactArgumentLists) {
  struct Case {
    const char* what;
    std::function<common::Error(System&)> run;
    Call expected;
  };
  // The epoch and revision case ("2:1.0-3") shows that such versions pass validation and are
  // appended after '='; a downgrade adds --allow-downgrades after the package argument.
  const Case cases[] = {
      {"install, no version",
       [](System& s) { return s.InstallPackage(Name("alpha"), "", false); },
       {"sudo", "-n", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "alpha"}},
      {"install, version and downgrade",
       [](System& s) { return s.InstallPackage(Name("alpha"), "1.2.3", true); },
       {"sudo", "-n", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "alpha=1.2.3",
        "--allow-downgrades"}},
      {"install, epoch and revision",
       [](System& s) { return s.InstallPackage(Name("alpha"), "2:1.0-3", false); },
       {"sudo", "-n", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "alpha=2:1.0-3"}},
      {"uninstall",
       [](System& s) { return s.UninstallPackage(Name("beta")); },
       {"sudo", "-n", "/usr/share/veltro/vlbodvar/vl-dpkg", "-P", "beta"}},
      {"update archive",
       [](System& s) { return s.UpdateArchive(); },
       {"sudo", "-n", "/usr/bin/apt-get", "update"}},
      {"self upgrade, no version",
       [](System& s) { return s.SelfUpgrade(""); },
       {"sudo", "-n", "/usr/share/veltro/vlbodvar/self-upgrade"}},
      {"self upgrade, version",
       [](System& s) { return s.SelfUpgrade("1.4.0"); },
       {"sudo", "-n", "/usr/share/veltro/vlbodvar/self-upgrade", "-v=1.4.0"}},
  };
  // Each case gets a fresh runner and System, so Calls() holds only that case's single command.
  for (const Case& c : cases) {
    FakeExecutor runner;
    packages::PackageTools tools(runner);
    auto system = NewSystem(tools, options_);
    // An empty Error converts to false, so this asserts that the operation reported success
    // against the fake runner.
    EXPECT_FALSE(c.run(*system)) << c.what;
    EXPECT_EQ(runner.Calls(), std::vector<Call>{c.expected}) << c.what;
  }
}

TEST_F(SystemTest, FailuresCarryTheCommandOutput) {
  struct Case {
    std::function<common::Error(System&)> run;
    std::string error;
  };
  const Case cases[] = {
      {[](System& s) { return s.InstallPackage(Name("alpha"), "1.0", false); },
       "system: install 'alpha=1.0': E: broken\nline two: exit status 100"},
      {[](System& s) { return s.UninstallPackage(Name("alpha")); },
       "system: uninstall 'alpha': E: broken\nline two: exit status 100"},
      {[](System& s) { return s.UpdateArchive(); },
       "system: update archive: E: broken\nline two: exit status 100"},
      {[](System& s) { return s.SelfUpgrade(""); },
       "system: self upgrade: E: broken\nline two: exit status 100"},
  };
  for (const Case& c : cases) {
    FakeExecutor runner;
    // Every sudo call fails with this padded output; the expected messages show surrounding
    // whitespace trimmed ("\n  " and " \n") while the inner newline stays, followed by ": " and
    // the error text.
    runner.Expect("sudo", "\n  E: broken\nline two \n", common::Error("exit status 100"));
    packages::PackageTools tools(runner);
    auto system = NewSystem(tools, options_);
    EXPECT_EQ(c.run(*system).Message(), c.error);
  }
  // All four per-case systems share the fixture's options_ and so the exits_ counter, which covers
  // the failed self upgrade case.
  EXPECT_EQ(exits_, 0) << "a failed self upgrade keeps the program running";
}

TEST_F(SystemTest, SuccessesAreLoggedWithTheirOutput) {
  LogCapture logs(log::Level::kTrace);
  // Every call gets " done \n" with no error, so each log line below shows the trimmed text
  // "done".
  runner_.SetResponder([](const Call&) { return command::Output{" done \n", {}}; });
  EXPECT_FALSE(system_->InstallPackage(Name("alpha"), "1.0", false));
  EXPECT_FALSE(system_->UninstallPackage(Name("alpha")));
  EXPECT_FALSE(system_->UpdateArchive());
  EXPECT_FALSE(system_->SelfUpgrade("2.0"));
  EXPECT_EQ(logs.WithMessage("system: installed 'alpha=1.0': done").size(), 1u);
  EXPECT_EQ(logs.WithMessage("system: uninstalled 'alpha': done").size(), 1u);
  EXPECT_EQ(logs.WithMessage("system: updated archive: done").size(), 1u);
  // Unlike the other three, the self-upgrade log quotes the output and adds "restarting".
  EXPECT_EQ(logs.WithMessage("system: self upgrade: 'done', restarting").size(), 1u);
  EXPECT_EQ(exits_, 1) << "a successful self upgrade ends the program";
}

TEST_F(SystemTest, VersionsThatAreNotDebianVersionsNeverReachATool) {
  // Each string fails the version check: one reads as an option, one carries spaces and an option,
  // one starts with a letter, and one holds an underscore.
  for (const char* version : {"--reinstall", "1.0 -o Dpkg::Options=x", "v1.0", "1_0"}) {
    EXPECT_TRUE(system_->InstallPackage(Name("alpha"), version, false)) << version;
    EXPECT_TRUE(system_->SelfUpgrade(version)) << version;
  }
  // No calls at all means the check rejects the version before either operation builds a command.
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_EQ(exits_, 0);
}

TEST_F(SystemTest, SignedPackageOfAnotherAppInstallsThroughTheScript) {
  LogCapture logs;
  // The name dpkg-deb prints differs from the program's own, so the sudo call that follows is
  // logged as another app's upgrade.
  runner_.Expect("/usr/bin/dpkg-deb", "bexmo\n");
  runner_.Expect("sudo", "installed\n");
  EXPECT_FALSE(system_->InstallSigned("/tmp/p.deb", "/tmp/p.sig"));
  // The package name is read from the .deb before the install script runs; both paths go in as
  // separate arguments.
  EXPECT_EQ(runner_.Calls(),
            (std::vector<Call>{{"/usr/bin/dpkg-deb", "-f", "/tmp/p.deb", "Package"},
                               {"sudo", "-n", "vl-installsigned", "/tmp/p.deb", "/tmp/p.sig"}}));
  EXPECT_EQ(logs.WithMessage("system: vl-installsigned upgrade 'bexmo'").size(), 1u);
  EXPECT_EQ(
      logs.WithMessage("system: installed signed [package;'/tmp/p.deb', signature;'/tmp/p.sig']: "
                       "installed")
          .size(),
      1u);
}

// A stop of the program ends another app's install after the allowance; the program's own is
// never cut short, as that install is what stops the program.
TEST_F(SystemTest, SignedInstallOfAnotherAppAloneIsEndedByAStop) {
  // Both installs share one stop token: the first package is another app's, the second the
  // program's own.
  std::stop_source stop;
  runner_.Expect("/usr/bin/dpkg-deb", "bexmo\n");
  runner_.Expect("sudo", "installed\n");
  EXPECT_FALSE(system_->InstallSigned("/tmp/p.deb", "/tmp/p.sig", stop.get_token()));
  runner_.Expect("/usr/bin/dpkg-deb", "vlbodvar\n");
  runner_.Expect("sudo", "log\n");
  EXPECT_FALSE(system_->InstallSigned("/tmp/v.deb", "/tmp/v.sig", stop.get_token()));
  // StopAllowances holds one entry per call, in order: the other app's dpkg-deb query and install,
  // then the program's own query, all get the allowance; only the own install gets nullopt, so a
  // stop never cuts it short.
  const std::optional<common::Duration> allowance = command::StopAllowance();
  EXPECT_EQ(runner_.StopAllowances(), (std::vector<std::optional<common::Duration>>{
                                          allowance, allowance, allowance, std::nullopt}));
}

TEST_F(SystemTest, SignedPackageFailureNamesBothFiles) {
  // The name has no trailing newline here, which is enough for the other-app path.
  runner_.Expect("/usr/bin/dpkg-deb", "bexmo");
  runner_.Expect("sudo", "bad signature", common::Error("exit status 1"));
  // The failure names both files in the bracketed form and keeps the raw tool output and exit
  // status.
  EXPECT_EQ(system_->InstallSigned("/tmp/p.deb", "/tmp/p.sig").Message(),
            "system: install signed [package;'/tmp/p.deb', signature;'/tmp/p.sig']: bad "
            "signature: exit status 1");
}

TEST_F(SystemTest, UnreadablePackageNameInstallsThroughTheOrdinaryPath) {
  LogCapture logs;
  // dpkg-deb fails, so the name is empty; the install still goes through the other-app path with
  // name '' and fails with exit status 1.
  runner_.Expect("/usr/bin/dpkg-deb", "not a deb", common::Error("exit status 2"));
  runner_.Expect("sudo", "", common::Error("exit status 1"));
  EXPECT_TRUE(system_->InstallSigned("/tmp/p.deb", "/tmp/p.sig"));
  EXPECT_EQ(logs.WithMessage("failed to load self package info").size(), 1u);
  EXPECT_EQ(logs.WithMessage("system: vl-installsigned upgrade ''").size(), 1u);
  // The update log is never created, because only the own-package path writes it.
  EXPECT_FALSE(std::filesystem::exists(options_.update_log_file));
}

TEST_F(SystemTest, OwnSignedPackageWritesAFreshUpdateLogAndReportsSuccess) {
  // An older, longer log: the new run's log must not keep its tail.
  dir_.Write("update.log", std::string(500, 'x'));
  runner_.Expect("/usr/bin/dpkg-deb", "vlbodvar\n");
  // The install ends with a signal, yet InstallSigned reports success, because the own package's
  // install is what stops the program.
  runner_.Expect("sudo", "short log\n", common::Error("signal: terminated"));
  LogCapture logs;
  EXPECT_FALSE(system_->InstallSigned("/tmp/v.deb", "/tmp/v.sig"));
  // The file is truncated, not overwritten in place: otherwise the tail of the 500 'x' bytes would
  // remain after "short log\n".
  EXPECT_EQ(dir_.Read("update.log"), "short log\n");
  EXPECT_EQ(runner_.Calls().back(),
            (Call{"sudo", "-n", "vl-installsigned", "/tmp/v.deb", "/tmp/v.sig"}));
  EXPECT_EQ(logs.WithMessage("system: vl-installsigned self upgrade").size(), 1u);
  EXPECT_EQ(
      logs.WithMessage("system: installed signed [package;'/tmp/v.deb', signature;'/tmp/v.sig']: "
                       "self package")
          .size(),
      1u);
}

TEST_F(SystemTest, NewUpdateLogIsCreatedReadableByAll) {
  // Clearing the umask makes the file mode show exactly what the code asks for, 0644 here; the old
  // mask is restored right after the call.
  const mode_t old_mask = umask(0);
  runner_.Expect("/usr/bin/dpkg-deb", "vlbodvar");
  EXPECT_FALSE(system_->InstallSigned("/tmp/v.deb", "/tmp/v.sig"));
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(options_.update_log_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SystemTest, OwnSignedPackageGoesOnWhenTheLogCannotBeOpened) {
  // The parent directory does not exist, so the open fails; the fixture's system_ still holds the
  // old path, hence a new System.
  options_.update_log_file = dir_ / "missing-dir/update.log";
  auto system = NewSystem(tools_, options_);
  runner_.Expect("/usr/bin/dpkg-deb", "vlbodvar");
  LogCapture logs;
  EXPECT_FALSE(system->InstallSigned("/tmp/v.deb", "/tmp/v.sig"));
  EXPECT_EQ(logs.WithMessage("system: failed to open self upgrade log file").size(), 1u);
  // Both the dpkg-deb query and the install still ran despite the log failure.
  EXPECT_EQ(runner_.Calls().size(), 2u);
}

TEST_F(SystemTest, InstalledPackagesComeFromTheStatusFile) {
  // Records are separated by blank lines, and " second" continues Description; beta has no Status
  // field yet still counts, and the second alpha record comes later.
  dir_.Write("status",
             "Package: alpha\nStatus: install ok installed\nVersion: 1.0\nHomepage: "
             "https://veltro.io\nMaintainer: Team <t@veltro.io>\nDescription: first\n second\n\n"
             "Package: beta\nVersion: 0.1\n\nPackage: alpha\nVersion: 2.0\n");
  auto installed = system_->GetInstalledPackages();
  ASSERT_TRUE(installed) << installed.error().Message();
  ASSERT_EQ(installed->size(), 2u);
  EXPECT_EQ(installed->at("alpha").Version, "2.0") << "a repeated name keeps the later record";
  // Fields missing from a record stay empty strings.
  EXPECT_EQ(installed->at("beta"), (InstalledPackage{"0.1", "", "", "", ""}));
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(SystemTest, UnreadableStatusFileIsAnError) {
  // The fixture never writes the status file, so reading it fails.
  EXPECT_FALSE(system_->GetInstalledPackages());
}

TEST(MaintainedByVeltroTest, MakerWordsInAnyFieldCount) {
  struct Case {
    InstalledPackage package;
    bool maintained;
  };
  // Matching is case-sensitive (lowercase in the description counts, capitalized does not); the
  // second maker's name counts in the description, but its web address in Homepage does not.
  const Case cases[] = {
      {{"1", "", "https://veltro.io", "", ""}, true},
      {{"1", "", "", "Ops <ops@veltro.io>", ""}, true},
      {{"1", "", "", "", "a veltro app"}, true},
      {{"1", "", "", "", "made by brondex"}, true},
      {{"1", "", "https://brondex.com", "", ""}, false},
      {{"1", "", "", "", "Veltro app"}, false},
      {{"1", "", "https://debian.org", "Debian", "libc"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaintainedByVeltro(c.package), c.maintained)
        << c.package.Homepage << c.package.Maintainer << c.package.Description;
  }
}

}  // namespace
}  // namespace vlbodvar::internal::system
