// The hub scripts at their installed paths inside the private hub: real shell, real gpgv and
// dpkg-deb, fake package and service tools recording every argument list.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hub_sandbox.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using Call = testing::HubSandbox::Call;
using Calls = std::vector<Call>;

// Fixture packages, signatures and the keyring are read from the source tree and copied into the
// hub's layer by Place before a script runs.
const std::string kFixtures = testing::SourceDir() + "/tests/hub/fixtures/";
const std::string kSelfUpgrade = "/usr/share/veltro/vlbodvar/self-upgrade";
const std::string kDisableTrellan = "/usr/share/veltro/vlbodvar/disable-trellan";
const std::string kLocalApi = "/usr/share/veltro/vlbodvar/vl-local-api";
const std::string kAptGet = "/usr/share/veltro/vlbodvar/vl-apt-get";
const std::string kDpkg = "/usr/share/veltro/vlbodvar/vl-dpkg";
// The trailing slash lets a bare file name be appended directly, as in kCache + "vl-demo.deb".
const std::string kCache = "/var/cache/veltro/vlbodvar/";

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, not an
// error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Status keeps -1 when the child did not end within Run's bound.
struct Outcome {
  int status = -1;
  std::string output;
};

class HubScriptsTest : public ::testing::Test {
 protected:
  // Fakes for every tool the scripts call are installed first, so each call is recorded as an
  // argument list instead of touching the host. The calls start with "/usr/bin/sudo" whenever a
  // run is started through sudo.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the private hub needs root (mount namespaces)";
    for (const char* tool : {"/usr/bin/sudo", "/usr/bin/systemctl", "/usr/bin/svc",
                             "/usr/bin/apt-get", "/usr/bin/dpkg", "/usr/bin/chown"}) {
      hub_.InstallFake(tool);
    }
    Install("self-upgrade", kSelfUpgrade);
    Install("disable-trellan", kDisableTrellan);
    Install("vl-local-api", kLocalApi);
    Install("vl-apt-get", kAptGet);
    Install("vl-dpkg", kDpkg);
    for (const char* script : {"vl-installsigned", "vl-fixup-influxdb", "vl-fixup-dpkg-configure",
                               "vl-switch-archive"}) {
      Install(script, std::string("/usr/bin/") + script);
    }
  }

  // Places a file of the repository at an absolute path inside the hub.
  void Place(const std::string& source, const std::string& path, mode_t mode = 0644) {
    // The file goes into the hub, then its mode is set on the copy under "layer"; substr(1) drops
    // the leading slash so the absolute path joins under that directory.
    hub_.WriteFile(path, Slurp(source));
    chmod((hub_.path() / "layer" / path.substr(1)).c_str(), mode);
  }
  void Install(const std::string& script, const std::string& path) {
    Place(testing::SourceDir() + "/hub/" + script, path, 0755);
  }

  // Runs the argument list inside the hub from a scratch working directory.
  Outcome Run(const std::vector<std::string>& argv) {
    // The child gets the hub-wrapped argument list, the scratch directory as its working directory
    // and an output file there. A run still going after 60 s fails the expectation and reports
    // status -1.
    testing::ChildProcess child(hub_.Wrap(argv), work_.path().string(), work_ / "output");
    auto status = child.Wait(60s);
    EXPECT_TRUE(status.has_value()) << "still running";
    return {status.value_or(-1), child.Output()};
  }

  // Runs `program` once per argument in one hub session; the exit status of each run.
  std::vector<int> RunEach(const std::string& program, const std::vector<std::string>& arguments) {
    // Inside the shell, "sh" becomes $0 and the program $1; after the shift the loop runs the
    // program once per remaining argument, discards its output and prints its exit status. For
    // {"-v=-1", "--version"} both refused, the output is "2\n2\n", giving {2, 2}.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "p=$1; shift; for a; do \"$p\" \"$a\" >/dev/null 2>&1; "
                                  "echo $?; done",
                                  "sh", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Outcome outcome = Run(argv);
    std::vector<int> statuses;
    std::istringstream lines(outcome.output);
    // Each output line must be a number; any other line would make stoi throw.
    for (std::string line; std::getline(lines, line);) statuses.push_back(std::stoi(line));
    return statuses;
  }

  // The recorded calls, then a fresh record.
  Calls TakeCalls() {
    // Clearing after each take means every check sees only the calls made since the previous take.
    Calls calls = hub_.Calls();
    hub_.ClearCalls();
    return calls;
  }

  // The mode and owner of a file the hub wrote.
  std::string ModeOfWritten(const std::string& path) {
    // lstat reports a link itself rather than its target, and only the "upper" tree is looked at,
    // so a file the scripts did not write reads as "missing".
    struct stat st {};
    if (lstat((hub_.path() / "upper" / path.substr(1)).c_str(), &st) != 0) return "missing";
    char text[32];
    // The mode is masked to its permission bits and printed in octal with the numeric owner, so a
    // root-owned 0644 file reads "644 0:0".
    std::snprintf(text, sizeof text, "%o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
    return text;
  }
  // Where the test plants files, links and fifos that the scripts then find at the absolute path.
  std::filesystem::path Layer(const std::string& path) {
    return hub_.path() / "layer" / path.substr(1);
  }

  testing::HubSandbox hub_;
  testing::TempDir work_;
};

// The script reads the staged file and installs it as the drop-in; the users file is the password
// file the open template names.
const std::string kStagedConfig = "/var/lib/veltro/vlbodvar/mosquitto/vlbodvar.conf";
const std::string kDropIn = "/etc/mosquitto/conf.d/vlbodvar.conf";
const std::string kUsers = "/var/lib/veltro/vlbodvar/mosquitto/users";
// The closed template serves only port 1883 on loopback; the open one adds a password-protected
// listener on 1884. The trailing spaces after some values are part of the text: a copy without one
// of them is refused further down, so the match is byte-exact.
const std::string kClosedConfig =
    "per_listener_settings true\npersistence false \nmax_inflight_messages 400 \n"
    "max_queued_messages 200\n\nport 1883\nbind_address 127.0.0.1\nallow_anonymous true\n\n";
const std::string kOpenConfig =
    "per_listener_settings true\npersistence false \nmax_inflight_messages 400 \n"
    "max_queued_messages 200\n\nport 1883\nbind_address 127.0.0.1\nallow_anonymous true\n\n"
    "listener 1884\nallow_anonymous false\n"
    "password_file /var/lib/veltro/vlbodvar/mosquitto/users\n\n";

TEST_F(HubScriptsTest, SelfUpgrade) {
  const Call update = {"/usr/bin/apt-get", "-q", "update"};
  const Call restart = {"/bin/systemctl", "--no-block", "restart", "vlbodvar.service"};

  // Without a version the package is installed by name, and the service restart is the last call.
  EXPECT_EQ(Run({"sudo", kSelfUpgrade}).status, 0);
  EXPECT_EQ(TakeCalls(), (Calls{{"/usr/bin/sudo", kSelfUpgrade},
                                update,
                                {"/usr/bin/apt-get", "-qy", "install", "vlbodvar"},
                                restart}));

  // A version turns the install into "vlbodvar=1.2.3-4+b1~rc1" and adds --allow-downgrades.
  EXPECT_EQ(Run({"sudo", "-n", kSelfUpgrade, "-v=1.2.3-4+b1~rc1"}).status, 0);
  EXPECT_EQ(TakeCalls(), (Calls{{"/usr/bin/sudo", "-n", kSelfUpgrade, "-v=1.2.3-4+b1~rc1"},
                                update,
                                {"/usr/bin/apt-get", "-qy", "--allow-downgrades", "install",
                                 "vlbodvar=1.2.3-4+b1~rc1"},
                                restart}));

  // A failed refresh still installs from the current lists; a failed install fails the run
  // and restarts nothing.
  hub_.SetResponse("apt-get", "[ \"$2\" = update ] && exit 100; exit 0");
  // The fake fails only the "update" call with 100, yet the run succeeds and still ends with the
  // restart.
  EXPECT_EQ(Run({kSelfUpgrade}).status, 0);
  EXPECT_EQ(TakeCalls().back(), restart);
  hub_.SetResponse("apt-get", "for a; do [ \"$a\" = install ] && exit 100; done; exit 0");
  // Now the install fails, so the run exits 1 and the last call is not the restart.
  EXPECT_EQ(Run({kSelfUpgrade, "-v=2.0"}).status, 1);
  EXPECT_NE(TakeCalls().back(), restart);

  // Each malformed version form (separator, leading or trailing hyphen, the two-argument form) is
  // refused with 2 before any tool runs.
  EXPECT_EQ(RunEach(kSelfUpgrade, {"-v=1;reboot", "-v=-1", "--version", "1.0", "-v=1.0-"}),
            (std::vector<int>{2, 2, 2, 2, 2}));
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(HubScriptsTest, InstallSignedVerifiesWithTheConfiguredKeyring) {
  for (const char* file : {"vl-demo.deb", "vl-demo.deb.sig", "vl-demo.deb.other-sig",
                           "vlbodvar.deb", "vlbodvar.deb.sig"}) {
    Place(kFixtures + file, kCache + file);
  }
  Place(kFixtures + "keyring.gpg", "/usr/share/veltro-test/keyring.gpg");
  // The keyring is named in the config with a comment line and spaces around "=", and the script
  // picks it up in that form.
  hub_.WriteFile("/etc/veltro/vl-installsigned.conf",
                 "# deployment setting\nKEYRING = /usr/share/veltro-test/keyring.gpg\n");
  // dpkg checks that it is handed exactly the bytes that were verified.
  hub_.SetResponse("dpkg",
                   "[ \"$1\" = -i ] && cmp -s \"$2\" /var/lib/vlb-sandbox/expected.deb || exit 9");
  // The dpkg fake compares its package argument with this copy, which its response reads at
  // /var/lib/vlb-sandbox/expected.deb.
  std::filesystem::copy_file(kFixtures + "vl-demo.deb", hub_.path() / "control/expected.deb");

  const std::string deb = kCache + "vl-demo.deb";
  Outcome ok = Run({"sudo", "-n", "vl-installsigned", deb, deb + ".sig"});
  EXPECT_EQ(ok.status, 0) << ok.output;
  Calls calls = TakeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Call{"/usr/bin/sudo", "-n", "vl-installsigned", deb, deb + ".sig"}));
  // The package path dpkg gets is left unchecked here; the fake's byte comparison stands in for
  // it.
  ASSERT_EQ(calls[1].size(), 3u);
  EXPECT_EQ(calls[1][0], "/usr/bin/dpkg");
  EXPECT_EQ(calls[1][1], "-i");

  // Refusals: nothing is installed.
  hub_.WriteFile(kCache + "tampered.deb", Slurp(kFixtures + "vl-demo.deb") + "x");
  // Status 1 marks a failed check of the files, 2 a wrong number of arguments.
  struct Bad {
    const char* label;
    std::vector<std::string> args;
    int status;
  };
  for (const auto& bad :
       std::vector<Bad>{{"signed by another key", {deb, deb + ".other-sig"}, 1},
                        {"tampered package", {kCache + "tampered.deb", deb + ".sig"}, 1},
                        {"signature of another package", {deb, kCache + "vlbodvar.deb.sig"}, 1},
                        {"missing package", {kCache + "none.deb", deb + ".sig"}, 1},
                        {"one argument", {deb}, 2},
                        {"three arguments", {deb, deb + ".sig", "x"}, 2}}) {
    std::vector<std::string> argv{"vl-installsigned"};
    argv.insert(argv.end(), bad.args.begin(), bad.args.end());
    EXPECT_EQ(Run(argv).status, bad.status) << bad.label;
    EXPECT_TRUE(TakeCalls().empty()) << bad.label;
  }

  // The keyring path is a deployment setting: without the file, the default keyring is used.
  hub_.WriteFile("/etc/veltro/vl-installsigned.conf", "");
  // The config no longer names a keyring and the default path is still empty, so verification
  // fails until the keyring is placed there.
  EXPECT_EQ(Run({"vl-installsigned", deb, deb + ".sig"}).status, 1) << "no default keyring";
  Place(kFixtures + "keyring.gpg", "/usr/share/keyrings/veltro-packages.gpg");
  EXPECT_EQ(Run({"vl-installsigned", deb, deb + ".sig"}).status, 0);
  TakeCalls();

  // File names that look like options stay file names.
  std::filesystem::copy_file(kFixtures + "vl-demo.deb", work_ / "-demo.deb");
  std::filesystem::copy_file(kFixtures + "vl-demo.deb.sig", work_ / "-demo.sig");
  // These names are relative to the scratch directory; without sudo the only recorded call is
  // dpkg's.
  EXPECT_EQ(Run({"vl-installsigned", "-demo.deb", "-demo.sig"}).status, 0);
  EXPECT_EQ(TakeCalls().size(), 1u);

  // A failing dpkg fails the install.
  hub_.SetResponse("dpkg", "exit 1");
  EXPECT_EQ(Run({"vl-installsigned", deb, deb + ".sig"}).status, 1);
  TakeCalls();

  // The program's own package is followed by a restart of its service.
  hub_.SetResponse("dpkg", "exit 0");
  const std::string self = kCache + "vlbodvar.deb";
  // The self package gets dpkg plus a non-blocking restart of the service: two calls, since sudo
  // is not used.
  EXPECT_EQ(Run({"vl-installsigned", self, self + ".sig"}).status, 0);
  calls = TakeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (Call{"/bin/systemctl", "--no-block", "restart", "vlbodvar.service"}));
}

TEST_F(HubScriptsTest, DisableTrellan) {
  // Without a run file only the sudo call is recorded and the script still exits 0.
  EXPECT_EQ(Run({"sudo", kDisableTrellan}).status, 0) << "not installed: nothing to disable";
  EXPECT_EQ(TakeCalls().size(), 1u);

  hub_.WriteFile("/etc/service/trellan/run", "#!/bin/sh\n");
  EXPECT_EQ(Run({"sudo", kDisableTrellan}).status, 0);
  EXPECT_EQ(TakeCalls(), (Calls{{"/usr/bin/sudo", kDisableTrellan},
                                {"/usr/bin/svc", "-d", "/etc/service/trellan"}}));
  // The "down" file is written so the service stays down beyond this stop.
  EXPECT_TRUE(hub_.WrittenInside("/etc/service/trellan/down")) << "stays down";

  hub_.SetResponse("svc", "exit 111");
  // A failing svc makes the run exit 1; any argument makes it exit 2.
  EXPECT_EQ(Run({kDisableTrellan}).status, 1);
  EXPECT_EQ(Run({kDisableTrellan, "now"}).status, 2);
}

// A link planted as the "down" file is replaced, never written through.
TEST_F(HubScriptsTest, DisableTrellanDoesNotFollowAPlantedLink) {
  hub_.WriteFile("/etc/service/trellan/run", "#!/bin/sh\n");
  hub_.WriteFile("/etc/important", "keep\n");
  // The link is planted in the layer so the script finds it at the "down" path before it writes.
  std::filesystem::create_symlink("/etc/important", Layer("/etc/service/trellan/down"));
  EXPECT_EQ(Run({"sudo", kDisableTrellan}).status, 0);
  EXPECT_EQ(hub_.ReadFile("/etc/important"), "keep\n");
  EXPECT_FALSE(hub_.WrittenInside("/etc/important"));
  struct stat st {};
  ASSERT_EQ(lstat((hub_.path() / "upper/etc/service/trellan/down").c_str(), &st), 0);
  // The "down" in the upper tree is a regular file, not the link.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The broker runs as root and loads every drop-in: the script installs the daemon's template
// and nothing else (no "user root", no plugin, no other password file or include).
TEST_F(HubScriptsTest, LocalApiInstallsOnlyTheTemplate) {
  hub_.WriteFile(kUsers, "local-api:$7$hash\n");
  // Both templates are accepted; the closed one runs last, so it is what the refusals below must
  // leave in place.
  for (const std::string& config : {kOpenConfig, kClosedConfig}) {
    hub_.WriteFile(kStagedConfig, config);
    const Outcome outcome = Run({"sudo", kLocalApi});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(hub_.ReadFile(kDropIn), config);
    EXPECT_EQ(ModeOfWritten(kDropIn), "644 0:0");
    // Only the group of the users file changes, with -h so a link is not followed, and only while
    // its owner is vlbodvar.
    EXPECT_EQ(TakeCalls(),
              (Calls{{"/usr/bin/sudo", kLocalApi},
                     {"/usr/bin/chown", "-h", "--from=vlbodvar", ":mosquitto", kUsers}}));
  }

  // std::string::replace throws when `from` is missing, since find then yields npos, so a typo in
  // a case fails loudly instead of passing.
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // Each text differs from a template by one change: an added directive, a changed listener or
  // binding, a removed trailing space, a CRLF, a dropped final newline, no text at all, or
  // trailing padding.
  const std::vector<std::string> refused = {
      kOpenConfig + "user root\n",
      kOpenConfig + "plugin /var/lib/veltro/vlbodvar/evil.so\n",
      replace(kOpenConfig, "allow_anonymous false\n", "allow_anonymous true\n"),
      replace(kOpenConfig, "password_file /var/lib/veltro/vlbodvar/mosquitto/users",
              "password_file /etc/shadow"),
      replace(kOpenConfig, "listener 1884\n", "listener 1884 0.0.0.0\n"),
      replace(kOpenConfig, "listener 1884\n", "listener 1883\n"),
      replace(kOpenConfig, "listener 1884\n", "listener 99999\n"),
      replace(kOpenConfig, "listener 1884\n", "include_dir /tmp\n"),
      replace(kClosedConfig, "max_inflight_messages 400 \n", "max_inflight_messages 400\n"),
      replace(kClosedConfig, "bind_address 127.0.0.1\n", "bind_address 0.0.0.0\n"),
      replace(kClosedConfig, "persistence false \n", "persistence false \r\n"),
      kClosedConfig.substr(0, kClosedConfig.size() - 1),
      "",
      kClosedConfig + std::string(5000, '#'),
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    hub_.WriteFile(kStagedConfig, refused[i]);
    EXPECT_EQ(Run({kLocalApi}).status, 1);
    // The drop-in still holds the closed template from the last accepted run of the first loop.
    EXPECT_EQ(hub_.ReadFile(kDropIn), kClosedConfig) << "the installed drop-in stays";
    EXPECT_TRUE(TakeCalls().empty());
  }

  // A link in the daemon's directory is not followed, even to a file of the template's form.
  std::filesystem::remove(Layer(kStagedConfig));
  hub_.WriteFile("/etc/template-copy", kOpenConfig);
  std::filesystem::create_symlink("/etc/template-copy", Layer(kStagedConfig));
  EXPECT_EQ(Run({kLocalApi}).status, 1);
  EXPECT_EQ(hub_.ReadFile(kDropIn), kClosedConfig);
  // An extra argument is refused with 2.
  EXPECT_EQ(Run({kLocalApi, "/tmp/other.conf"}).status, 2);
}

// Installs of exact, existing names only, never a removal or pattern; downgrades only of the
// maker's packages.
TEST_F(HubScriptsTest, AptGetWrapperInstallsOnlyExactNames) {
  hub_.InstallFake("/usr/bin/apt-cache");
  // The fake knows six package names; "show" gives a maker's maintainer line only for names
  // starting with vlbodvar.
  hub_.SetResponse("apt-cache", R"SH(case "$1" in
  pkgnames) printf 'zstd\nzstd-dbg\nlibfoo1.2\nvlbodvar\nsudo\ng++\n' ;;
  show) case "$3" in
    vlbodvar*) printf 'Package: vlbodvar\nMaintainer: Veltro Hub Team <hub-support@veltro.io>\n' ;;
    *) printf 'Package: x\nMaintainer: Debian Maintainers <x@debian.org>\n' ;;
  esac ;;
esac)SH");
  // Accepted lists reach apt-get unchanged, as its last recorded call.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-qy", "install", "zstd"},
           {"-qy", "install", "g++"},
           {"-qy", "install", "libfoo1.2=1:1.2-3~b1"},
           {"-qy", "install", "vlbodvar=1.0", "--allow-downgrades"}}) {
    std::vector<std::string> argv{"sudo", kAptGet};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome outcome = Run(argv);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    Call expected{"/usr/bin/apt-get"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(TakeCalls().back(), expected);
  }

  struct Refused {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 refuses the form: a trailing "-" or ".", a glob, a one-letter name, a bad version, an
  // option as name, remove, two names, an extra option or no -qy. Status 1 refuses a name not
  // listed exactly ("zstd-db" is only a prefix of "zstd-dbg") or a downgrade of a package whose
  // maintainer is not the maker's.
  for (const auto& bad :
       std::vector<Refused>{{{"-qy", "install", "zstd-"}, 2},
                            {{"-qy", "install", "zstd."}, 2},
                            {{"-qy", "install", "zs*"}, 2},
                            {{"-qy", "install", "z"}, 2},
                            {{"-qy", "install", "zstd=1.0-"}, 2},
                            {{"-qy", "install", "zstd="}, 2},
                            {{"-qy", "install", "-ozstd"}, 2},
                            {{"-qy", "remove", "zstd"}, 2},
                            {{"-qy", "install", "zstd", "zstd-dbg"}, 2},
                            {{"-qy", "install", "zstd", "--allow-remove-essential"}, 2},
                            {{"install", "zstd"}, 2},
                            {{"-qy", "install", "zstd-db"}, 1},
                            {{"-qy", "install", "sudo=1.8.0", "--allow-downgrades"}, 1},
                            {{"-qy", "install", "zstd", "--allow-downgrades"}, 1}}) {
    std::vector<std::string> argv{kAptGet};
    argv.insert(argv.end(), bad.args.begin(), bad.args.end());
    EXPECT_EQ(Run(argv).status, bad.status) << ::testing::PrintToString(bad.args);
    // apt-cache may be consulted, but apt-get never runs for a refusal.
    for (const Call& call : TakeCalls()) {
      EXPECT_NE(call.front(), "/usr/bin/apt-get") << ::testing::PrintToString(bad.args);
    }
  }
}

TEST_F(HubScriptsTest, DpkgWrapperNeverPurgesWhatTheSystemNeeds) {
  hub_.InstallFake("/usr/bin/dpkg-query");
  // The fake answers by its fifth argument; an unknown name exits 1, and "ghost" below shows such
  // a name is still purged.
  hub_.SetResponse("dpkg-query", R"SH(case "$5" in
  base-files) echo "yes required" ;;
  libc6) echo " required" ;;
  zstd) echo " optional" ;;
  *) exit 1 ;;
esac)SH");
  for (const char* name : {"zstd", "ghost"}) {
    EXPECT_EQ(Run({"sudo", kDpkg, "-P", name}).status, 0) << name;
    EXPECT_EQ(TakeCalls().back(), (Call{"/usr/bin/dpkg", "-P", name}));
  }
  // Both outputs end in "required", though the first field differs, and both purges are refused
  // with 1.
  for (const char* name : {"base-files", "libc6"}) {
    EXPECT_EQ(Run({kDpkg, "-P", name}).status, 1) << name;
    for (const Call& call : TakeCalls()) EXPECT_NE(call.front(), "/usr/bin/dpkg") << name;
  }
  // A malformed name, an option in the name's place, another action or an extra argument is
  // refused with 2.
  EXPECT_EQ(Run({kDpkg, "-P", "zstd-"}).status, 2);
  EXPECT_EQ(Run({kDpkg, "-P", "--force-all"}).status, 2);
  EXPECT_EQ(Run({kDpkg, "-i", "zstd"}).status, 2);
  EXPECT_EQ(Run({kDpkg, "-P", "zstd", "x"}).status, 2);
  for (const Call& call : TakeCalls()) EXPECT_NE(call.front(), "/usr/bin/dpkg");
}

// Only regular files of a bounded size are read, with the caller's rights; an older version
// needs the caller to ask for it.
TEST_F(HubScriptsTest, InstallSignedRefusesLinksSpecialFilesHugeFilesAndSilentDowngrades) {
  for (const char* file : {"vl-demo.deb", "vl-demo.deb.sig"})
    Place(kFixtures + file, kCache + file);
  Place(kFixtures + "keyring.gpg", "/usr/share/keyrings/veltro-packages.gpg");
  const std::string deb = kCache + "vl-demo.deb";
  const std::string sig = deb + ".sig";

  std::filesystem::create_symlink(deb, Layer(kCache + "link.deb"));
  std::filesystem::create_symlink(sig, Layer(kCache + "link.deb.sig"));
  ASSERT_EQ(mkfifo(Layer(kCache + "fifo.deb").c_str(), 0644), 0);
  { std::ofstream huge(Layer(kCache + "huge.deb")); }
  // The file is grown beyond the script's size cap without writing its content.
  std::filesystem::resize_file(Layer(kCache + "huge.deb"), 104857601);
  struct Bad {
    const char* label;
    std::vector<std::string> args;
  };
  for (const auto& bad : std::vector<Bad>{{"linked package", {kCache + "link.deb", sig}},
                                          {"linked signature", {deb, kCache + "link.deb.sig"}},
                                          {"fifo", {kCache + "fifo.deb", sig}},
                                          {"device", {"/dev/zero", sig}},
                                          {"over the size cap", {kCache + "huge.deb", sig}}}) {
    std::vector<std::string> argv{"vl-installsigned"};
    argv.insert(argv.end(), bad.args.begin(), bad.args.end());
    EXPECT_EQ(Run(argv).status, 1) << bad.label;
    EXPECT_TRUE(TakeCalls().empty()) << bad.label;
  }

  // Version 1.0 over an installed 2.0: refused unless asked for.
  hub_.InstallFake("/usr/bin/dpkg-query");
  // dpkg-query reports 2.0 installed; the dpkg fake says "1.0 lt 2.0" is true and any other
  // comparison false, so the refusal shows the script compared the package's 1.0 with the
  // installed 2.0.
  hub_.SetResponse("dpkg-query", "printf 'installed 2.0'");
  hub_.SetResponse("dpkg",
                   R"SH([ "$1" = --compare-versions ] && [ "$2 $3 $4" = "1.0 lt 2.0" ] && exit 0
[ "$1" = --compare-versions ] && exit 1
exit 0)SH");
  EXPECT_EQ(Run({"vl-installsigned", deb, sig}).status, 1);
  for (const Call& call : TakeCalls()) {
    EXPECT_FALSE(call.size() > 1 && call[0] == "/usr/bin/dpkg" && call[1] == "-i") << "installed";
  }
  // With --allow-downgrade before the files the install goes ahead and ends with dpkg -i.
  const Outcome asked = Run({"vl-installsigned", "--allow-downgrade", deb, sig});
  EXPECT_EQ(asked.status, 0) << asked.output;
  const Calls calls = TakeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().at(1), "-i");
  // The same flag after the files is refused as a usage error.
  EXPECT_EQ(Run({"vl-installsigned", deb, sig, "--allow-downgrade"}).status, 2);
}

TEST_F(HubScriptsTest, FixupInfluxdb) {
  // An empty meta.db is enough for the script to go through the full repair.
  hub_.WriteFile("/var/lib/influxdb/meta/meta.db", "");
  EXPECT_EQ(Run({"sudo", "vl-fixup-influxdb"}).status, 0);
  const std::string unit = "influxdb.service";
  // The service is stopped before ownership changes, its failed state cleared, started again and
  // then checked with is-active.
  EXPECT_EQ(TakeCalls(), (Calls{{"/usr/bin/sudo", "vl-fixup-influxdb"},
                                {"/bin/systemctl", "stop", unit},
                                {"/usr/bin/chown", "-R", "influxdb:influxdb", "/var/lib/influxdb"},
                                {"/bin/systemctl", "reset-failed", unit},
                                {"/bin/systemctl", "start", unit},
                                {"/bin/systemctl", "--quiet", "is-active", unit}}));

  // is-active exits 3, so the run fails with 1 although every earlier step succeeded.
  hub_.SetResponse("systemctl", "[ \"$2\" = is-active ] && exit 3; exit 0");
  EXPECT_EQ(Run({"vl-fixup-influxdb"}).status, 1) << "not running afterwards";
}

TEST_F(HubScriptsTest, FixupDpkgConfigure) {
  EXPECT_EQ(Run({"sudo", "-n", "vl-fixup-dpkg-configure"}).status, 0);
  EXPECT_EQ(TakeCalls(),
            (Calls{{"/usr/bin/sudo", "-n", "vl-fixup-dpkg-configure"},
                   {"/usr/bin/dpkg", "--force-confdef", "--force-confold", "--configure", "-a"}}));
  // A failing dpkg configure makes the script exit 1.
  hub_.SetResponse("dpkg", "exit 2");
  EXPECT_EQ(Run({"vl-fixup-dpkg-configure"}).status, 1);
}

TEST_F(HubScriptsTest, SwitchArchive) {
  const std::string sources = "/etc/apt/sources.list.d/veltro.list";
  const std::string original =
      "# the maker's archive\n"
      "deb [signed-by=/usr/share/keyrings/veltro-packages.gpg arch=armhf] "
      "https://apt.veltro.example/debian stable main\n"
      "deb-src https://apt.veltro.example/debian stable main\n";
  hub_.WriteFile(sources, original);

  // Only the suite field of the deb and deb-src lines changes; the comment and signed-by options
  // stay, and the lists are refreshed once.
  EXPECT_EQ(Run({"sudo", "vl-switch-archive", "beta_2-x"}).status, 0);
  EXPECT_EQ(TakeCalls(), (Calls{{"/usr/bin/sudo", "vl-switch-archive", "beta_2-x"},
                                {"/usr/bin/apt-get", "-q", "update"}}));
  EXPECT_EQ(hub_.ReadFile(sources),
            "# the maker's archive\n"
            "deb [signed-by=/usr/share/keyrings/veltro-packages.gpg arch=armhf] "
            "https://apt.veltro.example/debian beta_2-x main\n"
            "deb-src https://apt.veltro.example/debian beta_2-x main\n");

  // Names that are not plain words change nothing and run nothing.
  const std::vector<std::string> bad = {"",     "-rf",   "../../x", "a b", "a;reboot",
                                        "v1.2", "$(id)", "ünï",     "_x",  std::string(65, 'a')};
  EXPECT_EQ(RunEach("vl-switch-archive", bad), std::vector<int>(bad.size(), 2));
  EXPECT_TRUE(TakeCalls().empty());
  // No refused name reached the sources file.
  EXPECT_EQ(hub_.ReadFile(sources).find("aaaa"), std::string::npos);
  EXPECT_EQ(Run({"vl-switch-archive", std::string(64, 'a')}).status, 0);
  TakeCalls();

  // A refresh that fails puts the previous source back.
  std::filesystem::remove(hub_.path() / "upper" / sources.substr(1));
  hub_.WriteFile(sources, original);
  hub_.SetResponse("apt-get", "exit 100");
  // A failed refresh exits 1 and restores the previous source.
  EXPECT_EQ(Run({"vl-switch-archive", "beta"}).status, 1);
  EXPECT_EQ(hub_.ReadFile(sources), original);
  // A missing argument is refused with 2.
  EXPECT_EQ(Run({"vl-switch-archive"}).status, 2);
}

}  // namespace
}  // namespace vlbodvar
