#pragma once

// Opening and closing the hub broker's authenticated local-network listener on command
// ("cmd.gateway.control_local_api"). The work runs in a background task that holds the
// operation lock until it ends: it installs the newest broker when opening, writes the broker's
// user and configuration, answers, and then restarts the broker and the home-automation core
// app, 5 s apart, so that both pick the change up and the answer gets out first.

#include <functional>
#include <stop_token>
#include <string>

#include "bus/transport/transport.h"
#include "bus/zent_message.h"
#include "command/executor.h"
#include "common/clock.h"
#include "system/app_manager.h"
#include "system/background_tasks.h"
#include "system/mosquitto_manager.h"

namespace vlbodvar::handler {

inline constexpr const char* kLocalApiCommand = "cmd.gateway.control_local_api";
inline constexpr const char* kLocalApiReport = "evt.gateway.local_api_report";
inline constexpr const char* kLocalApiDefaultUser = "local-api";
// The pause before each restart.
inline constexpr std::chrono::seconds kLocalApiRestartPause{5};

// The answer's "error" when a request to open gives no credentials and the hub has no default
// password: nothing is installed, written or restarted then.
const common::Error& ErrNoLocalApiCredentials();

class LocalApiControl {
 public:
  struct Collaborators {
    bus::transport::Publisher* publisher = nullptr;
    system::AppManager* appman = nullptr;
    command::Executor* executor = nullptr;
    common::ClockPtr clock;  // the system clock when null
    // The password of the default user, from the settings; empty when the hub has none.
    std::string default_password;
    system::MosquittoPaths paths;
  };

  explicit LocalApiControl(Collaborators collaborators);
  // Stops and waits for the task.
  ~LocalApiControl();
  LocalApiControl(const LocalApiControl&) = delete;
  LocalApiControl& operator=(const LocalApiControl&) = delete;

  // Handles one request. The caller holds the operation lock and hands it over: `release_lock`
  // is called exactly once, at once for a request whose value is not a string map, otherwise
  // when the background task ends (at once, too, for an unknown "op").
  void Handle(const bus::ZentMessage& request, std::function<void()> release_lock);

  // Cuts the pauses of a running task short (its restarts still run, so an answered change is
  // carried out) and waits for it.
  void Stop();

 private:
  struct Task {
    bus::ZentMessage request;
    std::string op;
    std::string username;
    std::string password;
  };
  void Run(const Task& task);
  void Answer(const bus::ZentMessage& request, const bus::StrMap& value);
  void Restart(const char* app, const char* log_text);

  Collaborators c_;
  const common::ClockPtr clock_;
  std::stop_source stop_;
  system::BackgroundTasks tasks_;
};

}  // namespace vlbodvar::handler
