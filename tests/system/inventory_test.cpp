/*
 * Tests the app manager through AppManagerFixture, whose executor records each command and fails
 * those in its failing set with "exit status 1". The tests cover loading and saving the
 * installed-apps inventory, the install and uninstall commands, and the package cache rebuilt from
 * the status file and the upgrade listing. The cache refresh also runs in the background.
 * ZoneScope pins the time zone that local timestamps use. Gate is called from the fixture's hook
 * on the executor's thread, so it holds one command in the middle of a background job. The test
 * can then act while that job runs and release it afterwards.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "common/time_format.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "system/app_manager_fixture.h"
#include "system/installed_apps_file.h"

namespace vlbodvar::system::test {
namespace {

using namespace std::chrono_literals;

// Sets the process's zone for one test.
class ZoneScope {
 public:
  // Keeps any earlier TZ value for the destructor. tzset makes the C library reread the zone;
  // without it, local time conversions would keep the old one.
  explicit ZoneScope(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the earlier value, or removes TZ if there was none, so later tests see the process's
  // original zone.
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ apart from one that was set, since old_ alone cannot show that.
  bool had_ = false;
  std::string old_;
};

// Holds calls matching a predicate until released.
class Gate {
 public:
  // Counts the caller and wakes AwaitWaiting before it sleeps. The held command therefore stays
  // blocked inside the executor until Open is called.
  void Block(const Call& call) {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    (void)call;
  }
  // waiting_ never goes down, so this also returns for calls that were released long ago; it only
  // proves that count calls reached Block.
  void AwaitWaiting(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  // open_ is never reset, so every later Block returns at once; a test that needs to hold a
  // command again uses a new Gate.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Keeps the cache's order, so tests compare the exact sequence of package names.
std::vector<std::string> Names(const std::vector<dpkg::Package>& packages) {
  std::vector<std::string> names;
  for (const auto& p : packages) names.push_back(p.Package);
  return names;
}

// The upgrade listing that every cache rebuild runs; the hooks recognise a rebuild by this exact
// call.
const Call kAptList = {"/usr/bin/apt", "list", "--upgradable"};

// For each case the fixture writes the content, or no file when it is empty. The test then checks
// the names loaded and that exactly one matching log line appears. Keys are matched without regard
// to case, unknown keys are ignored, and a JSON null loads as an empty inventory.
TEST(InventoryFileTest, LoadingAtConstruction) {
  struct Case {
    const char* label;
    std::string content;  // empty: no file
    std::vector<std::string> apps;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"missing", "", {}, "Installed app file doesn't exist."},
      {"not JSON", "[{", {}, "Installed app file exists but has invalid content"},
      {"not an array",
       R"({"AppName":"x"})",
       {},
       "Installed app file exists but has invalid content"},
      {"field of wrong type",
       R"([{"AppName":5}])",
       {},
       "Installed app file exists but has invalid content"},
      {"element of wrong type",
       R"(["x"])",
       {},
       "Installed app file exists but has invalid content"},
      {"keys without case, unknown keys",
       R"([{"appname":"a","Extra":1},{"AppName":"b"}])",
       {"a", "b"},
       "Installed apps file loaded successfully.Size = 2"},
      {"null", "null", {}, "Installed apps file loaded successfully.Size = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case, so the count of one holds per case and not over the whole loop.
    testing::LogCapture logs;
    AppManagerFixture fx(c.content);
    std::vector<std::string> apps;
    for (const auto& r : fx.manager().InstalledApps()) apps.push_back(r.AppName);
    EXPECT_EQ(apps, c.apps);
    EXPECT_EQ(logs.WithMessage(c.log).size(), 1u);
  }
}

// The same instant in three zones. Two hours ahead of UTC turns 12:03:09 into 14:03:09 with
// +02:00. St_Johns, two and a half hours behind, gives 09:33:09 with -02:30, which shows that
// half-hour offsets keep their minutes.
TEST(InventoryFileTest, InstallTimeIsRfc3339InLocalZone) {
  const auto time = common::Clock::TimePoint(AppManagerFixture::kNow);
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"UTC", "2024-05-01T12:03:09Z"},
      {"Europe/Oslo", "2024-05-01T14:03:09+02:00"},
      {"America/St_Johns", "2024-05-01T09:33:09-02:30"},
  };
  for (const auto& [zone, text] : cases) {
    // Made inside the loop, so each zone is undone before the next one is set.
    ZoneScope scope(zone);
    EXPECT_EQ(common::FormatRfc3339Local(time), text) << zone;
  }
}

TEST(InstallTest, NewAppsJoinTheInventoryFile) {
  ZoneScope utc("UTC");
  // With a 022 mask a file created as 0644 would stay 0644, so the 0600 checked below must come
  // from the manager itself.
  const mode_t old_mask = umask(022);
  AppManagerFixture fx;
  EXPECT_FALSE(fx.dir().Exists("installed_apps.json"));

  ASSERT_FALSE(fx.manager().InstallApp(Name("newapp"), "1.0"));
  ASSERT_FALSE(fx.manager().InstallApp(Name("other"), ""));
  // apt-get still runs for bexmo, but the inventory written below holds only newapp and other.
  ASSERT_FALSE(fx.manager().InstallApp(Name("bexmo"), "1.1")) << "listed in the package database";
  umask(old_mask);

  // The version is added as "=version" only when it is not empty, so other is installed with no
  // version.
  EXPECT_EQ(fx.Runs(),
            (std::vector<Call>{
                {"sudo", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "newapp=1.0"},
                {"sudo", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "other"},
                {"sudo", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "bexmo=1.1"}}));
  // InstalledAt comes from the fixture's fixed clock in UTC, and every field is written, empty
  // ones included.
  EXPECT_EQ(fx.dir().Read("installed_apps.json"),
            R"([{"AppName":"newapp","AppVersion":"1.0","AppType":"","InstanceId":"",)"
            R"("InstalledAt":"2024-05-01T12:03:09Z","UpdatedAt":""},)"
            R"({"AppName":"other","AppVersion":"","AppType":"","InstanceId":"",)"
            R"("InstalledAt":"2024-05-01T12:03:09Z","UpdatedAt":""}])");
  struct stat st {};
  ASSERT_EQ(stat((fx.dir() / "installed_apps.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh manager reads the same inventory back.
  AppManagerFixture reread(fx.dir().Read("installed_apps.json"));
  EXPECT_EQ(reread.manager().InstalledApps(), fx.manager().InstalledApps());
}

// One capture covers all the blocks, so each message must appear exactly once over the whole test.
TEST(InstallTest, FailuresAndSpecialPackages) {
  testing::LogCapture logs;
  {
    SCOPED_TRACE("apt-get fails");
    AppManagerFixture fx;
    fx.failing.insert(
        {"sudo", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "newapp"});
    EXPECT_EQ(fx.manager().InstallApp(Name("newapp"), "").Message(), "exit status 1");
    EXPECT_TRUE(fx.manager().InstalledApps().empty());
    EXPECT_EQ(logs.WithMessage("App-get install failed with error .Err :exit status 1").size(), 1u);
  }
  {
    SCOPED_TRACE("the inventory cannot be saved");
    // The inventory path lies in a directory that does not exist. The save fails and is only
    // logged, the install still succeeds, and the record stays in memory.
    AppManagerFixture fx("", true, "no-such-dir/installed_apps.json");
    EXPECT_FALSE(fx.manager().InstallApp(Name("newapp"), ""));
    EXPECT_EQ(fx.manager().InstalledApps().size(), 1u) << "kept in memory";
    EXPECT_EQ(logs.WithPrefix("Can't save installed apps object into file. Err:").size(), 1u);
  }
  {
    SCOPED_TRACE("the program itself");
    AppManagerFixture fx;
    // The program itself is installed by starting self-upgrade and not apt-get; the requested
    // version appears in no command and no inventory record is made.
    EXPECT_FALSE(fx.manager().InstallApp(Name("vlbodvar"), "9.9"));
    const Call upgrade = {"sudo", "/usr/share/veltro/vlbodvar/self-upgrade"};
    EXPECT_EQ(fx.Runs(), std::vector<Call>{upgrade});
    // Started detached, its output going to a log file in the working directory.
    EXPECT_EQ(fx.executor().DetachedLogs(), std::vector<std::string>{"self-upgrade.log"});
    EXPECT_TRUE(fx.manager().InstalledApps().empty());
    EXPECT_FALSE(fx.dir().Exists("installed_apps.json"));
  }
  {
    SCOPED_TRACE("the self-upgrade cannot be started");
    AppManagerFixture fx;
    // A self-upgrade that fails to start is logged and not returned as an error.
    fx.failing.insert({"sudo", "/usr/share/veltro/vlbodvar/self-upgrade"});
    EXPECT_FALSE(fx.manager().InstallApp(Name("vlbodvar"), ""));
    EXPECT_EQ(logs.WithMessage("<appman> self-upgrade could not be started").size(), 1u);
  }
  {
    SCOPED_TRACE("a local build of the program");
    AppManagerFixture fx;
    // The local build is refused before any command runs.
    common::Error err = fx.manager().InstallApp(Name("vlbodvar-local"), "1.0");
    EXPECT_EQ(err.Message(), "vlbodvar-local cannot be installed from the package archive");
    EXPECT_TRUE(fx.Runs().empty());
    EXPECT_TRUE(fx.manager().InstalledApps().empty());
  }
}

TEST(InventoryFileTest, ReplacedWholeWithTheLastGoodVersionAsBackup) {
  const std::string good = R"([{"AppName":"first","AppVersion":"","AppType":"","InstanceId":"",)"
                           R"("InstalledAt":"","UpdatedAt":""}])";
  {
    // A save moves the previous file to .bak and leaves no .tmp file behind.
    SCOPED_TRACE("each save keeps the previous file");
    AppManagerFixture fx(good);
    ASSERT_FALSE(fx.manager().InstallApp(Name("second"), ""));
    EXPECT_EQ(fx.dir().Read("installed_apps.json.bak"), good);
    EXPECT_EQ(fx.manager().InstalledApps().size(), 2u);
    EXPECT_FALSE(fx.dir().Exists("installed_apps.json.tmp"));
  }
  {
    SCOPED_TRACE("a damaged file is read from the backup, which the next save keeps");
    testing::LogCapture logs;
    AppManagerFixture fx;
    // The files are damaged after the fixture's own manager has loaded, so a second manager is
    // built on the same paths to read them at startup.
    fx.dir().Write("installed_apps.json", R"([{"AppName":"fir)");
    fx.dir().Write("installed_apps.json.bak", good);
    AppManagerOptions options;
    options.installed_apps_file = fx.dir() / "installed_apps.json";
    options.dpkg_status_file = fx.dir() / "status";
    auto manager = NewAppManager(fx.executor(), fx.tools(), nullptr, options);
    std::vector<std::string> names;
    for (const auto& r : manager->InstalledApps()) names.push_back(r.AppName);
    EXPECT_EQ(names, std::vector<std::string>{"first"});
    EXPECT_EQ(logs.WithMessage("Installed apps loaded from the backup file. Size = 1").size(), 1u);

    ASSERT_FALSE(manager->InstallApp(Name("second"), ""));
    manager->WaitForBackgroundWork();
    // The backup still holds the good content after the save: the damaged file was not moved over
    // it.
    EXPECT_EQ(fx.dir().Read("installed_apps.json.bak"), good);
    EXPECT_EQ(*DecodeInstalledApps(fx.dir().Read("installed_apps.json")), manager->InstalledApps());
    EXPECT_EQ(manager->InstalledApps().size(), 2u);
  }
}

// Only the first record named inv-app is removed, whatever version is passed. The records that
// remain are written again with every field, and empty defaults fill the missing ones.
TEST(UninstallTest, RemovesThePackageAndTheFirstInventoryRecord) {
  const std::string inventory =
      R"([{"AppName":"inv-app","AppVersion":"1"},{"AppName":"keep"},{"AppName":"inv-app","AppVersion":"2"}])";
  AppManagerFixture fx(inventory);
  ASSERT_FALSE(fx.manager().UninstallApp(Name("inv-app"), "ignored"));
  EXPECT_EQ(fx.Runs(),
            (std::vector<Call>{{"sudo", "/usr/share/veltro/vlbodvar/vl-dpkg", "-P", "inv-app"}}));
  EXPECT_EQ(
      fx.dir().Read("installed_apps.json"),
      R"([{"AppName":"keep","AppVersion":"","AppType":"","InstanceId":"","InstalledAt":"","UpdatedAt":""},)"
      R"({"AppName":"inv-app","AppVersion":"2","AppType":"","InstanceId":"","InstalledAt":"","UpdatedAt":""}])");

  // Allowed by the package database, the whitelist or the updater; the inventory is unchanged.
  for (const char* app : {"bexmo", "hemnor", "upd-app"}) {
    EXPECT_FALSE(fx.manager().UninstallApp(Name(app), "")) << app;
  }
  EXPECT_EQ(fx.manager().InstalledApps().size(), 2u);
}

TEST(UninstallTest, RefusalsAndFailures) {
  AppManagerFixture fx(R"([{"AppName":"inv-app"}])");
  // Each of these, tolvan included though it is in the package cache, is refused with the same
  // message before any command runs.
  for (const char* app : {"curl", "ghost", "tolvan", "ssh"}) {
    EXPECT_EQ(fx.manager().UninstallApp(Name(app), "").Message(), "unsafe operation is not allowed")
        << app;
  }
  EXPECT_TRUE(fx.Runs().empty());

  testing::LogCapture logs;
  // When the purge fails, the inventory record stays and the failure is logged once.
  fx.failing.insert({"sudo", "/usr/share/veltro/vlbodvar/vl-dpkg", "-P", "inv-app"});
  EXPECT_EQ(fx.manager().UninstallApp(Name("inv-app"), "").Message(), "exit status 1");
  EXPECT_EQ(fx.manager().InstalledApps().size(), 1u);
  EXPECT_EQ(logs.WithMessage("dpkg uninstall failed with error .Err :exit status 1").size(), 1u);
}

// The cache holds these five packages in this order. Only tolvan gets an AvailableVersion from the
// upgrade listing. Lookups are case-sensitive, so Bexmo is not found, and a null package is not a
// userspace package.
TEST(InstalledAppsCacheTest, KeepsSystemAndMakersPackagesWithUpgrades) {
  AppManagerFixture fx;
  auto cache = fx.manager().ReloadInstalledAppsCache();
  EXPECT_EQ(Names(cache),
            (std::vector<std::string>{"bexmo", "tolvan", "zentui", "brondexthing", "hpage"}));
  ASSERT_TRUE(fx.manager().GetAppPackageInfo("tolvan").has_value());
  EXPECT_EQ(fx.manager().GetAppPackageInfo("tolvan")->AvailableVersion, "2.1");
  EXPECT_EQ(fx.manager().GetAppPackageInfo("bexmo")->AvailableVersion, "");
  EXPECT_FALSE(fx.manager().GetAppPackageInfo("curl").has_value());
  EXPECT_FALSE(fx.manager().GetAppPackageInfo("Bexmo").has_value());
  EXPECT_FALSE(IsUserspaceVLPackage(nullptr));
}

TEST(InstalledAppsCacheTest, ReadFailures) {
  testing::LogCapture logs;
  AppManagerFixture fx;
  // A failing upgrade listing still gives the full cache from the status file, with empty
  // available versions and one logged line ending in a newline.
  fx.executor().Expect("/usr/bin/apt", "", common::Error("exit status 100"));
  auto cache = fx.manager().ReloadInstalledAppsCache();
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_EQ(fx.manager().GetAppPackageInfo("tolvan")->AvailableVersion, "");
  EXPECT_EQ(logs.WithMessage("Upgrade lookup returned error: exit status 100\n").size(), 1u);

  // Without the status file the reload returns an empty list and logs one error line, yet lookups
  // still find tolvan in the earlier cache.
  std::filesystem::remove(fx.dir() / "status");
  EXPECT_TRUE(fx.manager().ReloadInstalledAppsCache().empty());
  EXPECT_EQ(logs.WithPrefix("Error: ").size(), 1u);
  EXPECT_TRUE(fx.manager().GetAppPackageInfo("tolvan").has_value()) << "old cache kept";
}

// A rebuild in progress makes further rebuilds return the current cache at once; a filled
// cache is returned at once while a rebuild runs in the background.
TEST(InstalledAppsCacheTest, ConcurrentReadersDoNotWaitForARunningRebuild) {
  AppManagerFixture fx;
  Gate gate;
  fx.hook = [&gate](const Call& call) {
    if (call == kAptList) gate.Block(call);
  };
  // The first rebuild runs on another thread and is held inside the upgrade listing.
  auto first = std::async(std::launch::async, [&] { return fx.manager().GetInstalledApps(); });
  gate.AwaitWaiting(1);
  // While that rebuild is held, a reload returns the current cache, which is still empty, instead
  // of waiting.
  EXPECT_TRUE(fx.manager().ReloadInstalledAppsCache().empty()) << "old (empty) cache at once";
  gate.Open();
  EXPECT_EQ(first.get().size(), 5u);
  fx.manager().WaitForBackgroundWork();

  Gate second_gate;
  fx.hook = [&second_gate](const Call& call) {
    if (call == kAptList) second_gate.Block(call);
  };
  // With the cache already filled, the call returns it at once and starts a rebuild in the
  // background; the gate then shows that rebuild reaching the listing before it is released.
  EXPECT_EQ(fx.manager().GetInstalledApps().size(), 5u) << "filled cache returned at once";
  second_gate.AwaitWaiting(1);  // the background rebuild is running
  second_gate.Open();
}

// CheckForUpdates returns at once and runs apt-get update in the background. A second call made
// while that update is held starts nothing new. Only after the update succeeds does the cache
// rebuild run the upgrade listing.
TEST(ArchiveRefreshTest, RunsAptGetUpdateOnceInTheBackgroundThenRebuilds) {
  AppManagerFixture fx;
  Gate gate;
  const Call update = {"sudo", "apt-get", "update"};
  fx.hook = [&](const Call& call) {
    if (call == update) gate.Block(call);
  };
  EXPECT_FALSE(fx.manager().CheckForUpdates());
  gate.AwaitWaiting(1);
  EXPECT_FALSE(fx.manager().CheckForUpdates()) << "a running refresh is not started again";
  gate.Open();
  fx.manager().WaitForBackgroundWork();
  EXPECT_EQ(fx.executor().Calls(), (std::vector<Call>{update, kAptList}));
  EXPECT_TRUE(fx.manager().GetAppPackageInfo("bexmo").has_value());

  testing::LogCapture logs;
  // A failed update is logged and adds only its own call, three in all, with no rebuild after it.
  fx.failing.insert(update);
  EXPECT_FALSE(fx.manager().CheckForUpdates());
  fx.manager().WaitForBackgroundWork();
  EXPECT_EQ(logs.WithMessage("App-get update failed with error .Err :exit status 1").size(), 1u);
  EXPECT_EQ(fx.executor().Calls().size(), 3u) << "no rebuild after a failed refresh";
}

}  // namespace
}  // namespace vlbodvar::system::test
