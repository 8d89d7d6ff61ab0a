#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/bounded_queue.h"
#include "common/json.h"

// The four named states of an application (app, connection, config, auth); listeners hear of
// every change.
namespace vlbodvar::framework::lifecycle {

using State = std::string;
using StateType = std::string;

inline const StateType kAppState = "APP_STATE";
inline const StateType kConnState = "CONN_STATE";
inline const StateType kConfigState = "CONFIG_STATE";
inline const StateType kAuthState = "AUTH_STATE";

inline const State kAppStarting = "STARTING";
inline const State kAppTerminating = "TERMINATING";

struct SystemEvent {
  StateType type;
  State state;
  // Only app-state changes carry parameters.
  std::map<std::string, std::string> params;
};

using SystemEventQueue = common::BoundedQueue<SystemEvent>;
using SystemEventChannel = std::shared_ptr<SystemEventQueue>;

// A snapshot of the four states; the last error fields are always empty.
struct AppStates {
  State app;
  State connection;
  State config;
  State auth;
  std::string last_error_text;
  std::string last_error_code;
};

// {"app", "connection", "config", "auth", "last_error_text", "last_error_code"}.
void to_json(common::Json& j, const AppStates& states);
// Keys are matched without regard to case; missing keys leave fields empty.
void from_json(const common::Json& j, AppStates& states);

class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  State AppState() const;
  State ConnectionState() const;
  State ConfigState() const;
  State AuthState() const;
  // The state of the named type; any other name gives the empty state.
  State GetState(const StateType& type) const;
  AppStates GetAllStates() const;

  // Each setter stores a changed state and tells every listener; an unchanged one is ignored.
  void SetAppState(const State& state, const std::map<std::string, std::string>& params = {});
  void SetConnectionState(const State& state);
  void SetConfigState(const State& state);
  void SetAuthState(const State& state);

  // The listener's queue; an id already subscribed keeps its queue. A full queue loses events.
  SystemEventChannel Subscribe(const std::string& id, size_t capacity);
  // Stops delivery to the listener; its queue is not closed.
  void Unsubscribe(const std::string& id);
  // Blocks until the state of `type` is `state`, listening under `id` while it waits.
  void WaitFor(const std::string& id, const StateType& type, const State& state);

 private:
  State GetStateLocked(const StateType& type) const;
  void SetLocked(State& field, const StateType& type, const State& state,
                 const std::map<std::string, std::string>& params);
  void Emit(const StateType& type, const State& state,
            const std::map<std::string, std::string>& params);

  // Lock order: lock_ before ch_lock_.
  mutable std::shared_mutex lock_;
  mutable std::shared_mutex ch_lock_;
  std::map<std::string, SystemEventChannel> system_event_bus_;
  State app_state_;
  State connection_state_;
  State auth_state_;
  State config_state_;
};

}  // namespace vlbodvar::framework::lifecycle
