/*
 * Exercises the registry's manifest refresh end to end through the fixture. A call that must wait
 * for the cloud runs on another thread through AsyncGet, while AnswerRequest waits for the n-th
 * request on the fake bus and feeds a manifest report back through the route table, which wakes
 * the waiting call. The manual clock decides both freshness and the backoff windows, and the
 * settings JSON passed to Start sets the refresh timeout, failure counts and backoff. The tests
 * also check the outgoing request envelope, the stored update_registry.json, route voter matching,
 * package filtering, and that malformed reports leave the stored state untouched.
 */
#include "internal/registry/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stop_token>

#include "common/json.h"
#include "registry_fixture.h"
#include "support/log_capture.h"

namespace vlbodvar::internal::registry {
namespace {

using testing::LogCapture;

// The standard good answer: one package with critical and latest updates, an install directive,
// the hidden flag and one disallowed vessa, "2v0".
constexpr const char* kOnePackage =
    R"({"packages":[{"name":"bexmo","updates":{"critical":"1.0","latest":"2.1.0",)"
    R"("latest_path":"/pkgs/bexmo_2.1.0.deb"},"directive":"install",)"
    R"("disallowed_vessas":["2v0"],"hidden":true}]})";

// With nothing stored, GetManifest(false) blocks until a report arrives. It therefore runs through
// AsyncGet, while AnswerRequest waits for the first send and then delivers kOnePackage.
TEST_F(RegistryTest, NoStoredManifestAlwaysAsksAndStoresTheAnswer) {
  Start();
  auto pending = AsyncGet(false);
  AnswerRequest(1, kOnePackage);
  auto manifest = pending.get();
  ASSERT_TRUE(manifest) << manifest.error().Message();
  ASSERT_EQ((*manifest)->Packages.size(), 1u);
  const Package& p = (*manifest)->Packages[0];
  EXPECT_EQ(p.Name, "bexmo");
  EXPECT_EQ(p.Directive, "install");
  EXPECT_TRUE(p.Hidden);
  // GetUpdate returns the version and path pair stored under the given update key.
  EXPECT_EQ(GetUpdate(p.Updates, "latest"),
            (std::pair<std::string, std::string>{"2.1.0", "/pkgs/bexmo_2.1.0.deb"}));
  // IsAllowed is false only for a vessa named in disallowed_vessas, so "1v0" passes.
  EXPECT_FALSE(IsAllowed(p, "2v0"));
  EXPECT_TRUE(IsAllowed(p, "1v0"));

  // The request as the cloud service sees it.
  const auto sent = bus_->SentTo(kRequestTopic);
  ASSERT_EQ(sent.size(), 1u);
  const bus::ZentMessage& request = sent[0].msg;
  EXPECT_EQ(request.Type, "cmd.manifest.get_report");
  EXPECT_EQ(request.Service, "hub_update_registry");
  EXPECT_EQ(request.ValueType, "object");
  // The settings name no strategy, so "critical" is the value sent when none is configured.
  EXPECT_EQ(std::get<common::Json>(request.Value).dump(), R"({"auto_update_strategy":"critical"})");
  EXPECT_FALSE(request.Properties.has_value());
  EXPECT_FALSE(request.Tags.has_value());
  EXPECT_EQ(request.CorrelationID, "");

  // Stored, and fresh from now on: a second call sends nothing.
  auto again = registry_->GetManifest(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, **manifest);
  EXPECT_EQ(Requests(), 1u);
  EXPECT_TRUE(std::filesystem::exists(work_ / "update_registry.json"));
}

TEST_F(RegistryTest, RequestCarriesTheConfiguredStrategy) {
  // The configured "beta" strategy replaces the "critical" default in the request value.
  Start(R"("registry": {"auto_update_strategy": "beta", "refresh_timeout": "10s"})");
  auto pending = AsyncGet(false);
  AnswerRequest(1, R"({"packages": []})");
  ASSERT_TRUE(pending.get());
  EXPECT_EQ(std::get<common::Json>(bus_->SentTo(kRequestTopic).at(0).msg.Value).dump(),
            R"({"auto_update_strategy":"beta"})");
}

TEST_F(RegistryTest, StoredManifestIsFreshWithinTheIntervalAndForceAsksAnyway) {
  Start();
  auto first = AsyncGet(false);
  AnswerRequest(1, kOnePackage);
  ASSERT_TRUE(first.get());

  // The manifest was stored at 12:00, so at 17:00 it is 5h old and still fresh.
  clock_->Advance(5h);  // default interval: 6 hours
  EXPECT_TRUE(registry_->GetManifest(false));
  EXPECT_EQ(Requests(), 1u);

  // Force ignores freshness and sends a second request. The empty answer replaces the stored
  // manifest and restamps its date at 17:00.
  auto forced = AsyncGet(true);
  AnswerRequest(2, R"({"packages": []})");
  auto manifest = forced.get();
  ASSERT_TRUE(manifest);
  EXPECT_TRUE((*manifest)->Packages.empty());
  EXPECT_EQ(Requests(), 2u);

  // 17:00 plus 6h is 23:00, an age of exactly 6h, and that already counts as stale, so a third
  // request goes out.
  clock_->Advance(6h);  // stale now
  auto stale = AsyncGet(false);
  AnswerRequest(3, kOnePackage);
  ASSERT_TRUE(stale.get());
  EXPECT_EQ(Requests(), 3u);
}

TEST_F(RegistryTest, DateInTheFutureCountsAsFresh) {
  Start();
  auto first = AsyncGet(false);
  AnswerRequest(1, kOnePackage);
  ASSERT_TRUE(first.get());
  // The stored date now lies 24h ahead of the clock. The negative age is treated as fresh.
  clock_->Set(clock_->Now() - 24h);  // the wall clock jumps back
  EXPECT_TRUE(registry_->GetManifest(false));
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(RegistryTest, TimeoutThenBackoffRefusesWithoutSending) {
  // Nobody answers, so with a 50ms timeout a plain synchronous call fails quickly. One failure
  // stays within initial_failure_count, so the initial backoff applies.
  Start(R"("initial_failure_count": 3, "registry": {"refresh_timeout": "50ms"})");
  auto timed_out = registry_->GetManifest(false);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "registry: schedule request message timed out");
  EXPECT_EQ(Requests(), 1u);

  // Force does not get past the backoff.
  auto refused = registry_->GetManifest(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "registry: backoff timeout");
  EXPECT_EQ(Requests(), 1u) << "nothing is sent while the backoff holds";

  // 29s after the failure the backoff still refuses, and the request count stays at 1.
  clock_->Advance(29s);
  EXPECT_EQ(registry_->GetManifest(false).error().Message(), "registry: backoff timeout");
  clock_->Advance(2s);  // past the initial 30 seconds
  EXPECT_EQ(registry_->GetManifest(false).error().Message(),
            "registry: schedule request message timed out");
  EXPECT_EQ(Requests(), 2u);
}

TEST_F(RegistryTest, AStopEndsTheWaitForTheCloudAtOnceAndIsNoFailure) {
  // The cloud never answers within the test's life unless the stop ends the wait.
  Start(R"("initial_failure_count": 3, "registry": {"refresh_timeout": "1h"})");
  // The stop token lets the caller end the wait long before the 1h refresh timeout.
  std::stop_source stop;
  auto pending = std::async(std::launch::async,
                            [&] { return registry_->GetManifest(false, stop.get_token()); });
  ASSERT_TRUE(bus_->WaitForSent(1));
  // Called only after the request went out, so the stop interrupts the wait rather than preventing
  // the send.
  stop.request_stop();
  auto stopped = pending.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), kStoppedError);

  // Not held off by the backoff: the next call asks again. A stop already requested sends
  // nothing at all.
  auto again = AsyncGet(false);
  AnswerRequest(2, kOnePackage);
  EXPECT_TRUE(again.get());
  // Even with force, an already-stopped token returns kStoppedError before anything is published.
  EXPECT_EQ(registry_->GetManifest(true, stop.get_token()).error().Message(), kStoppedError);
  EXPECT_EQ(Requests(), 2u);
}

TEST_F(RegistryTest, BackoffValuesAreReadOnceAtConstruction) {
  Start(R"("initial_backoff": "10s", "initial_failure_count": 3, )"
        R"("registry": {"refresh_timeout": "50ms"})");
  // The 5h backoff is set only after construction. The registry keeps the 10s it read at start, so
  // 11s later it sends again instead of refusing.
  ASSERT_FALSE(settings_->SetInitialBackoff(std::chrono::hours(5)));
  EXPECT_FALSE(registry_->GetManifest(false));
  clock_->Advance(11s);
  EXPECT_EQ(registry_->GetManifest(false).error().Message(),
            "registry: schedule request message timed out");
}

TEST_F(RegistryTest, SuccessNeverResetsTheFailureCount) {
  // One failure gets the initial 30 s; every later one the final hour.
  Start(R"("initial_failure_count": 1, "repeated_failure_count": 0, )"
        R"("registry": {"refresh_timeout": "200ms"})");
  EXPECT_FALSE(registry_->GetManifest(false));  // failure 1
  clock_->Advance(31s);
  auto success = AsyncGet(false);
  AnswerRequest(2, kOnePackage);
  ASSERT_TRUE(success.get());
  clock_->Advance(31s);
  EXPECT_EQ(registry_->GetManifest(true).error().Message(),  // failure 2
            "registry: schedule request message timed out");
  clock_->Advance(31min);
  EXPECT_EQ(registry_->GetManifest(true).error().Message(), "registry: backoff timeout");
  clock_->Advance(30min);
  EXPECT_EQ(registry_->GetManifest(true).error().Message(),
            "registry: schedule request message timed out");
}

TEST_F(RegistryTest, PublishFailureCountsAsAFailure) {
  Start();
  // The fake bus fails every publish, so the call returns the publish error at once instead of
  // waiting for the timeout.
  bus_->FailPublishes(common::Error("not connected"));
  EXPECT_EQ(registry_->GetManifest(false).error().Message(),
            "registry: failed to publish schedule request message: not connected");
  // Publishes work again, but the failed publish started a backoff, which still refuses the call.
  bus_->FailPublishes({});
  EXPECT_EQ(registry_->GetManifest(false).error().Message(), "registry: backoff timeout");
}

TEST_F(RegistryTest, ErrorReportIsLoggedAndDoesNotWakeTheWaitingRefresh) {
  Start(R"("registry": {"refresh_timeout": "300ms"})");
  LogCapture logs;
  auto pending = AsyncGet(false);
  ASSERT_TRUE(bus_->WaitForSent(1));
  EXPECT_EQ(
      Deliver(Inbound(kReportTopic, Envelope(kErrorReportType, "string", R"("no manifest")"))), 1);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "registry: schedule request message timed out");
  const auto warnings = logs.WithPrefix("routing: received hub update registry error report: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warning");
  EXPECT_NE(warnings[0]["msg"].get<std::string>().find("no manifest"), std::string::npos);
}

TEST_F(RegistryTest, BadReportsFailTheHandlerAndKeepTheStoredState) {
  Start(R"("registry": {"refresh_timeout": "10s"})");
  auto first = AsyncGet(false);
  AnswerRequest(1, kOnePackage);
  ASSERT_TRUE(first.get());
  const std::string stored = work_.Read("update_registry.json");

  // Each value fails differently: a JSON string (even one holding JSON text), an array, a number,
  // and packages or package fields of the wrong type.
  const std::string bad_values[] = {
      R"("not a manifest")",
      R"("{\"packages\": []}")",
      R"([1, 2])",
      R"(17)",
      R"({"packages": 5})",
      R"({"packages": [{"name": 3}]})",
      R"({"packages": [{"name": "ok", "updates": "1.0"}]})",
      R"({"packages": [{"name": "ok", "hidden": "yes"}]})",
      R"({"packages": [{"name": "ok", "disallowed_vessas": [1]}]})",
  };
  for (const std::string& val : bad_values) {
    LogCapture logs;
    // The manifest route still takes each bad report. The handler fails, the router logs it, and
    // the error names the payload format.
    EXPECT_EQ(Deliver(ManifestReport(val)), 1) << val;
    const auto failures = logs.WithMessage("handler failed to process incoming message");
    ASSERT_EQ(failures.size(), 1u) << val;
    EXPECT_EQ(
        failures[0].value("error", "").rfind("registry: invalid manifest payload format: ", 0), 0u)
        << failures[0];
  }
  // A value type without an object value.
  LogCapture logs;
  // The manifest type with val_t "string" is also refused by the handler.
  Deliver(Inbound(kReportTopic, Envelope(kManifestReportType, "string", R"("x")")));
  EXPECT_EQ(logs.WithMessage("handler failed to process incoming message").size(), 1u);

  // No bad report touched the stored file, and the earlier manifest, stored with no clock advance,
  // is still served fresh.
  EXPECT_EQ(work_.Read("update_registry.json"), stored);
  EXPECT_EQ((*registry_->GetManifest(false))->Packages.at(0).Name, "bexmo");
}

TEST_F(RegistryTest, BadReportDoesNotWakeTheWaitingRefresh) {
  Start(R"("registry": {"refresh_timeout": "300ms"})");
  auto pending = AsyncGet(false);
  ASSERT_TRUE(bus_->WaitForSent(1));
  // A packages object instead of an array fails parsing, so the wait is not woken and the call
  // times out after 300ms.
  Deliver(ManifestReport(R"({"packages": {}})"));
  EXPECT_EQ(pending.get().error().Message(), "registry: schedule request message timed out");
}

TEST_F(RegistryTest, EmptyPackageListIsAManifest) {
  Start();
  auto pending = AsyncGet(false);
  // An empty package list is stored and makes the state fresh, so the later call sends nothing.
  AnswerRequest(1, R"({"packages": []})");
  auto manifest = pending.get();
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_TRUE((*manifest)->Packages.empty());
  auto again = registry_->GetManifest(false);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Packages.empty());
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(RegistryTest, NullValueStoresAnEmptyManifest) {
  Start();
  auto pending = AsyncGet(false);
  // A null val parses to a manifest with no packages rather than to an error.
  AnswerRequest(1, "null");
  auto manifest = pending.get();
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_TRUE((*manifest)->Packages.empty());
}

TEST_F(RegistryTest, UnsolicitedReportIsStored) {
  Start();
  // A report with no pending request is stored just the same, so the manifest is served without
  // any request ever going out.
  EXPECT_EQ(Deliver(ManifestReport(kOnePackage)), 1);
  auto manifest = registry_->GetManifest(false);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)->Packages.size(), 1u);
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(RegistryTest, ReportsAreTakenOnlyByTheirExactVoters) {
  Start();
  struct Case {
    const char* what;
    bus::Message message;
    int handled;
  };
  // Manifest reports are taken only on kReportTopic, only from the registry service, and only with
  // the exact event type. Error reports are taken on any topic, but still only from the registry
  // service.
  const Case cases[] = {
      {"manifest report", ManifestReport(kOnePackage), 1},
      {"manifest report from an app topic",
       ManifestReport(kOnePackage, "pt:j1/mt:evt/rt:app/rn:backend-service/ad:hub-update-registry"),
       0},
      {"manifest report of another service",
       Inbound(kReportTopic, Envelope(kManifestReportType, "object", kOnePackage, "vlbodvar")), 0},
      {"manifest command type",
       Inbound(kReportTopic, Envelope("cmd.manifest.report", "object", kOnePackage)), 0},
      {"error report", Inbound(kReportTopic, Envelope(kErrorReportType, "string", R"("x")")), 1},
      {"error report on any topic",
       Inbound("pt:j1/mt:evt/rt:app/rn:other/ad:1", Envelope(kErrorReportType, "string", R"("x")")),
       1},
      {"error report of another service",
       Inbound(kReportTopic, Envelope(kErrorReportType, "string", R"("x")", "vlbodvar")), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Deliver(c.message), c.handled) << c.what;
}

TEST_F(RegistryTest, ReaderKeepsItsSnapshotWhenANewManifestArrives) {
  Start();
  Deliver(ManifestReport(kOnePackage));
  // GetManifest hands out a shared snapshot. A later report swaps in a new pointer and does not
  // change the object a reader already holds.
  ManifestPtr before = *registry_->GetManifest(false);
  Deliver(ManifestReport(R"({"packages": [{"name": "other"}]})"));
  EXPECT_EQ(before->Packages.at(0).Name, "bexmo");
  EXPECT_EQ((*registry_->GetManifest(false))->Packages.at(0).Name, "other");
}

TEST_F(RegistryTest, PackagesWithUnsafeNamesOrVersionsAreSkippedWithAWarning) {
  Start();
  LogCapture logs;
  // Of five packages only "ok-pkg", with version "1.0-2", is kept. The option-like name,
  // "Bad_Name", the "v1" version and the version with a space and a flag are each dropped with a
  // warning.
  Deliver(ManifestReport(
      R"({"packages": [{"name": "-oDpkg::Options=--force-all"}, {"name": "Bad_Name"},)"
      R"({"name": "ok-pkg", "updates": {"latest": "1.0-2"}},)"
      R"({"name": "vpkg", "updates": {"critical": "v1"}},)"
      R"({"name": "spaced", "updates": {"beta": "1.0 --allow-downgrades"}}]})"));
  auto manifest = registry_->GetManifest(false);
  ASSERT_TRUE(manifest);
  ASSERT_EQ((*manifest)->Packages.size(), 1u);
  EXPECT_EQ((*manifest)->Packages[0].Name, "ok-pkg");
  const auto warnings = logs.WithPrefix("registry: skipping manifest package ");
  ASSERT_EQ(warnings.size(), 4u);
  // Warnings come in package order, so the first is about the option-like name and the fourth
  // about "spaced".
  EXPECT_NE(warnings[0]["msg"].get<std::string>().find("-oDpkg::Options=--force-all"),
            std::string::npos);
  EXPECT_NE(warnings[3]["msg"].get<std::string>().find("spaced"), std::string::npos);
}

TEST_F(RegistryTest, SaveFailureStillWakesTheRefreshWithTheNewManifest) {
  Start();
  // A directory at the state path makes the save fail.
  std::filesystem::create_directory(work_ / "update_registry.json");  // cannot be written
  LogCapture logs;
  auto pending = AsyncGet(false);
  AnswerRequest(1, kOnePackage);
  auto manifest = pending.get();
  // The save failure is logged by the handler, yet the waiting call still receives the new
  // manifest.
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ((*manifest)->Packages.size(), 1u);
  const auto failures = logs.WithMessage("handler failed to process incoming message");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].value("error", "").rfind("registry: failed to update manifest: ", 0), 0u);
}

TEST_F(RegistryTest, OneRefreshAtATimeAndTheSecondCallerDecidesAfterIt) {
  Start();
  auto first = AsyncGet(false);
  ASSERT_TRUE(bus_->WaitForSent(1));
  // The second caller starts while the first refresh is waiting. It waits for that refresh to end,
  // then finds the manifest fresh and sends nothing of its own.
  auto second = AsyncGet(false);
  Deliver(ManifestReport(kOnePackage));
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(Requests(), 1u) << "the second caller finds the manifest fresh";
}

}  // namespace
}  // namespace vlbodvar::internal::registry
