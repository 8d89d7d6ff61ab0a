// Backup and restore of the hub's data on command: the backup tool's runs (through the hub
// manager's backup component), their reports, and the cloud relay's full resync of the site
// after a restore.

#include <stop_token>

#include "bus/transport/sync_client.h"
#include "handler/zent_cmd_handler.h"
#include "internal/hubmanager/backup_restore.h"
#include "log/logger.h"

namespace vlbodvar::handler {
namespace {

using bus::ZentMessage;

constexpr const char* kBackupReport = "evt.backup.report";
constexpr const char* kRestoreReport = "evt.backup.restore_report";
constexpr const char* kMissingRestoreLink = "missing restore link";

constexpr const char* kSkyRelayService = "skyrelay";
constexpr const char* kSkyRelayCommandTopic = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
constexpr const char* kSkyRelayEventTopic = "pt:j1/mt:evt/rt:app/rn:skyrelay/ad:1";
constexpr const char* kSyncRequestType = "cmd.site.sync";
constexpr const char* kSyncReportType = "evt.site.sync_report";
// How long the relay may take to answer a full resync; the operation lock is held meanwhile.
constexpr int kResyncTimeoutSec = 180;

// True for an empty text and for one of only whitespace, so an href of spaces is refused like a
// missing one.
bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

}  // namespace

// The backup runs under the dispatcher's stop token. The lock is freed only after it returns, and
// op_status is "error" exactly when the result carries an error.
Outcome ZentCmdHandler::ExecuteBackup(const Request& r) {
  if (c_.backup == nullptr) return Unavailable(r);
  internal::hubmanager::BackupResult result = c_.backup->RunBackupProcess(stop_.get_token());
  r.lock.Release();
  ZentMessage response = bus::NewStrMapMessage(
      kBackupReport, kServiceName,
      bus::StrMap{{"op_status", result.error ? "error" : "ok"}, {"op_error", result.text}},
      std::nullopt, std::nullopt, &r.payload);
  // A batch entry gets no reply of its own; its response goes only into the batch report.
  if (!r.is_batch) ReplyWithFallback(r.payload, response);
  log::Debug("Operation completed with status :" + result.error.Message());
  return {std::move(response), {}};
}

// Steps run in order: parse, check href, restore, relay resync. Any failure goes through
// RestoreFailed, which frees the lock and publishes an error report, so the lock is held through
// the whole restore and resync.
Outcome ZentCmdHandler::RestoreBackup(const Request& r) {
  if (c_.backup == nullptr) return Unavailable(r);
  auto value = r.payload.GetStrMapValue();
  if (!value) {
    return RestoreFailed(r, value.error(),
                         "Operation [cmd.backup.restore][parsing] completed with status :");
  }
  const auto href = value->find("href");
  if (href == value->end() || IsBlank(href->second)) {
    return RestoreFailed(
        r, common::Error(kMissingRestoreLink),
        "Operation [cmd.backup.restore][restore process]  completed with status :");
  }
  internal::hubmanager::BackupResult result =
      c_.backup->RunRestoreProcess(href->second, stop_.get_token());
  if (result.error) {
    return RestoreFailed(
        r, std::move(result.error),
        "Operation [cmd.backup.restore][restore process]  completed with status :");
  }
  // The relay's resync is part of the restore: the lock stays taken until it has answered.
  if (common::Error error = TriggerSkyRelayReSync()) {
    return RestoreFailed(r, std::move(error),
                         "Operation [cmd.backup.restore][sr resync]  completed with status :");
  }
  r.lock.Release();
  ZentMessage response;
  PublishBackupRestoreStatus("ok", "", r.is_batch, r.payload, &response);
  log::Debug("Operation [cmd.backup.restore][response publishing]  completed with status :ok");
  return {std::move(response), {}};
}

// The response and the error are both returned, so a batch still includes the error report while
// the caller sees the failure.
Outcome ZentCmdHandler::RestoreFailed(const Request& r, common::Error error,
                                      std::string_view log_text) {
  r.lock.Release();
  ZentMessage response;
  PublishBackupRestoreStatus("error", error.Message(), r.is_batch, r.payload, &response);
  log::Error(std::string(log_text) + error.Message());
  return {std::move(response), std::move(error)};
}

// The report goes back to the requester, and when RespondToRequest returns true it is also
// published on kEventTopic. The only error returned is from that publish. `built` receives the
// report even for a batch, which is never sent.
common::Error ZentCmdHandler::PublishBackupRestoreStatus(const std::string& status,
                                                         const std::string& text, bool is_batch,
                                                         const ZentMessage& request,
                                                         ZentMessage* built) {
  ZentMessage response = bus::NewStrMapMessage(
      kRestoreReport, kServiceName, bus::StrMap{{"op_status", status}, {"op_error", text}},
      std::nullopt, std::nullopt, &request);
  common::Error error;
  if (!is_batch && c_.mqtt->RespondToRequest(request, response)) {
    bus::Address address = *bus::NewAddressFromString(kEventTopic);
    error = c_.mqtt->Publish(address, response);
  }
  if (built != nullptr) *built = std::move(response);
  return error;
}

// A full resync request carries the relay's event topic as its response topic. The subscription is
// removed on every return unless the client keeps it, and a dispatcher stop aborts the client
// during the wait.
common::Error ZentCmdHandler::TriggerSkyRelayReSync() {
  auto client = bus::transport::NewSyncClientV2(c_.mqtt, 20, 10, clock_);
  ZentMessage request = bus::NewStringMessage(kSyncRequestType, kSkyRelayService, "full");
  request.ResponseToTopic = kSkyRelayEventTopic;

  client->AddSubscription(kSkyRelayEventTopic);
  struct Unsubscribe {
    bus::transport::SyncClient& client;
    ~Unsubscribe() {
      // A topic the program holds for its whole run stays subscribed.
      if (!client.IsKept(kSkyRelayEventTopic)) client.RemoveSubscription(kSkyRelayEventTopic);
    }
  } unsubscribe{*client};
  // A stop of the dispatcher ends the wait at once.
  std::stop_callback on_stop(stop_.get_token(), [&client] { client->Abort(); });

  // This waits up to kResyncTimeoutSec for a report of kSyncReportType on the event topic.
  auto answer =
      client->SendZentWithTopicResponse(kSkyRelayCommandTopic, request, kSkyRelayEventTopic,
                                        kSkyRelayService, kSyncReportType, kResyncTimeoutSec);
  if (!answer.ok()) return answer.error();
  auto report = answer->GetStrMapValue();
  if (!report) return report.error();
  const auto status = report->find("status");
  if (status == report->end()) return common::Error("missing status in SR response");
  // Any other status is a failure. A report {"status":"failed","error":"x"} gives "SR error: x",
  // and one without "error" gives "SR error: ".
  if (status->second == "ok") return {};
  const auto error = report->find("error");
  return common::Errorf("SR error: {}", error == report->end() ? "" : error->second);
}

}  // namespace vlbodvar::handler
