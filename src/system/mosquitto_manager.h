#pragma once

// The hub broker's configuration for this program: the drop-in file that opens or closes the
// authenticated local-network listener, the password file with the listener's one user, and
// the broker package kept up to date.

#include <string>

#include "command/executor.h"
#include "common/error.h"
#include "system/app_manager.h"

namespace vlbodvar::system {

// The values the configuration file is rendered from.
struct MosquittoConfig {
  // The port of the local-network listener; empty for none.
  std::string ExtraListener;
  int MaxInflightMessages = 400;
  int MaxQueuedMessages = 200;
};

inline constexpr const char* kExtraListenerPort = "1884";
inline constexpr const char* kMosquittoConfigName = "vlbodvar.conf";

// Where the files go. Tests point them into a temporary directory.
struct MosquittoPaths {
  std::string staging_dir = "/var/lib/veltro/vlbodvar/mosquitto";
  // Where vl-local-api installs the file; the script knows it (and the staging file) itself.
  std::string dropin_dir = "/etc/mosquitto/conf.d";
  std::string password_file = "/var/lib/veltro/vlbodvar/mosquitto/users";
};

// The configuration file's text: the loopback listener for the hub's own apps, and, when
// `config.ExtraListener` is set, a listener on that port that only admits the users of
// `password_file`.
std::string RenderMosquittoConfig(const MosquittoConfig& config, const std::string& password_file);

class MosquittoManager {
 public:
  MosquittoManager(command::Executor& executor, AppManager& appman, MosquittoPaths paths = {});

  // Opens (port 1884) or closes the local-network listener in the configuration to be saved.
  void ControlExtraListener(bool enabled);
  const MosquittoConfig& Config() const { return config_; }
  const MosquittoPaths& Paths() const { return paths_; }

  // Writes the configuration to the staging directory (a power cut leaves the old or the new
  // file, never a torn one) and has the root script vl-local-api check it against the template
  // and install it into the broker's drop-in directory. Fails only when the staging file cannot
  // be written; a failed install is logged.
  common::Error SaveToConfigFile();
  // Leaves `user` with `password` as the only user of the password file: written 0600 as
  // "user:password", hashed in place by mosquitto_passwd -U, then 0640 (the root script gives it
  // the broker's group). The password appears in no log line and on no command line.
  common::Error AddUser(const std::string& user, const std::string& password);
  // Starts a refresh of the package lists and installs the newest "mosquitto".
  common::Error InstallMosquittoUpdate();

 private:
  command::Executor& executor_;
  AppManager& appman_;
  const MosquittoPaths paths_;
  MosquittoConfig config_;
};

}  // namespace vlbodvar::system
