#include "system/mosquitto_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/package_name.h"
#include "common/state_file.h"
#include "log/logger.h"

namespace vlbodvar::system {
namespace {

constexpr const char* kMosquittoPasswd = "/usr/bin/mosquitto_passwd";
constexpr const char* kMosquittoPackage = "mosquitto";
// Modes before the umask.
constexpr mode_t kConfigMode = 0666;
constexpr mode_t kPasswordFileMode = 0775;

// Creates the file empty, or empties it.
common::Error TruncateFile(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return common::OsError("open", path, errno);
  ::close(fd);
  return {};
}

}  // namespace

std::string RenderMosquittoConfig(const MosquittoConfig& config, const std::string& password_file) {
  std::string text = fmt::format(
      "per_listener_settings true\n"
      "persistence false \n"
      "max_inflight_messages {} \n"
      "max_queued_messages {}\n"
      "\n"
      "port 1883\n"
      "bind_address 127.0.0.1\n"
      "allow_anonymous true\n",
      config.MaxInflightMessages, config.MaxQueuedMessages);
  if (!config.ExtraListener.empty()) {
    text += fmt::format(
        "\n"
        "listener {}\n"
        "allow_anonymous false\n"
        "password_file {}\n",
        config.ExtraListener, password_file);
  }
  text += "\n";
  return text;
}

MosquittoManager::MosquittoManager(command::Executor& executor, AppManager& appman,
                                   MosquittoPaths paths)
    : executor_(executor), appman_(appman), paths_(std::move(paths)) {}

void MosquittoManager::ControlExtraListener(bool enabled) {
  config_.ExtraListener = enabled ? kExtraListenerPort : "";
}

common::Error MosquittoManager::SaveToConfigFile() {
  const std::string staging = paths_.staging_dir + "/" + kMosquittoConfigName;
  if (common::Error err = common::WriteStateFile(
          staging, RenderMosquittoConfig(config_, paths_.password_file), kConfigMode)) {
    return err;
  }
  const std::string dropin = paths_.dropin_dir + "/" + kMosquittoConfigName;
  command::Output copied = executor_.Run("cp", {staging, dropin});
  if (copied.error) log::Error("The port can'be opened .Err :" + copied.error.Message());
  return {};
}

common::Error MosquittoManager::AddUser(const std::string& user, const std::string& password) {
  // An empty file first, so the broker ends up with exactly one local user.
  common::Error created = TruncateFile(paths_.password_file, kPasswordFileMode);
  log::Info("User file created with status :" + (created ? created.Message() : "<nil>"));
  command::Output added =
      executor_.Run(kMosquittoPasswd, {"-b", paths_.password_file, user, password});
  log::Info("Mosquitto user was added with status :" + added.output);
  if (added.error) {
    log::Error("Mosquitto can't add a user :" + added.error.Message());
    return added.error;
  }
  return {};
}

common::Error MosquittoManager::InstallMosquittoUpdate() {
  if (common::Error err = appman_.CheckForUpdates()) {
    log::Error("Failed to fetch updates :" + err.Message());
    return err;
  }
  const auto package = common::PackageName::Parse(kMosquittoPackage);
  if (common::Error err = package ? appman_.InstallApp(*package, "") : package.error()) {
    log::Error("Failed to fetch updates :" + err.Message());
    return err;
  }
  return {};
}

}  // namespace vlbodvar::system
