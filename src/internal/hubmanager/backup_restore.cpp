#include "internal/hubmanager/backup_restore.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/logger.h"

namespace vlbodvar::internal::hubmanager {
namespace {

constexpr std::string_view kBackupsMarker = "hub/backups";
constexpr std::string_view kBackupsPrefix = "hub/backups/";

// The token must not reach a log line or an answer, not even through the tool's own words.
std::string WithoutToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + std::char_traits<char>::length(kTokenMask))) {
    text.replace(at, token.size(), kTokenMask);
  }
  return text;
}

}  // namespace

std::string BackupCloudPath(const std::string& site_id) {
  return fmt::format("v2/{}/backups/", site_id);
}

std::string RestoreCloudPath(const std::string& reference, const std::string& site_id,
                             bool* built) {
  if (built != nullptr) *built = false;
  if (reference.find(kBackupsMarker) == std::string::npos) return reference;
  std::string rest = reference;
  if (const size_t at = rest.find(kBackupsPrefix); at != std::string::npos) {
    rest.erase(at, kBackupsPrefix.size());
  }
  if (built != nullptr) *built = true;
  return fmt::format("v2/{}/backups/{}/", site_id, rest);
}

BackupRestore::BackupRestore(std::shared_ptr<HubManager> hub, command::Executor& executor)
    : hub_(std::move(hub)), executor_(executor) {}

common::Result<BackupRestore::Prepared> BackupRestore::Prepare() {
  auto token = hub_->CloudApiJwtToken();
  if (!token.ok()) return token.error();
  Prepared prepared{std::move(token.value()), hub_->CachedDiagnostics().SiteId};
  if (prepared.site_id.empty()) {
    log::Info("Empty site-id , loading from SR");
    prepared.site_id = hub_->LoadSkyRelayDiagnostics().first.SiteId;
  }
  return prepared;
}

BackupResult BackupRestore::RunBackupProcess() {
  log::Info("Starting system backup process");
  auto prepared = Prepare();
  if (!prepared.ok()) return {prepared.error(), kNoTokenText};
  const std::string path = BackupCloudPath(prepared->site_id);
  log::Info("Backup full cloud path :" + path);
  return RunTool("-b", prepared->token, "--upload-path", path, "Backup cmd err :");
}

BackupResult BackupRestore::RunRestoreProcess(const std::string& reference) {
  log::Info("Starting system restore process");
  auto prepared = Prepare();
  if (!prepared.ok()) return {prepared.error(), kNoTokenText};
  bool built = false;
  const std::string path = RestoreCloudPath(reference, prepared->site_id, &built);
  if (built) log::Info("Restore full cloud path :" + path);
  return RunTool("-r", prepared->token, "--file-path", path, "Restore cmd err :");
}

BackupResult BackupRestore::RunTool(const char* mode, const std::string& token,
                                    const char* path_option, const std::string& path,
                                    const char* failure_log) {
  const std::vector<std::string> arguments = {"-u",          kBackupToolUser, kBackupTool, mode,
                                              "--jwt-token", token,           path_option, path};
  // Standard output is not wanted; standard error explains a failure. The runner's errors name
  // the program and the exit, never the arguments.
  command::Output run = executor_.Execute("sudo", arguments)->StandardError();
  if (!run.error) return {};
  std::string text = WithoutToken(std::move(run.output), token);
  log::Debug(failure_log + text);
  return {std::move(run.error), std::move(text)};
}

}  // namespace vlbodvar::internal::hubmanager
