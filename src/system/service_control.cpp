// Starting, stopping, enabling, disabling and querying the apps' services.
#include <string_view>

#include "common/text.h"
#include "log/logger.h"
#include "system/app_manager.h"

namespace vlbodvar::system {
namespace {

constexpr const char* kSvc = "/usr/bin/svc";
constexpr const char* kSystemctl = "/bin/systemctl";
constexpr const char* kDisableTrellan = "/usr/share/veltro/vlbodvar/disable-trellan";

// The program ran and exited non-zero or was killed, as opposed to not starting at all.
bool IsExitFailure(const common::Error& error) {
  // The two cases are told apart only by how the message begins. "exit status 3" or "signal:
  // killed" count as a failure of the program itself. Any other text, such as a failure to launch,
  // does not.
  std::string_view text = error.Message();
  return text.rfind("exit status ", 0) == 0 || text.rfind("signal: ", 0) == 0;
}

}  // namespace

// A name found in svc_cmd_map_ is run under svc with the mapped directory, and a null result sends
// the app through systemctl. The pointer refers into the map, so it stays valid only while the map
// is unchanged.
const std::string* AppManager::SupervisedDirectory(const std::string& name) const {
  auto it = svc_cmd_map_.find(name);
  return it == svc_cmd_map_.end() ? nullptr : &it->second;
}

// The arguments run under sudo. On failure the message is logged after failure_log and the error
// is returned as it came. An empty success_log skips the debug line, which the svc paths use so
// that their output is never logged.
common::Error AppManager::RunLogged(const std::vector<std::string>& arguments,
                                    const std::string& failure_log,
                                    const std::string& success_log) {
  command::Output result = executor_.Run("sudo", arguments);
  if (result.error) {
    log::Error(failure_log + result.error.Message());
    return result.error;
  }
  if (!success_log.empty()) log::Debug(success_log + result.output);
  return {};
}

common::Error AppManager::StartApp(const common::PackageName& name) {
  // Blacklisted apps are refused before any command runs.
  if (IsBlacklisted(name)) return common::Error("the app is blacklisted");
  if (const std::string* dir = SupervisedDirectory(name)) {
    return RunLogged({kSvc, "-u", *dir}, "App can't be started .Err :", "");
  }
  return RunLogged({kSystemctl, "start", name}, "App can't be started .Err :", "App start output:");
}

common::Error AppManager::StopApp(const common::PackageName& name) {
  if (IsBlacklisted(name)) return common::Error("the app is blacklisted");
  if (const std::string* dir = SupervisedDirectory(name)) {
    return RunLogged({kSvc, "-d", *dir}, "App can't be stoped .Err :", "");
  }
  return RunLogged({kSystemctl, "stop", name}, "App can't be stoped .Err :", "App stop output:");
}

// Unlike start and stop, a restart is not checked against the blacklist.
common::Error AppManager::RestartApp(const common::PackageName& name) {
  if (const std::string* dir = SupervisedDirectory(name)) {
    return RunLogged({kSvc, "-t", *dir}, "App can't be started .Err :", "");
  }
  return RunLogged({kSystemctl, "restart", name},
                   "App can't be started .Err :", "App start output:");
}

common::Error AppManager::EnableApp(const common::PackageName& name) {
  if (IsBlacklisted(name)) return common::Error("the app is blacklisted");
  // Enabling has no svc path, so supervised apps are refused before systemctl runs.
  if (SupervisedDirectory(name) != nullptr) {
    return common::Error("enable operation is not supported for the app");
  }
  if (common::Error err = RunLogged({kSystemctl, "enable", name},
                                    "App can't be enabled .Err :", "App enable output:")) {
    return err;
  }
  // The app is started only after a successful enable; an enable failure returns before StartApp.
  return StartApp(name);
}

common::Error AppManager::DisableApp(const common::PackageName& name) {
  // The name "morvex" skips the unsafe-operation check and the systemctl path, and runs the
  // disable-trellan program instead.
  if (name.str() == "morvex") return DisableTrellan();
  if (!IsUnsafeOperationAllowed(name)) return common::Error("unsafe operation is not allowed");
  if (SupervisedDirectory(name) != nullptr) {
    return common::Error("disable operation is not supported for the app");
  }
  if (common::Error err = RunLogged({kSystemctl, "disable", name},
                                    "App can't be disabled .Err :", "App disable output:")) {
    return err;
  }
  // The stop follows only a successful disable, and StopApp's blacklist check still applies to it.
  return StopApp(name);
}

common::Error AppManager::DisableTrellan() {
  return RunLogged({kDisableTrellan},
                   "Failed to disable trellan. Err: ", "Trellan disable output: ");
}

std::string AppManager::GetAppState(const common::PackageName& name) {
  log::Debug("Asking state for service :" + name.str());
  // A stopped unit makes systemctl exit non-zero; only the text counts.
  const std::string output = executor_.Run("sudo", {kSystemctl, "status", name}).output;
  // A running unit counts as active from the status text alone, whatever systemctl's exit code.
  if (common::Contains(output, "Active: active (running)")) return kAppStateActive;
  // When the text says the unit is missing, the answer is not-found. Otherwise the app is inactive
  // only if it appears among the installed packages, so an unknown package is also reported as not
  // found.
  if (!common::Contains(output, "not-found") && !common::Contains(output, "not be found")) {
    for (const auto& package : GetInstalledApps()) {
      if (package.Package == name.str()) {
        log::Debug("App status output:" + output);
        return kAppStateInactive;
      }
    }
  }
  return kAppStateNotFound;
}

bool AppManager::IsAppActive(const common::PackageName& name) {
  log::Debug("Checking if service is active: " + name.str());
  // systemctl runs without sudo. With --quiet only the exit status answers, and zero means active.
  command::Output result = executor_.Run(kSystemctl, {"--quiet", "is-active", name});
  if (!result.error) return true;
  // A non-zero exit is the ordinary "not active" answer. Only a failure to run systemctl at all is
  // logged, and both cases return false.
  if (!IsExitFailure(result.error)) {
    log::Error("IsAppActive: Error when running /bin/systemctl", {{"error", result.error}});
  }
  return false;
}

}  // namespace vlbodvar::system
