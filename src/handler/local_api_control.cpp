#include "handler/local_api_control.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "bus/address.h"
#include "common/files.h"
#include "common/package_name.h"
#include "handler/zent_cmd_handler.h"
#include "log/logger.h"

namespace vlbodvar::handler {
namespace {

constexpr const char* kOpEnable = "enable_local_zent";
constexpr const char* kOpDisable = "disable_local_zent";

// Calls the release once when it goes out of scope.
class ReleaseAtEnd {
 public:
  explicit ReleaseAtEnd(std::function<void()> release) : release_(std::move(release)) {}
  ~ReleaseAtEnd() {
    if (release_) release_();
  }
  ReleaseAtEnd(const ReleaseAtEnd&) = delete;
  ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;

 private:
  std::function<void()> release_;
};

std::string ValueOf(const bus::StrMap& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

const common::Error& ErrNoLocalApiCredentials() {
  static const common::Error error(
      "no credentials for the local API: the request gives none and no default password is set");
  return error;
}

LocalApiControl::LocalApiControl(Collaborators collaborators)
    : c_(std::move(collaborators)), clock_(common::OrSystemClock(c_.clock)) {
  // The package makes the broker's staging directory, but it lies in the daemon's state
  // directory, which systemd makes anew, empty, when it has gone. Without it every request
  // would answer while nothing could be written. The broker reads the password file in it.
  if (common::Error e = common::MakeDirectories(c_.paths.staging_dir, 0755)) {
    log::Error("cannot create the broker's staging directory", {{"error", e}});
  } else if (::chmod(c_.paths.staging_dir.c_str(), 0755) != 0) {
    // The service's umask (0027) would keep the broker's own user out of a directory made
    // here; one the package made already has this mode.
    log::Error("cannot open the broker's staging directory to the broker",
               {{"error", common::OsError("chmod", c_.paths.staging_dir, errno)}});
  }
}

LocalApiControl::~LocalApiControl() {
  Stop();
}

void LocalApiControl::Stop() {
  stop_.request_stop();
  tasks_.Wait();
}

void LocalApiControl::Handle(const bus::ZentMessage& request, std::function<void()> release_lock) {
  auto release = std::make_shared<ReleaseAtEnd>(std::move(release_lock));
  auto value = request.GetStrMapValue();
  if (!value.ok()) {
    log::Error("Request cmd.gateway.control_local_api has value in wrong format");
    return;
  }
  Task task{request, ValueOf(*value, "op"), ValueOf(*value, "username"),
            ValueOf(*value, "password")};
  try {
    tasks_.Start([this, task = std::move(task), release] { Run(task); });
  } catch (const std::system_error& e) {
    log::Error(std::string("local API: cannot start the task: ") + e.what());
  }
}

void LocalApiControl::Run(const Task& task) {
  system::MosquittoManager mosquitto(*c_.executor, *c_.appman, c_.paths);
  std::string answered_op;
  if (task.op == kOpEnable) {
    mosquitto.ControlExtraListener(true);
    answered_op = "enabled";
  } else if (task.op == kOpDisable) {
    answered_op = "disabled";
  } else {
    log::Info("Wrong msg format");
    return;
  }

  std::string username = task.username;
  std::string password = task.password;
  if (username.empty() || password.empty()) {
    username = kLocalApiDefaultUser;
    password = c_.default_password;
  }
  // Without a password there is no user to add: opening is refused before anything changes;
  // closing goes ahead, as it needs no user.
  const bool has_user = !password.empty();
  if (!has_user) {
    username.clear();
    if (task.op == kOpEnable) {
      log::Error("local API: " + ErrNoLocalApiCredentials().Message());
      Answer(task.request, {{"port", system::kExtraListenerPort},
                            {"op", answered_op},
                            {"username", ""},
                            {"password", ""},
                            {"error", ErrNoLocalApiCredentials().Message()}});
      return;
    }
  }

  common::Error update_error;
  if (task.op == kOpEnable) update_error = mosquitto.InstallMosquittoUpdate();
  if (!update_error) {
    // Failures are logged by the manager and not part of the answer.
    if (has_user) mosquitto.AddUser(username, password);
    mosquitto.SaveToConfigFile();
  }

  Answer(task.request, {{"port", system::kExtraListenerPort},
                        {"op", answered_op},
                        {"username", username},
                        {"password", password},
                        {"error", update_error.Message()}});

  Restart("mosquitto", "Restarting mosquitto");
  Restart("tolvan", "Restarting tolvan");
  log::Info("Done , Err:" + update_error.Message());
}

void LocalApiControl::Restart(const char* app, const char* log_text) {
  // A stop cuts the pause short but not the restart: the answer has promised the change.
  clock_->SleepFor(kLocalApiRestartPause, stop_.get_token());
  log::Info(log_text);
  if (auto name = common::PackageName::Parse(app)) c_.appman->RestartApp(*name);
}

void LocalApiControl::Answer(const bus::ZentMessage& request, const bus::StrMap& value) {
  bus::ZentMessage response = bus::NewStrMapMessage(kLocalApiReport, kServiceName, value,
                                                    std::nullopt, std::nullopt, &request);
  if (c_.publisher->RespondToRequest(request, response)) {
    static const bus::Address event_address = *bus::NewAddressFromString(kEventTopic);
    bus::Address address = event_address;
    c_.publisher->Publish(address, response);
  }
}

}  // namespace vlbodvar::handler
