/*
 * Turns three updater engine calls into command routes that share one wrapper. The wrapper rejects
 * a message without a payload, hands the payload to the engine, and wraps any engine error in the
 * command's failure text. On success the handler returns nothing, because the engine publishes its
 * own report. check_updates and software_update are given the shared locker; get_version is not.
 */
#include "internal/routing/routing.h"

namespace vlbodvar::internal::routing {
namespace {

namespace router = framework::router;
using UpdaterPtr = std::shared_ptr<updater::Updater>;

// The engine answers these commands itself, with its reports; a failure becomes the router's
// error report, wrapped in the command's text.
using EngineCall = std::function<common::Error(updater::Updater&, const bus::ZentMessage&)>;

router::Routing UpdaterRoute(const char* type, const char* failure, UpdaterPtr updater,
                             EngineCall call, std::shared_ptr<locker::Locker> locker) {
  auto processor = router::ProcessorFn([updater, failure, call = std::move(call)](
                                           const bus::Message& message) -> router::ProcessResult {
    if (!message.Payload) return common::Errorf("{}: not a Zent message", failure);
    // The engine's error is kept as the cause under the command's failure text.
    if (common::Error e = call(*updater, *message.Payload)) return common::Wrapf(e, "{}", failure);
    return {};
  });
  std::vector<router::MessageHandlerOption> options;
  // A null locker adds no option, so that route runs without the operation lock.
  if (locker) options.push_back(router::WithLocker(std::move(locker)));
  return router::NewRouting(router::NewMessageHandler(std::move(processor), std::move(options)),
                            router::ForService(kServiceName), router::ForType(type));
}

}  // namespace

std::vector<router::Routing> RouteUpdater(UpdaterPtr updater,
                                          std::shared_ptr<locker::Locker> locker) {
  return {
      UpdaterRoute(
          "cmd.app.check_updates", "updater: failed to check updates", updater,
          [](updater::Updater& u, const bus::ZentMessage& request) {
            // This route and get_version differ only in the flag passed to PublishVersionReport
            // and in whether they take the lock.
            return u.PublishVersionReport(true, &request);
          },
          locker),
      UpdaterRoute(
          "cmd.app.get_version", "updater: failed to get version", updater,
          [](updater::Updater& u, const bus::ZentMessage& request) {
            return u.PublishVersionReport(false, &request);
          },
          nullptr),
      UpdaterRoute(
          "cmd.gateway.software_update", "updater: failed to manual update", updater,
          [](updater::Updater& u, const bus::ZentMessage& request) {
            return u.ManualUpdate(request);
          },
          locker),
  };
}

}  // namespace vlbodvar::internal::routing
