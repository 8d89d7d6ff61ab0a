#include "internal/hubmanager/backup_restore.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bus/transport/sync_client.h"
#include "command/deadlines.h"
#include "common/package_name.h"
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

// A text whose start was cut off may begin with the token's last characters.
std::string WithoutTokenEnd(std::string text, const std::string& token) {
  for (size_t length = std::min(token.size() - 1, text.size()); length > 0; --length) {
    if (text.compare(0, length, token, token.size() - length, length) == 0) {
      return text.replace(0, length, kTokenMask);
    }
  }
  return text;
}

bool IsBackupTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '=';
}

// A JWT: base64url parts joined by single dots, never starting with '-' (an option to the tool).
bool IsBackupTokenForm(std::string_view token) {
  if (token.empty() || token.front() == '-' || token.front() == '=') return false;
  bool part_empty = true;
  for (char c : token) {
    if (c == '.') {
      if (part_empty) return false;
      part_empty = true;
    } else if (IsBackupTokenChar(c)) {
      part_empty = false;
    } else {
      return false;
    }
  }
  return !part_empty;
}

// One part of a cloud path below the site's backups: never "." or ".." or an option.
bool IsBackupPathPart(std::string_view part, std::string_view more) {
  if (part.empty()) return false;
  const char first = part.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') ||
        (first >= '0' && first <= '9') || first == '_')) {
    return false;
  }
  for (char c : part) {
    if (!IsBackupTokenChar(c) && c != ':' && more.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The cloud's backup paths: "v2/<site>/backups/" for an upload, and below it, for a restore,
// one or more parts (with or without a final '/'). The site may be empty ("v2//backups/").
bool IsCloudBackupPath(std::string_view path, bool upload) {
  constexpr std::string_view kVersion = "v2/";
  constexpr std::string_view kBackups = "/backups";
  if (path.substr(0, kVersion.size()) != kVersion) return false;
  path.remove_prefix(kVersion.size());
  const size_t site_end = path.find('/');
  if (site_end == std::string_view::npos) return false;
  const std::string_view site = path.substr(0, site_end);
  if (!site.empty() && !IsBackupPathPart(site, "")) return false;
  path.remove_prefix(site_end);
  if (path.substr(0, kBackups.size()) != kBackups) return false;
  path.remove_prefix(kBackups.size());
  if (upload) return path == "/";
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (true) {
    const size_t end = path.find('/');
    if (!IsBackupPathPart(path.substr(0, end), ".+~@")) return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

// A run that never reached the tool: for want of a token, or cut short by a stop, which is
// then reported as a stop of the tool itself is.
BackupResult NotRun(common::Error error, const std::stop_token& stop) {
  if (stop.stop_requested()) return {command::EndedByStop(kBackupTool), ""};
  return {std::move(error), kNoTokenText};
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

common::Result<BackupRestore::Prepared> BackupRestore::Prepare(const std::stop_token& stop) {
  auto token = hub_->CloudApiJwtToken(stop);
  if (!token.ok()) return token.error();
  Prepared prepared{std::move(token.value()), hub_->CachedDiagnostics().SiteId};
  if (prepared.site_id.empty()) {
    log::Info("Empty site-id , loading from SR");
    prepared.site_id = hub_->LoadSkyRelayDiagnostics(stop).first.SiteId;
  }
  // A stop during the preparation starts no tool only to end it.
  if (stop.stop_requested()) return common::Error(std::string(bus::transport::kRequestAborted));
  return prepared;
}

BackupResult BackupRestore::RunBackupProcess(std::stop_token stop) {
  log::Info("Starting system backup process");
  auto prepared = Prepare(stop);
  if (!prepared.ok()) return NotRun(prepared.error(), stop);
  const std::string path = BackupCloudPath(prepared->site_id);
  log::Info("Backup full cloud path :" + path);
  return RunTool("-b", prepared->token, "--upload-path", path, "Backup cmd err :", std::move(stop));
}

BackupResult BackupRestore::RunRestoreProcess(const std::string& reference, std::stop_token stop) {
  log::Info("Starting system restore process");
  auto prepared = Prepare(stop);
  if (!prepared.ok()) return NotRun(prepared.error(), stop);
  bool built = false;
  const std::string path = RestoreCloudPath(reference, prepared->site_id, &built);
  if (built) log::Info("Restore full cloud path :" + path);
  return RunTool("-r", prepared->token, "--file-path", path, "Restore cmd err :", std::move(stop));
}

BackupResult BackupRestore::RunTool(const char* mode, const std::string& token,
                                    const char* path_option, const std::string& path,
                                    const char* failure_log, std::stop_token stop) {
  // Both reach the tool as root's rules allow them: checked here first, so a malformed one is
  // refused with a reason instead of a sudo failure.
  if (!IsBackupTokenForm(token)) {
    common::Error refused("the cloud token is not a JWT; the backup tool is not run");
    log::Error(std::string(failure_log) + refused.Message());
    return {refused, refused.Message()};
  }
  if (!IsCloudBackupPath(path, std::string_view(mode) == "-b")) {
    common::Error refused(
        fmt::format("{} is not a backup path of the cloud; the backup tool is "
                    "not run",
                    common::QuoteName(path)));
    log::Error(std::string(failure_log) + refused.Message());
    return {refused, refused.Message()};
  }
  const std::vector<std::string> arguments = {"-u",          kBackupToolUser, kBackupTool, mode,
                                              "--jwt-token", token,           path_option, path};
  // Standard output is not wanted; standard error explains a failure. The runner's errors name
  // the program and the exit, never the arguments. The tool may run for hours, so a stop of the
  // program ends it (SIGTERM first: it gets to clean up).
  auto command = executor_.Execute("sudo", arguments);
  command::Output run = stop.stop_possible() ? command->StandardErrorUntilStopped(
                                                   std::move(stop), command::StopAllowance())
                                             : command->StandardError();
  if (!run.error) return {};
  std::string text = WithoutToken(std::move(run.output), token);
  if (run.cut) {
    if (!token.empty()) text = WithoutTokenEnd(std::move(text), token);
    log::Warnf(
        "the backup tool wrote more on standard error than is kept; its last {} bytes follow",
        text.size());
  }
  log::Debug(failure_log + text);
  return {std::move(run.error), std::move(text)};
}

}  // namespace vlbodvar::internal::hubmanager
