#include "system/mosquitto_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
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
// Installs the staged configuration as root once it has found it to be exactly the template
// (RenderMosquittoConfig).
constexpr const char* kLocalApiScript = "/usr/share/veltro/vlbodvar/vl-local-api";
// Read by the root script with this program's rights; no secret in it.
constexpr mode_t kConfigMode = 0644;
// The clear-text form lives only while the tool hashes it; the hashed file is for the broker,
// which reads it under its own group (given by the root script).
constexpr mode_t kPasswordClearMode = 0600;
constexpr mode_t kPasswordFileMode = 0640;

// Replaces the content of the file (never through a link) and gives it exactly `mode`.
common::Error ReplacePasswordFileContent(const std::string& path, std::string_view content,
                                         mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        kPasswordClearMode);
  if (fd < 0) return common::OsError("open", path, errno);
  common::Error failure;
  if (::fchmod(fd, mode) != 0) failure = common::OsError("chmod", path, errno);
  if (!failure) failure = common::WriteAll(fd, path, content);
  if (::close(fd) != 0 && !failure) failure = common::OsError("close", path, errno);
  return failure;
}

// The password tool's file form is "user:password" per line: a user name holding ':' or either
// holding a line break would make other users.
bool IsPasswordFileLineSafe(const std::string& user, const std::string& password) {
  const auto breaks = [](const std::string& text) {
    return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos;
  };
  return !user.empty() && user.find(':') == std::string::npos && !breaks(user) && !breaks(password);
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
  // The broker starts as root and loads every drop-in: only root writes there, and only this
  // template.
  command::Output installed = executor_.Run("sudo", {kLocalApiScript});
  if (installed.error) log::Error("The port can'be opened .Err :" + installed.error.Message());
  return {};
}

common::Error MosquittoManager::AddUser(const std::string& user, const std::string& password) {
  if (!IsPasswordFileLineSafe(user, password)) {
    common::Error refused(
        "the local API user name or password holds a line break or the user "
        "name a ':'");
    log::Error("Mosquitto can't add a user :" + refused.Message());
    return refused;
  }
  // The file holds exactly the one user, first in clear text readable by this program alone;
  // the tool then hashes it in place. The password never appears on a command line, where
  // /proc shows it to every local user.
  common::Error created = ReplacePasswordFileContent(
      paths_.password_file, user + ":" + password + "\n", kPasswordClearMode);
  log::Info("User file created with status :" + (created ? created.Message() : "<nil>"));
  if (created) {
    (void)ReplacePasswordFileContent(paths_.password_file, "", kPasswordClearMode);
    return created;
  }
  command::Output added = executor_.Run(kMosquittoPasswd, {"-U", paths_.password_file});
  log::Info("Mosquitto user was added with status :" + added.output);
  if (added.error) {
    // No password stays behind in clear text.
    (void)ReplacePasswordFileContent(paths_.password_file, "", kPasswordClearMode);
    log::Error("Mosquitto can't add a user :" + added.error.Message());
    return added.error;
  }
  if (::chmod(paths_.password_file.c_str(), kPasswordFileMode) != 0) {
    common::Error failure = common::OsError("chmod", paths_.password_file, errno);
    log::Error("Mosquitto can't add a user :" + failure.Message());
    return failure;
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
