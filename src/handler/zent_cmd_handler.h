#pragma once

// The dispatcher of the commands that do privileged work on the hub. It reads every inbound
// message from its own transport queue "ch1" and picks the handling by message type alone from
// one command table. Handlings run on a fixed pool of workers; changing commands take the
// program-wide operation lock so that one change runs at a time.
//
// The reader never waits for the lock: a changing command that may not wait is tried at once
// (and skipped when the lock is busy); one that asks to wait ("blocking_op") joins a bounded
// line of waiters that a thread of its own serves in arrival order. So a waiting change never
// holds up "status", "ping" or any other command that takes no lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "bus/message.h"
#include "bus/transport/transport.h"
#include "bus/zent_message.h"
#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"
#include "common/worker_pool.h"
#include "framework/root/app.h"
#include "handler/in_flight.h"
#include "handler/operation_lock.h"
#include "internal/locker/locker.h"
#include "system/app_manager.h"
#include "system/uninstall_notice.h"

namespace vlbodvar::system {
class HardwareProbe;
class PowerControl;
class SignedInstaller;
class SystemReporter;
}  // namespace vlbodvar::system
namespace vlbodvar::system::fsman {
class FsManager;
}  // namespace vlbodvar::system::fsman

namespace vlbodvar::internal::hubmanager {
class BackupRestore;
}  // namespace vlbodvar::internal::hubmanager

namespace vlbodvar::handler {

class LocalApiControl;
class VersionReporter;

inline constexpr const char* kServiceName = "vlbodvar";
inline constexpr const char* kChannelName = "ch1";
inline constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1";

// Sizes of the dispatcher: workers, handlings queued for them, changes waiting for the lock.
inline constexpr size_t kWorkers = 8;
inline constexpr size_t kQueuedHandlings = 32;
inline constexpr size_t kMaxLockWaiters = 32;
// How long Stop waits for the handlings in flight.
inline constexpr std::chrono::seconds kStopBound{10};

// What "install" and "update" of "cmd.app.ctrl" ask of the updater.
class PackageUpdater {
 public:
  virtual ~PackageUpdater() = default;
  virtual common::Error UpdatePackage(const common::PackageName& app,
                                      const bus::ZentMessage& request) = 0;
};

// The result of handling one message: the response that was built (if any) and the error
// the handling ends with.
struct Outcome {
  std::optional<bus::ZentMessage> response;
  common::Error error;
};

class ZentCmdHandler : public framework::root::Service {
 public:
  struct Collaborators {
    bus::transport::TransportPtr mqtt;
    system::AppManager* appman = nullptr;
    PackageUpdater* updater = nullptr;  // absent: "install" and "update" fail
    internal::locker::Locker* locker = nullptr;
    // Absent: the commands that need them are logged and dropped.
    system::SystemReporter* reporter = nullptr;
    LocalApiControl* local_api = nullptr;
    system::PowerControl* power = nullptr;
    internal::hubmanager::BackupRestore* backup = nullptr;
    const system::HardwareProbe* radios = nullptr;  // the radio nodes for the active adapters
    system::SignedInstaller* signed_installer = nullptr;
    VersionReporter* version_reporter = nullptr;  // absent: no report after a signed install
    common::ClockPtr clock;                       // the system clock when null
    // How long "cmd.bodvar_test.start" holds the lock and uninstall notices are given.
    std::chrono::milliseconds hold = std::chrono::seconds(5);
    // Log listing and upload ("cmd.fs.*"). The cloud token, the cloud environment of the
    // relay's diagnostics, and the log service's upload endpoint for an environment; uploads
    // are refused while any is absent.
    std::function<common::Result<std::string>()> cloud_token;
    std::function<std::string()> cloud_environment;
    std::function<std::string(const std::string& environment)> log_upload_url;
    // The only tree that may be listed or uploaded, and where archives are made.
    std::string log_root = "/var/log";
    std::string upload_work_dir = "/tmp";
  };

  // Registers the inbound queue "ch1" (capacity 10, no filter) on the transport.
  static std::shared_ptr<ZentCmdHandler> New(Collaborators collaborators);

  // Starts the reader, the lock line and the workers, and publishes "evt.state.report"
  // "RUNNING". Fails only when the reader or the lock line cannot be started.
  common::Error Start() override;
  // Stops taking messages, cuts waits short (lock line, test hold, uninstall grace) and waits
  // up to kStopBound for the handlings in flight. Fails when some are still running then; they
  // keep everything they use, so the caller must end the process rather than tear it down.
  common::Error Stop() override;
  ~ZentCmdHandler() override;

  // Handles one message on the calling thread; `is_batch` marks the sub-messages of a batch.
  Outcome RouteZentMessage(const bus::Message& message, bool is_batch);

  // Whether the message type has a handling here (other types cost no task).
  static bool Handles(std::string_view type);

  // Builds the "evt.app.error_report" response for a failed request.
  static bus::ZentMessage GetErrorMsg(const std::string& request_type, const std::string& op,
                                      const std::string& code, const std::string& text,
                                      const bus::ZentMessage& request);

 private:
  // One handling as the command table sees it.
  struct Request {
    const bus::Message& message;
    const bus::ZentMessage& payload;
    bool is_batch;
    OperationLock& lock;
  };
  enum class BatchPolicy {
    kNotLookedAt,     // the flag changes nothing
    kNoReply,         // the handling builds its response but does not send it
    kRefused,         // warned about and ended before any lock
    kRefusedRoutine,  // as kRefused, warned about in the named routines' words
  };
  struct Command {
    std::string_view type;
    // Whether the request takes the operation lock before its handling.
    bool (*takes_lock)(const bus::ZentMessage& request);
    BatchPolicy batch = BatchPolicy::kNotLookedAt;
    // Logged at info level when a request that takes the lock arrives, before the lock.
    std::string_view arrival_log = {};
    // Null for the types that are answered elsewhere and ignored here.
    Outcome (ZentCmdHandler::*handle)(const Request& request) = nullptr;
    // Answered where the message is received, before any queue: never blocks, takes no lock
    // and only publishes, so a hand-over to another thread would cost more than the handling.
    bool on_receipt = false;
  };
  static const Command kCommands[];
  static const Command* Find(const bus::Message& message);
  static const Command* FindType(std::string_view type);
  // The transport's selection of this dispatcher's messages; answers the on-receipt commands
  // itself while the dispatcher runs.
  bool Select(const std::string& topic, const bus::Address& address,
              const bus::ZentMessage* envelope);

  // A handling accepted from the inbound queue, on its way to a worker.
  struct Job {
    const Command* command = nullptr;
    bus::Message message;
    OperationLock lock;
    InFlight::Ticket ticket;
  };

  explicit ZentCmdHandler(Collaborators collaborators);

  void RegisterInbound();
  void ReadInbound();
  void ServeLockWaiters();
  void Accept(bus::Message message);
  void ToWorkers(Job job);
  void RunJob(Job& job);
  void LogSkipped();
  static void LogArrival(const Command& command);

  Outcome Guarded(const Command& command, const bus::Message& message, bool is_batch,
                  OperationLock lock);
  Outcome Handle(const Command& command, const bus::Message& message, bool is_batch,
                 OperationLock& lock);

  Outcome AppControl(const Request& request);
  Outcome Ping(const Request& request);
  Outcome Test(const Request& request);
  Outcome SystemReport(const Request& request);
  Outcome ActivityReport(const Request& request);
  Outcome ControlLocalApi(const Request& request);
  Outcome Reboot(const Request& request);
  Outcome Shutdown(const Request& request);
  // Backup and restore through the backup tool (backup_commands.cpp).
  Outcome ExecuteBackup(const Request& request);
  Outcome RestoreBackup(const Request& request);
  Outcome RestoreFailed(const Request& request, common::Error error, std::string_view log_text);
  // Builds "evt.backup.restore_report" into `built` and, outside a batch, sends it by reply
  // with fallback; the error of the fallback publish when that was used.
  common::Error PublishBackupRestoreStatus(const std::string& status, const std::string& text,
                                           bool is_batch, const bus::ZentMessage& request,
                                           bus::ZentMessage* built = nullptr);
  // Asks the cloud relay for a full resync of the site and waits for its report.
  common::Error TriggerSkyRelayReSync();
  // gateway_commands.cpp
  Outcome SwitchArchive(const Request& request);
  Outcome ActiveAdapters(const Request& request);
  Outcome NamedRoutine(const Request& request);
  // batch_commands.cpp
  Outcome BatchExecute(const Request& request);
  // Log listing and upload (file_commands.cpp).
  Outcome FsGetList(const Request& request);
  Outcome FsUploadToCloud(const Request& request);
  void RunUpload(const bus::ZentMessage& request, const std::string& source,
                 const std::string& endpoint, system::fsman::FsManager& manager,
                 std::stop_token stop);
  // Waits for the upload task, if one was started.
  void JoinUpload();
  Outcome InstallSigned(const Request& request);
  Outcome AlarmService(const Request& request);
  // Logs that the request cannot be served here and ends its handling.
  static Outcome Unavailable(const Request& request);

  void ReplyWithFallback(const bus::ZentMessage& request, bus::ZentMessage response);
  void ReplyByAddress(const bus::ZentMessage& request, bus::ZentMessage response);
  void PublishEvent(bus::ZentMessage message);
  void PublishRunning();

  Collaborators c_;
  const common::ClockPtr clock_;
  std::unique_ptr<system::UninstallNotifier> notifier_;

  bus::transport::MessageCh inbound_;
  std::unique_ptr<common::BoundedQueue<Job>> lock_line_;
  std::atomic<size_t> lock_waiters_{0};
  common::WorkerPool<Job> workers_;
  InFlight in_flight_;
  std::stop_source stop_;
  std::thread reader_;
  std::thread lock_server_;
  bool running_ = false;
  // Whether the on-receipt commands are answered on the transport's thread; set while running.
  std::atomic<bool> answers_on_receipt_{false};

  // True from the moment an upload is started until it has ended; one runs at a time, on
  // upload_task_, which Stop cuts short and joins.
  std::atomic<bool> isUploadingFile_{false};
  std::mutex upload_mu_;
  std::thread upload_task_;
};

}  // namespace vlbodvar::handler
