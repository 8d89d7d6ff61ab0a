/*
 * Tests the updater engine through the fixture: the notification check, the scheduled update run,
 * manual runs, single-package requests, version reports and the task wrapper. Each test scripts
 * the strategy, manifest, installed packages and failures, calls an engine method, then checks the
 * commands run, the signed installs, the bus messages and updater.json. The cases pin which
 * offered version each strategy picks, that failed changes are counted while the run goes on, that
 * a stop ends a run between changes, that the own package is changed last in a background job, and
 * that concurrent calls keep one store. A falsy Error means success.
 */
#include "internal/updater/updater.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "internal/updater/state.h"
#include "internal/updater/tasks.h"
#include "updater_fixture.h"

namespace vlbodvar::internal::updater {
namespace {

// The answer topic put on requests; tests check that replies and reports go to it.
constexpr const char* kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

// A null-valued request. An empty resp_to models a request without an answer topic, whose version
// report then goes to the event topic.
bus::ZentMessage Request(const std::string& type, const std::string& resp_to = kReplyTopic) {
  bus::ZentMessage request = bus::NewNullMessage(type, "vlbodvar");
  request.ResponseToTopic = resp_to;
  return request;
}

common::PackageName Name(const std::string& text) {
  // Dereferences the parse result without checking it, so only valid names may be passed.
  return *common::PackageName::Parse(text);
}

TEST_F(UpdaterTest, CriticalUpdateInstallsTheRecommendedVersionAfterACriticalNotice) {
  // Under the fixture's critical strategy, a critical 1.1 is offered above the installed 1.0. The
  // notice says Critical, and the run installs the recommended 1.3, not 1.1 and not the latest
  // 1.4.
  Installed({{"alpha", "1.0"}});
  Manifest({Entry("alpha", Offer().Critical("1.1").Recommended("1.3").Latest("1.4"))});

  EXPECT_FALSE(updater_->CheckNotify());
  EXPECT_EQ(Notifications(), std::vector<std::string>{"planned_updates-Critical"});
  EXPECT_FALSE(updater_->CheckUpdate());

  EXPECT_EQ(runner_.Calls(), (std::vector<Call>{AptUpdate(), AptInstall("alpha=1.3")}));
  // The force flags pin how often, and in which order, the manifest is fetched across the two
  // checks and the run; an added or dropped fetch changes this list.
  EXPECT_EQ(registry_->Forces(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(
      Reports(kUpdateReportType),
      (std::vector<common::Json>{Report("planned", 1, 0, 0, ""), Report("executed", 0, 1, 0, "")}));
  EXPECT_TRUE(updater_->IsInstalled("alpha"));
  // The engine records the package it installed even though the fake status file still says 1.0.
  EXPECT_EQ(Stored()["installed_apps"], (common::Json{{"alpha", common::Json::object()}}));
  EXPECT_NE(Stored()["last_notify_date"], kZeroDate);
  EXPECT_NE(Stored()["last_update_date"], kZeroDate);
}

TEST_F(UpdaterTest, PlannedNoticeSaysCriticalOnlyForTheCriticalStrategy) {
  // Every version is 1.1, newer than the installed 1.0, so each strategy plans a change and a
  // notice goes out on every pass; only its content differs.
  const std::pair<const char*, const char*> cases[] = {
      {"critical", "planned_updates-Critical"},
      {"recommended", "planned_updates-Auto"},
      {"latest", "planned_updates-Auto"},
      {"beta", "planned_updates-Auto"},
  };
  Installed({{"alpha", "1.0"}});
  Manifest({Entry("alpha", Offer().Critical("1.1").Recommended("1.1").Latest("1.1").Beta("1.1"))});
  for (const auto& [strategy, expected] : cases) {
    SCOPED_TRACE(strategy);
    Strategy(strategy);
    // Counted from the size before each pass, because notices from earlier strategies stay in the
    // bus log.
    const size_t before = Notifications().size();
    EXPECT_FALSE(updater_->CheckNotify());
    ASSERT_EQ(Notifications().size(), before + 1);
    EXPECT_EQ(Notifications().back(), expected);
  }
}

TEST_F(UpdaterTest, TheSchedulerIsAskedWithTheLastRunAndTheWindowSettings) {
  ASSERT_FALSE(settings_->SetMinNotifyHour(std::chrono::hours(9)));
  ASSERT_FALSE(settings_->SetStaticUpdateTime(std::chrono::hours(2)));
  // With nothing due, the checks return before fetching the manifest or writing state.
  scheduler_->due = false;
  EXPECT_FALSE(updater_->CheckNotify());
  EXPECT_FALSE(updater_->CheckUpdate());
  // Not due: nothing is asked of the registry and nothing is stored.
  EXPECT_TRUE(registry_->Forces().empty());
  EXPECT_FALSE(work_.Exists("updater.json"));
  ASSERT_EQ(scheduler_->asked.size(), 2u);
  const auto& notify = scheduler_->asked[0];
  EXPECT_EQ(notify.name, "notify");
  // Nothing has run yet, so the last run handed to the scheduler is the zero time point.
  EXPECT_EQ(notify.last_run, std::chrono::system_clock::time_point());
  EXPECT_EQ(notify.static_offset, 0ns);
  EXPECT_EQ(notify.min, 9h);
  // This test does not set the 16h limit here or the update window's 1h and 5h.
  EXPECT_EQ(notify.max, 16h);
  const auto& update = scheduler_->asked[1];
  EXPECT_EQ(update.name, "update");
  EXPECT_EQ(update.static_offset, 2h);
  EXPECT_EQ(update.min, 1h);
  EXPECT_EQ(update.max, 5h);

  // After a run the stored date is handed on, also after a restart.
  scheduler_->due = true;
  EXPECT_FALSE(updater_->CheckUpdate());
  // A fresh engine reads the stored date back. The fake clock has not moved, so that date equals
  // Now().
  Start();
  scheduler_->due = false;
  EXPECT_FALSE(updater_->CheckUpdate());
  EXPECT_EQ(scheduler_->asked.back().last_run, clock_->Now());
}

TEST_F(UpdaterTest, NothingToDoStillAdvancesTheUpdateDateWithoutReports) {
  Installed({{"alpha", "1.0"}});
  // The critical 1.0 is not newer than the installed 1.0, so the plan is empty. There is no
  // archive update and no report, but the update date still advances while the notify date stays
  // zero.
  Manifest({Entry("alpha", Offer().Critical("1.0"))});
  EXPECT_FALSE(updater_->CheckUpdate());
  EXPECT_TRUE(bus_->SentMessages().empty());
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_NE(Stored()["last_update_date"], kZeroDate);
  EXPECT_EQ(Stored()["last_notify_date"], kZeroDate);
}

TEST_F(UpdaterTest, DowngradesOnlyOnManualRuns) {
  Strategy("latest");
  Installed({{"alpha", "1.2"}});
  Manifest({Entry("alpha", Offer().Latest("1.1"))});

  // The latest 1.1 is older than the installed 1.2, so an unattended run plans nothing.
  EXPECT_FALSE(updater_->CheckUpdate());
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_TRUE(bus_->SentMessages().empty());

  // A manual run installs the offered version with --allow-downgrades and answers with both update
  // reports, then the version report.
  EXPECT_FALSE(updater_->ManualUpdate(Request("cmd.gateway.software_update")));
  EXPECT_EQ(runner_.Calls(),
            (std::vector<Call>{AptUpdate(), AptInstall("alpha=1.1", /*downgrade=*/true)}));
  // The requester gets every report, in order.
  const auto sent = SentMessages();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) EXPECT_EQ(s.topic, kReplyTopic);
  EXPECT_EQ(SentTypes(),
            (std::vector<std::string>{kUpdateReportType, kUpdateReportType, kVersionReportType}));
}

TEST_F(UpdaterTest, ADisallowedHubModelIsNeverInstalledNorOffered) {
  Strategy("beta");
  // alpha excludes the "1v0" model the fixture passes to the engine; bravo is a plain install.
  Manifest({Entry("alpha", Offer().Latest("1.0").Beta("1.1"), "install", {"1v0"}),
            Entry("bravo", Offer().Latest("2.0"), "install")});
  // A request for the excluded package succeeds without doing or sending anything.
  EXPECT_FALSE(updater_->UpdatePackage(Name("alpha"), Request("cmd.app.ctrl")));
  EXPECT_TRUE(bus_->SentMessages().empty());
  EXPECT_FALSE(updater_->ManualUpdate(Request("cmd.gateway.software_update")));
  // The manual run passes --allow-downgrades even for a package that is not yet installed.
  EXPECT_EQ(runner_.Calls(), (std::vector<Call>{AptUpdate(), AptInstall("bravo=2.0", true)}));

  // A new bus and engine leave the version report as the only message to inspect.
  bus_ = std::make_shared<testing::FakeBus>();
  Start();
  EXPECT_FALSE(updater_->PublishVersionReport(false, nullptr));
  const auto reports = Reports(kVersionReportType);
  ASSERT_EQ(reports.size(), 1u);
  for (const auto& row : reports[0]) EXPECT_NE(row["name"], "alpha");
}

TEST_F(UpdaterTest, AFailingArchiveUpdateIsReportedButNotCounted) {
  Strategy("latest");
  Installed({{"alpha", "1.0"}, {"bravo", "1.0"}});
  Manifest({Entry("alpha", Offer().Latest("2.0")), Entry("bravo", Offer().Latest("2.0"))});
  // Every archive update fails, yet both installs are still tried and counted as successes.
  FailCommand(AptUpdate(), "E: no network");

  const common::Error result = updater_->CheckUpdate();
  ASSERT_TRUE(result);
  const std::string archive_error = "system: update archive: E: no network: exit status 100";
  // One archive error per archive package, joined by newlines in plan order.
  EXPECT_EQ(result.Message(), archive_error + "\n" + archive_error);
  // Tried again before the second package; both packages are still installed.
  EXPECT_EQ(runner_.Calls(), (std::vector<Call>{AptUpdate(), AptInstall("alpha=2.0"), AptUpdate(),
                                                AptInstall("bravo=2.0")}));
  // The counts leave the archive errors out, but the Errors field carries them.
  EXPECT_EQ(Reports(kUpdateReportType)[1], Report("executed", 0, 2, 0, result.Message()));
  // A failed run leaves the date, so the scheduler offers the update again.
  EXPECT_EQ(Stored()["last_update_date"], kZeroDate);
  EXPECT_TRUE(updater_->IsInstalled("alpha"));
}

TEST_F(UpdaterTest, TheArchiveIsUpdatedOnceAndOnlyForArchivePackages) {
  Strategy("latest");
  Installed({{"alpha", "1.0"}, {"bravo", "1.0"}, {"charlie", "1.0"}});
  Manifest({Entry("alpha", Offer().Latest("2.0").LatestPath("pool/alpha.deb")),
            Entry("bravo", Offer().Latest("2.0")), Entry("charlie", Offer().Latest("2.0"))});
  // alpha has a package path, so it goes to the signed installer and needs no archive update. The
  // archive update runs once, before the first archive package, bravo.
  EXPECT_FALSE(updater_->CheckUpdate());
  EXPECT_EQ(installer_->calls, std::vector<std::string>{"alpha pool/alpha.deb"});
  EXPECT_EQ(runner_.Calls(),
            (std::vector<Call>{AptUpdate(), AptInstall("bravo=2.0"), AptInstall("charlie=2.0")}));
}

TEST_F(UpdaterTest, EachFailedChangeIsCountedAndTheRunGoesOn) {
  Strategy("latest");
  // Four changes are planned: a signed install, an archive install, and two uninstalls by
  // directive.
  Installed({{"alpha", "1.0"}, {"bravo", "1.0"}, {"old", "1.0"}, {"gone", "1.0"}});
  Manifest({Entry("alpha", Offer().Latest("2.0").LatestPath("pool/alpha.deb")),
            Entry("bravo", Offer().Latest("2.0")), Entry("old", {}, "uninstall"),
            Entry("gone", {}, "uninstall")});
  // alpha fails in the signed installer and bravo fails in apt.
  installer_->failures["alpha"] = common::Error("installer: download failed");
  FailCommand(AptInstall("bravo=2.0"), "E: broken");

  const common::Error result = updater_->ManualUpdate(Request("cmd.gateway.software_update"));
  // The errors are joined by newlines in plan order.
  const std::string expected_errors =
      "installer: download failed\nsystem: install 'bravo=2.0': E: broken: exit status 100";
  ASSERT_TRUE(result);
  EXPECT_EQ(result.Message(), expected_errors);
  EXPECT_EQ(Reports(kUpdateReportType),
            (std::vector<common::Json>{Report("planned", 4, 0, 0, ""),
                                       Report("executed", 0, 2, 2, expected_errors)}));
  // The purges still run after both failures. FailCommand's prefix also catches bravo's call,
  // which carries --allow-downgrades.
  EXPECT_EQ(runner_.Calls(), (std::vector<Call>{AptUpdate(), AptInstall("bravo=2.0", true),
                                                Purge("old"), Purge("gone")}));
  // A failed install is not recorded, so neither package counts as installed.
  EXPECT_FALSE(updater_->IsInstalled("alpha"));
  EXPECT_FALSE(updater_->IsInstalled("bravo"));
  EXPECT_EQ(Reports(kVersionReportType).size(), 1u);
}

// Each change is announced as it starts and as it ends, on the event topic and in answer to the
// request; the reports stay as they were.
TEST_F(UpdaterTest, EachChangeIsAnnouncedAsItStartsAndEnds) {
  Strategy("latest");
  // vlbodvar is the program's own package and is left to the background job, so it has no progress
  // events.
  Installed({{"alpha", "1.0"}, {"bravo", "1.0"}, {"old", "1.0"}, {"vlbodvar", "1.0"}});
  Manifest({Entry("alpha", Offer().Latest("2.0").LatestPath("pool/alpha.deb")),
            Entry("bravo", Offer().Latest("2.0")), Entry("vlbodvar", Offer().Latest("2.0")),
            Entry("old", {}, "uninstall")});
  FailCommand(AptInstall("bravo=2.0"), "E: broken");

  // The request's UID travels in a message property, not as a correlation ID.
  const auto request = Request("cmd.gateway.software_update");
  ASSERT_TRUE(updater_->ManualUpdate(request));
  const auto events = ProgressEvents();
  std::vector<std::string> texts;
  for (const auto& event : events) {
    // Progress goes to the event topic even when the request names an answer topic.
    EXPECT_EQ(event.topic, kEventTopic);
    EXPECT_EQ(event.request_uid, request.UID);
    texts.push_back(event.text);
  }
  // The program's own package is not changed in the run: it follows it in the background.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "install alpha 2.0: started", "install alpha 2.0: done",
                       "install bravo 2.0: started",
                       "install bravo 2.0: failed system: install 'bravo=2.0': E: broken: exit "
                       "status 100",
                       "uninstall old: started", "uninstall old: done"}));
  // The progress events leave the usual report sequence unchanged.
  EXPECT_EQ(SentTypes(),
            (std::vector<std::string>{kUpdateReportType, kUpdateReportType, kVersionReportType}));

  // An unattended run announces on the event topic without a correlation.
  bus_->ClearSent();
  // charlie is not installed but carries the install directive, and the recommended strategy picks
  // its recommended 1.0.
  Manifest({Entry("charlie", Offer().Recommended("1.0"), "install")});
  Strategy("recommended");
  ASSERT_FALSE(updater_->CheckUpdate());
  const auto unattended = ProgressEvents();
  ASSERT_EQ(unattended.size(), 2u);
  // An unattended run names no request, so the property is empty.
  EXPECT_EQ(unattended[0].request_uid, "");
  EXPECT_EQ(unattended[1].text, "install charlie 1.0: done");
}

TEST_F(UpdaterTest, AStopEndsARunBetweenTwoChangesAndLeavesTheRestForTheNextRun) {
  Strategy("latest");
  Installed({{"vlbodvar", "1.0"}, {"alpha", "1.0"}, {"bravo", "1.0"}, {"old", "1.0"}});
  // A plan of four: the own package, alpha, bravo and the uninstall of old.
  Manifest({Entry("vlbodvar", Offer().Latest("2.0")), Entry("alpha", Offer().Latest("2.0")),
            Entry("bravo", Offer().Latest("2.0")), Entry("old", {}, "uninstall")});
  // The stop arrives while alpha's install runs; that install is let finish.
  std::stop_source stop;
  // The responder requests the stop while alpha's apt install runs, so the engine sees the stop
  // between alpha and bravo.
  runner_.SetResponder([&stop](const Call& call) -> command::Output {
    if (call == AptInstall("alpha=2.0")) stop.request_stop();
    return {};
  });

  const common::Error result = updater_->CheckUpdate(stop.get_token());
  ASSERT_TRUE(result);
  // The error gives how many of the planned changes were left undone, and the executed report
  // carries the same text.
  const std::string stopped = "updater: stopped before 2 of 4 planned changes";
  EXPECT_EQ(result.Message(), stopped);
  // The archive update ran once and alpha's install completed; nothing ran after it.
  EXPECT_EQ(runner_.Calls(), (std::vector<Call>{AptUpdate(), AptInstall("alpha=2.0")}));
  EXPECT_EQ(Reports(kUpdateReportType),
            (std::vector<common::Json>{Report("planned", 4, 0, 0, ""),
                                       Report("executed", 0, 1, 0, stopped)}));
  // No version report (it may wait for the cloud) and no update of the program's own package.
  EXPECT_TRUE(Reports(kVersionReportType).empty());
  EXPECT_TRUE(background_.empty());
  // What was done is stored; the date stays, so the next start offers the run again.
  EXPECT_TRUE(updater_->IsInstalled("alpha"));
  // alpha's install is stored even though the run ended early.
  EXPECT_EQ(Stored()["installed_apps"], (common::Json{{"alpha", common::Json::object()}}));
  EXPECT_EQ(Stored()["last_update_date"], kZeroDate);
}

TEST_F(UpdaterTest, AStopBeforeTheChecksSendsNothing) {
  Strategy("latest");
  Installed({{"alpha", "1.0"}});
  Manifest({Entry("alpha", Offer().Latest("2.0"))});
  std::stop_source stop;
  stop.request_stop();
  // The fake registry answers a requested stop with kStoppedError, and both checks return it
  // unchanged.
  EXPECT_EQ(updater_->CheckUpdate(stop.get_token()).Message(), registry::kStoppedError);
  EXPECT_EQ(updater_->CheckNotify(stop.get_token()).Message(), registry::kStoppedError);
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_TRUE(bus_->SentMessages().empty());
}

TEST_F(UpdaterTest, InstalledAppsFollowInstallsAndUninstallsAcrossRestarts) {
  Strategy("latest");
  // Nothing is installed yet. The install directive makes a manual run install alpha through the
  // signed installer and bravo from the archive.
  Manifest({Entry("alpha", Offer().Latest("1.0").LatestPath("pool/alpha.deb"), "install"),
            Entry("bravo", Offer().Latest("1.0"), "install")});
  EXPECT_FALSE(updater_->ManualUpdate(Request("cmd.gateway.software_update")));
  EXPECT_EQ(Stored()["installed_apps"],
            (common::Json{{"alpha", common::Json::object()}, {"bravo", common::Json::object()}}));

  // The restarted engine reads installed_apps back from updater.json.
  Start();
  EXPECT_TRUE(updater_->IsInstalled("alpha"));
  EXPECT_TRUE(updater_->IsInstalled("bravo"));
  EXPECT_FALSE(updater_->IsInstalled("charlie"));

  // The status file is rewritten by hand, because the fake runner does not change it.
  Installed({{"alpha", "1.0"}, {"bravo", "1.0"}});
  // alpha stays at its offered 1.0 and bravo is uninstalled by directive, which removes it from
  // installed_apps.
  Manifest({Entry("alpha", Offer().Latest("1.0")), Entry("bravo", {}, "uninstall")});
  EXPECT_FALSE(updater_->ManualUpdate(Request("cmd.gateway.software_update")));
  EXPECT_TRUE(updater_->IsInstalled("alpha"));
  EXPECT_FALSE(updater_->IsInstalled("bravo"));
  EXPECT_EQ(Stored()["installed_apps"], (common::Json{{"alpha", common::Json::object()}}));
}

TEST_F(UpdaterTest, ARunWithOnlyTheOwnPackageReportsNothingDoneThenUpdatesInTheBackground) {
  struct Case {
    const char* what;
    registry::Updates updates;
    std::vector<std::string> signed_installs;
    std::vector<Call> commands;
    int exits;
  };
  // The own package updates through the signed installer when the manifest gives a path. Otherwise
  // it updates through the self-upgrade script, after which the exit hook is called once.
  const Case cases[] = {
      {"signed package",
       Offer().Latest("2.0").LatestPath("pool/vlbodvar.deb"),
       {"vlbodvar pool/vlbodvar.deb"},
       {},
       0},
      {"from the archive through the self-upgrade script",
       Offer().Latest("2.0"),
       {},
       {{"sudo", "-n", "/usr/share/veltro/vlbodvar/self-upgrade", "-v=2.0"}},
       1},
  };
  Strategy("latest");
  Installed({{"vlbodvar", "1.0"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new bus, cleared fakes and a fresh engine. The runner's log is not reset,
    // so calls are counted from calls_before.
    bus_ = std::make_shared<testing::FakeBus>();
    installer_->calls.clear();
    exits_ = 0;
    background_.clear();
    Start();
    Manifest({Entry("vlbodvar", c.updates)});
    const size_t calls_before = runner_.Calls().size();

    EXPECT_FALSE(updater_->CheckUpdate());
    // The own package is planned but not counted as done in the run.
    EXPECT_EQ(Reports(kUpdateReportType),
              (std::vector<common::Json>{Report("planned", 1, 0, 0, ""),
                                         Report("executed", 0, 0, 0, "")}));
    EXPECT_EQ(SentTypes().back(), kVersionReportType);
    // Nothing is changed until the background job runs.
    EXPECT_EQ(runner_.Calls().size(), calls_before);
    EXPECT_TRUE(installer_->calls.empty());
    ASSERT_EQ(background_.size(), 1u);
    background_[0]();
    EXPECT_EQ(installer_->calls, c.signed_installs);
    const auto calls = runner_.Calls();
    EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<long>(calls_before), calls.end()),
              c.commands);
    EXPECT_EQ(exits_, c.exits);
    // The own package is not added to installed_apps.
    EXPECT_FALSE(updater_->IsInstalled("vlbodvar"));
  }
}

TEST_F(UpdaterTest, TheOwnPackageGoesLastAfterEveryOtherChange) {
  Strategy("latest");
  Installed({{"vlbodvar", "1.0"}, {"alpha", "1.0"}});
  Manifest({Entry("vlbodvar", Offer().Latest("2.0").LatestPath("pool/vlbodvar.deb")),
            Entry("alpha", Offer().Latest("2.0").LatestPath("pool/alpha.deb"))});
  EXPECT_FALSE(updater_->CheckUpdate());
  // Only alpha is counted in the run. vlbodvar is installed by the background job afterwards, so
  // the installer sees it second.
  EXPECT_EQ(Reports(kUpdateReportType)[1], Report("executed", 0, 1, 0, ""));
  ASSERT_EQ(background_.size(), 1u);
  background_[0]();
  EXPECT_EQ(installer_->calls,
            (std::vector<std::string>{"alpha pool/alpha.deb", "vlbodvar pool/vlbodvar.deb"}));
}

TEST_F(UpdaterTest, NewRecommendedVersionsAreAnnouncedOnce) {
  Installed({{"alpha", "1.0"}, {"bravo", "1.0"}});
  // Under the default critical strategy, alpha's recommended 1.3 is newer than 1.0 and is
  // announced; bravo's 1.0 is not.
  Manifest(
      {Entry("alpha", Offer().Recommended("1.3")), Entry("bravo", Offer().Recommended("1.0"))});

  EXPECT_FALSE(updater_->CheckNotify());
  EXPECT_EQ(Notifications(), std::vector<std::string>{"available_updates-"});
  // The announced version is remembered per package, so it is not announced again.
  EXPECT_EQ(Stored()["known_versions"], (common::Json{{"alpha", "1.3"}}));

  EXPECT_FALSE(updater_->CheckNotify());
  Start();  // the known versions survive a restart
  EXPECT_FALSE(updater_->CheckNotify());
  EXPECT_EQ(Notifications().size(), 1u);

  // A newer one is announced again; an older one is not.
  Manifest({Entry("alpha", Offer().Recommended("1.4"))});
  EXPECT_FALSE(updater_->CheckNotify());
  Manifest({Entry("alpha", Offer().Recommended("1.2"))});
  EXPECT_FALSE(updater_->CheckNotify());
  EXPECT_EQ(Notifications(),
            (std::vector<std::string>{"available_updates-", "available_updates-"}));
  EXPECT_EQ(Stored()["known_versions"], (common::Json{{"alpha", "1.4"}}));
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(UpdaterTest, OnlyTheCriticalStrategyAnnouncesAvailableUpdates) {
  Strategy("recommended");
  Installed({{"alpha", "1.3"}});
  // The installed version equals the recommended one and nothing is announced here, but the notify
  // date still advances.
  Manifest({Entry("alpha", Offer().Recommended("1.3").Latest("1.4"))});
  EXPECT_FALSE(updater_->CheckNotify());
  EXPECT_TRUE(Notifications().empty());
  EXPECT_NE(Stored()["last_notify_date"], kZeroDate);
}

TEST_F(UpdaterTest, AFailedNotificationChangesNoOutcome) {
  Installed({{"alpha", "1.0"}});
  Manifest({Entry("alpha", Offer().Recommended("1.3"))});
  bus_->FailPublishes(common::Error("not connected"));
  // The failed publish does not fail the check, and the version is still remembered, so that
  // notice is not sent again.
  EXPECT_FALSE(updater_->CheckNotify());
  EXPECT_EQ(Stored()["known_versions"], (common::Json{{"alpha", "1.3"}}));
}

TEST_F(UpdaterTest, ManifestAndPackageDatabaseErrorsEndEveryOperation) {
  Manifest({Entry("alpha", Offer().Critical("1.0"), "install")});
  registry_->Fail(common::Error("registry: backoff timeout"));
  const auto request = Request("cmd.app.check_updates");
  // The registry's error comes back unchanged from each operation, before anything is stored or
  // sent.
  EXPECT_EQ(updater_->CheckNotify().Message(), "registry: backoff timeout");
  EXPECT_EQ(updater_->CheckUpdate().Message(), "registry: backoff timeout");
  EXPECT_EQ(updater_->ManualUpdate(request).Message(), "registry: backoff timeout");
  EXPECT_EQ(updater_->UpdatePackage(Name("alpha"), request).Message(), "registry: backoff timeout");
  EXPECT_EQ(updater_->PublishVersionReport(true, &request).Message(), "registry: backoff timeout");
  EXPECT_FALSE(work_.Exists("updater.json"));
  EXPECT_TRUE(bus_->SentMessages().empty());

  registry_->Fail({});
  // Without the status file the package database cannot be read, so both checks fail before they
  // store state or run commands.
  std::filesystem::remove(work_ / "status");
  EXPECT_TRUE(updater_->CheckNotify());
  EXPECT_TRUE(updater_->CheckUpdate());
  EXPECT_FALSE(work_.Exists("updater.json"));
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(UpdaterTest, UpdatePackageInstallsTheOfferedVersionWhateverIsInstalled) {
  // A request installs the latest version, whatever the strategy.
  Strategy("recommended");  // requests use latest
  Installed({{"alpha", "1.5"}, {"bravo", "1.0"}, {"charlie", "1.0"}});
  Manifest({Entry("alpha", Offer().Recommended("1.2").Latest("1.5")),
            Entry("bravo", {}, "uninstall"), Entry("charlie", {}),
            Entry("alpha", Offer().Latest("9.9"))});
  const auto request = Request("cmd.app.ctrl");

  // alpha appears twice, and the install of 1.5 shows that the first entry is used. That version
  // matches the installed 1.5 and is installed anyway, with --allow-downgrades.
  EXPECT_FALSE(updater_->UpdatePackage(Name("alpha"), request));
  EXPECT_EQ(runner_.Calls(), (std::vector<Call>{AptUpdate(), AptInstall("alpha=1.5", true)}));
  EXPECT_EQ(Reports(kUpdateReportType)[0], Report("planned", 1, 0, 0, ""));

  // Meant to be uninstalled, offering nothing, or not in the manifest: nothing happens.
  const size_t sent = bus_->SentMessages().size();
  // An uninstall directive, an entry that offers nothing, and a name missing from the manifest all
  // return success and do nothing.
  for (const char* name : {"bravo", "charlie", "delta"}) {
    EXPECT_FALSE(updater_->UpdatePackage(Name(name), request)) << name;
  }
  EXPECT_EQ(runner_.Calls().size(), 2u);
  EXPECT_EQ(bus_->SentMessages().size(), sent);
}

TEST_F(UpdaterTest, VersionReportsGoToTheRequesterOrTheEventTopic) {
  Strategy("beta");
  Installed({{"alpha", "1.0"}});
  // Under the beta strategy, update_ver shows the beta. bravo is hidden and not installed, which
  // gives an empty ver.
  Manifest({Entry("alpha", Offer().Latest("1.1").Beta("1.2-beta1"), "", {}, false),
            Entry("bravo", Offer().Latest("1.0"), "install", {}, true)});

  const auto request = Request("cmd.app.get_version");
  EXPECT_FALSE(updater_->PublishVersionReport(false, &request));
  const auto no_answer_topic = Request("cmd.app.check_updates", "");
  EXPECT_FALSE(updater_->PublishVersionReport(true, &no_answer_topic));
  // Each call's force flag reaches the registry as given.
  EXPECT_EQ(registry_->Forces(), (std::vector<bool>{false, true}));

  const auto sent = bus_->SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, kReplyTopic);
  // A request with an answer topic is answered there, with its UID as the correlation ID; without
  // one, the report goes to the event topic.
  EXPECT_EQ(sent[0].msg.CorrelationID, request.UID);
  EXPECT_EQ(sent[1].topic, kEventTopic);
  EXPECT_EQ(sent[1].msg.Service, "vlbodvar");
  EXPECT_EQ(sent[1].msg.ValueType, "object");
  const common::Json expected = common::Json::parse(R"([
    {"name":"alpha","status":"install ok installed","ver":"1.0","update_ver":"1.2-beta1","hidden":false},
    {"name":"bravo","status":"not installed","ver":"","update_ver":"1.0","hidden":true}])");
  EXPECT_EQ(SentMessages()[0].value, expected);
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(UpdaterTest, ReportFailuresInsideARunChangeNoOutcome) {
  Strategy("latest");
  Manifest({Entry("alpha", Offer().Latest("1.0"), "install")});
  bus_->FailPublishes(common::Error("not connected"));
  // The publishes fail, yet the fake bus still logs them, the run succeeds and the date advances.
  EXPECT_FALSE(updater_->CheckUpdate());
  EXPECT_EQ(SentTypes(),
            (std::vector<std::string>{kUpdateReportType, kUpdateReportType, kVersionReportType}));
  EXPECT_NE(Stored()["last_update_date"], kZeroDate);
}

// The tasks and the commands use the engine at the same time; the stored state stays whole.
TEST_F(UpdaterTest, ChecksAndCommandsAtTheSameTimeKeepOneConsistentStore) {
  Installed({{"alpha", "1.0"}});
  Manifest({Entry("alpha", Offer().Recommended("1.3").Latest("1.4")),
            Entry("bravo", Offer().Latest("1.0").LatestPath("pool/bravo.deb"))});
  const auto request = Request("cmd.app.ctrl");
  {
    // Three threads run checks and requests twenty times each. The jthreads join as the block
    // ends, so the store is read only after all of them have finished.
    std::jthread notify([&] {
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(updater_->CheckNotify());
    });
    std::jthread update([&] {
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(updater_->CheckUpdate());
    });
    std::jthread install([&] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(updater_->UpdatePackage(Name(i % 2 ? "alpha" : "bravo"), request));
        updater_->IsInstalled("alpha");
      }
    });
  }
  const common::Json stored = Stored();
  // Under the critical strategy, alpha's recommended 1.3 is remembered. alpha and bravo are
  // recorded by the requests, which use the latest versions.
  EXPECT_EQ(stored["known_versions"], (common::Json{{"alpha", "1.3"}}));
  EXPECT_EQ(stored["installed_apps"],
            (common::Json{{"alpha", common::Json::object()}, {"bravo", common::Json::object()}}));
  EXPECT_NE(stored["last_notify_date"], kZeroDate);
  EXPECT_NE(stored["last_update_date"], kZeroDate);
}

TEST_F(UpdaterTest, TheTasksRunTheChecksAtTheTaskInterval) {
  ASSERT_FALSE(settings_->SetTaskCheckInterval(std::chrono::minutes(7)));
  scheduler_->due = false;
  const auto tasks = Task(*settings_, updater_);
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& task : tasks) {
    // Both tasks must use the configured interval.
    EXPECT_EQ(task.duration, 7min);
    EXPECT_TRUE(task.voters.empty());
    ASSERT_TRUE(task.stoppable_handler) << "a stop must reach the checks";
    // Not due, so each handler only asks the scheduler: notify first, then update.
    task.stoppable_handler(std::stop_token());
  }
  ASSERT_EQ(scheduler_->asked.size(), 2u);
  EXPECT_EQ(scheduler_->asked[0].name, "notify");
  EXPECT_EQ(scheduler_->asked[1].name, "update");
  // A failing check is logged by the task, never thrown.
  scheduler_->due = true;
  registry_->Fail(common::Error("registry: empty manifest"));
  // The handlers return nothing, so a failing check must not escape them.
  for (const auto& task : tasks) task.stoppable_handler(std::stop_token());
  // The manager's stop request reaches the manifest request.
  std::stop_source stop;
  stop.request_stop();
  registry_->Fail({});
  // With the stop already requested, the registry answers stopped, so nothing is sent.
  for (const auto& task : tasks) task.stoppable_handler(stop.get_token());
  EXPECT_TRUE(bus_->SentMessages().empty());
}

}  // namespace
}  // namespace vlbodvar::internal::updater
