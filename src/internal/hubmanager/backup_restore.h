#pragma once

// Backup and restore of the hub's data through the maker's backup tool, run through sudo as its
// own system user. The hub manager supplies the cloud token and the site the cloud paths are
// built for; the tool does the archiving and the transfer.

#include <memory>
#include <stop_token>
#include <string>

#include "command/executor.h"
#include "common/error.h"
#include "internal/hubmanager/hub_manager.h"

namespace vlbodvar::internal::hubmanager {

inline constexpr const char* kBackupToolUser = "vl-backup-restore";
inline constexpr const char* kBackupTool = "/usr/bin/backup-restore";
// The answer's text when no token could be had (the trailing blank is part of it).
inline constexpr const char* kNoTokenText = "hub can't get jwt token from cloud ";
// What stands in for the token wherever the tool's own words repeat it.
inline constexpr const char* kTokenMask = "[token]";

// How a run went: no error and an empty text on success; otherwise the failure and what the
// tool wrote on standard error (or kNoTokenText when the tool was not run).
struct BackupResult {
  common::Error error;
  std::string text;
};

// The cloud folder a backup of `site_id` is uploaded to: "v2/<site>/backups/".
std::string BackupCloudPath(const std::string& site_id);
// The cloud path the tool restores from. A reference naming "hub/backups" is turned into the
// site's folder, "v2/<site>/backups/<rest>/", where <rest> is the reference without its first
// "hub/backups/"; any other reference is used as it is. `built` tells which.
std::string RestoreCloudPath(const std::string& reference, const std::string& site_id,
                             bool* built = nullptr);

class BackupRestore {
 public:
  // The tool runs on `executor` with its default deadline.
  BackupRestore(std::shared_ptr<HubManager> hub, command::Executor& executor);

  // A request of `stop` gives a running tool command::StopAllowance() more, then ends it. One
  // that comes while the relay is asked for the token or the site ends the wait at once, and
  // the run fails as a tool ended by the stop does (with no text: the tool wrote nothing).
  BackupResult RunBackupProcess(std::stop_token stop = {});
  BackupResult RunRestoreProcess(const std::string& reference, std::stop_token stop = {});

 private:
  struct Prepared {
    std::string token;
    std::string site_id;
  };
  // The token (asked of the relay when none is cached) and the site id (the relay's diagnostics
  // reloaded when the cached ones have none; an empty one does not stop the run).
  common::Result<Prepared> Prepare(const std::stop_token& stop);
  BackupResult RunTool(const char* mode, const std::string& token, const char* path_option,
                       const std::string& path, const char* failure_log, std::stop_token stop);

  std::shared_ptr<HubManager> hub_;
  command::Executor& executor_;
};

}  // namespace vlbodvar::internal::hubmanager
