/*
 * Keeps four state strings under one shared mutex and sends each real change to named listener
 * queues guarded by a second mutex. Every setter runs SetLocked under lock_, which emits while
 * still holding it, so listeners see changes in order. WaitFor checks the state and subscribes
 * under that same lock, so it cannot miss a change. JSON conversion of the AppStates snapshot
 * lives here too.
 */
#include "framework/lifecycle/lifecycle.h"

#include <mutex>

#include "log/logger.h"

namespace vlbodvar::framework::lifecycle {

// All six keys are always written, empty or not.
void to_json(common::Json& j, const AppStates& states) {
  j = common::Json::object();
  j["app"] = states.app;
  j["connection"] = states.connection;
  j["config"] = states.config;
  j["auth"] = states.auth;
  j["last_error_text"] = states.last_error_text;
  j["last_error_code"] = states.last_error_code;
}

// A missing key, or one whose value is not a string, leaves its field holding whatever value it
// had before the call.
void from_json(const common::Json& j, AppStates& states) {
  auto read = [&j](std::string_view key, std::string& field) {
    const common::Json* value = common::FindKey(j, key);
    if (value != nullptr && value->is_string()) field = value->get<std::string>();
  };
  read("app", states.app);
  read("connection", states.connection);
  read("config", states.config);
  read("auth", states.auth);
  read("last_error_text", states.last_error_text);
  read("last_error_code", states.last_error_code);
}

State Lifecycle::AppState() const {
  std::shared_lock lock(lock_);
  return app_state_;
}

State Lifecycle::ConnectionState() const {
  std::shared_lock lock(lock_);
  return connection_state_;
}

State Lifecycle::ConfigState() const {
  std::shared_lock lock(lock_);
  return config_state_;
}

State Lifecycle::AuthState() const {
  std::shared_lock lock(lock_);
  return auth_state_;
}

State Lifecycle::GetState(const StateType& type) const {
  std::shared_lock lock(lock_);
  return GetStateLocked(type);
}

// The caller must already hold lock_; an unknown type gives the empty state.
State Lifecycle::GetStateLocked(const StateType& type) const {
  if (type == kAppState) return app_state_;
  if (type == kConnState) return connection_state_;
  if (type == kConfigState) return config_state_;
  if (type == kAuthState) return auth_state_;
  return {};
}

AppStates Lifecycle::GetAllStates() const {
  std::shared_lock lock(lock_);
  return AppStates{app_state_, connection_state_, config_state_, auth_state_, {}, {}};
}

// Only the app state passes parameters on to listeners.
void Lifecycle::SetAppState(const State& state, const std::map<std::string, std::string>& params) {
  std::unique_lock lock(lock_);
  SetLocked(app_state_, kAppState, state, params);
}

void Lifecycle::SetConnectionState(const State& state) {
  std::unique_lock lock(lock_);
  SetLocked(connection_state_, kConnState, state, {});
}

void Lifecycle::SetConfigState(const State& state) {
  std::unique_lock lock(lock_);
  SetLocked(config_state_, kConfigState, state, {});
}

void Lifecycle::SetAuthState(const State& state) {
  std::unique_lock lock(lock_);
  SetLocked(auth_state_, kAuthState, state, {});
}

// Emits while lock_ is held so listeners see changes in the order they were made.
void Lifecycle::SetLocked(State& field, const StateType& type, const State& state,
                          const std::map<std::string, std::string>& params) {
  // Only a change of state emits: calling SetAppState("STARTING", params) twice sends one event,
  // even if the parameters differ.
  if (field == state) return;
  field = state;
  Emit(type, state, params);
}

// Callers hold lock_ exclusively, and taking ch_lock_ after it keeps the lock order. TryPut does
// not block, so a full listener loses the event with a warning.
void Lifecycle::Emit(const StateType& type, const State& state,
                     const std::map<std::string, std::string>& params) {
  std::shared_lock lock(ch_lock_);
  for (const auto& [id, channel] : system_event_bus_) {
    if (!channel->TryPut(SystemEvent{type, state, params})) {
      log::Warnf(
          "lifecycle: state event listener for ID {} is busy, state change event {} for {} was "
          "dropped",
          id, type, state);
    }
  }
}

// Takes only ch_lock_, so WaitFor can call it while holding lock_.
SystemEventChannel Lifecycle::Subscribe(const std::string& id, size_t capacity) {
  std::unique_lock lock(ch_lock_);
  auto found = system_event_bus_.find(id);
  if (found != system_event_bus_.end()) return found->second;
  auto channel = std::make_shared<SystemEventQueue>(capacity);
  system_event_bus_.emplace(id, channel);
  return channel;
}

void Lifecycle::Unsubscribe(const std::string& id) {
  std::unique_lock lock(ch_lock_);
  system_event_bus_.erase(id);
}

void Lifecycle::WaitFor(const std::string& id, const StateType& type, const State& state) {
  SystemEventChannel channel;
  {
    // Checking and subscribing under the state lock means no change can slip in between.
    std::shared_lock lock(lock_);
    if (GetStateLocked(type) == state) return;
    // Listening uses a five-event queue, and Emit drops events that arrive while it is full.
    channel = Subscribe(id, 5);
  }
  // The loop ends at the first event reporting the wanted state, or when Take yields no event; the
  // listener is unsubscribed in both cases.
  while (auto event = channel->Take()) {
    if (event->type == type && event->state == state) break;
  }
  Unsubscribe(id);
}

}  // namespace vlbodvar::framework::lifecycle
