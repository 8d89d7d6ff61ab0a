#pragma once

// The dispatcher of the commands that do privileged work on the hub. It reads every inbound
// message from its own transport queue "ch1", picks the handling by message type alone and runs
// each known command in a task of its own; changing commands take the program-wide operation
// lock so that one change runs at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bus/message.h"
#include "bus/transport/mqtt_transport.h"
#include "bus/zent_message.h"
#include "common/error.h"
#include "framework/root/app.h"
#include "internal/locker/locker.h"
#include "system/app_manager.h"
#include "system/uninstall_notice.h"

namespace vlbodvar::handler {

inline constexpr const char* kServiceName = "vlbodvar";
inline constexpr const char* kChannelName = "ch1";
inline constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1";

// What "install" and "update" of "cmd.app.ctrl" ask of the updater.
class PackageUpdater {
 public:
  virtual ~PackageUpdater() = default;
  virtual common::Error UpdatePackage(const std::string& app, const bus::ZentMessage& request) = 0;
};

// The result of handling one message: the response that was built (if any) and the error
// the handling ends with.
struct Outcome {
  std::optional<bus::ZentMessage> response;
  common::Error error;
};

class ZentCmdHandler : public framework::root::Service,
                       public std::enable_shared_from_this<ZentCmdHandler> {
 public:
  struct Collaborators {
    std::shared_ptr<bus::transport::MqttTransport> mqtt;
    system::AppManager* appman = nullptr;
    PackageUpdater* updater = nullptr;  // absent: "install" and "update" fail
    internal::locker::Locker* locker = nullptr;
    // How long "cmd.bodvar_test.start" holds the lock and uninstall notices are given.
    std::chrono::milliseconds hold = std::chrono::seconds(5);
  };

  // Registers the inbound queue "ch1" (capacity 10, no filter) on the transport.
  static std::shared_ptr<ZentCmdHandler> New(Collaborators collaborators);

  // Starts the reader and publishes "evt.state.report" "RUNNING". Always succeeds.
  common::Error Start() override;
  // Does nothing: the reader runs for the life of the process.
  common::Error Stop() override;
  // Unregisters the queue and lets the reader end.
  ~ZentCmdHandler() override;

  // Handles one message; `is_batch` marks the sub-messages of a batch.
  Outcome RouteZentMessage(const bus::Message& message, bool is_batch);

  // Whether the message type has a handling here (other types cost no task).
  static bool Handles(const std::string& type);

  // Builds the "evt.app.error_report" response for a failed request.
  static bus::ZentMessage GetErrorMsg(const std::string& request_type, const std::string& op,
                                      const std::string& code, const std::string& text,
                                      const bus::ZentMessage& request);

 private:
  explicit ZentCmdHandler(Collaborators collaborators);

  Outcome Dispatch(const bus::Message& message, bool is_batch);
  Outcome AppControl(const bus::Message& message, bool is_batch);
  Outcome Ping(const bus::Message& message, bool is_batch);
  Outcome Test(const bus::Message& message);
  // Takes the operation lock; false (after the info log) when it is busy.
  bool TakeLock(const bus::Message& message);

  void ReplyWithFallback(const bus::ZentMessage& request, bus::ZentMessage response);
  void ReplyByAddress(const bus::ZentMessage& request, bus::ZentMessage response);
  void PublishEvent(bus::ZentMessage message);
  void PublishRunning();

  Collaborators c_;
  bus::transport::MessageCh inbound_;
  std::unique_ptr<system::Publisher> notice_publisher_;
  std::unique_ptr<system::UninstallNotifier> notifier_;
  bool started_ = false;
};

}  // namespace vlbodvar::handler
