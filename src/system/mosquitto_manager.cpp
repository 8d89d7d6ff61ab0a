#include "system/mosquitto_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "log/logger.h"

namespace vlbodvar::system {
namespace {

constexpr const char* kMosquittoPasswd = "/usr/bin/mosquitto_passwd";
constexpr const char* kMosquittoPackage = "mosquitto";
// Modes before the umask.
constexpr mode_t kConfigMode = 0666;
constexpr mode_t kPasswordFileMode = 0775;

// Makes a finished rename in `dir` survive a power cut.
common::Error SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::OsError("open", dir, errno);
  common::Error err;
  if (::fsync(fd) != 0) err = common::OsError("sync", dir, errno);
  ::close(fd);
  return err;
}

// Replaces `path` so that a crash leaves either the old or the new content in full: the new
// content is synced to a temporary file beside it, which is then renamed over it.
common::Error ReplaceFile(const std::string& path, const std::string& bytes, mode_t mode) {
  const std::string temporary = path + ".tmp";
  if (common::Error err = common::WriteFileSynced(temporary, bytes, mode)) {
    std::remove(temporary.c_str());
    return err;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    common::Error err = common::OsError("rename", temporary, errno);
    std::remove(temporary.c_str());
    return err;
  }
  return SyncDirectory(std::filesystem::path(path).parent_path().string());
}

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
  if (common::Error err =
          ReplaceFile(staging, RenderMosquittoConfig(config_, paths_.password_file), kConfigMode)) {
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
  if (common::Error err = appman_.InstallApp(kMosquittoPackage, "")) {
    log::Error("Failed to fetch updates :" + err.Message());
    return err;
  }
  return {};
}

}  // namespace vlbodvar::system
