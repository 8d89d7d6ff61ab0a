/*
 * Builds router routings that answer configuration and log-level commands for one service. Get
 * routes call a getter on each request and reply with a "string" report. Set routes check the
 * value type, decode the value to text and hand it to a setter. On success they publish a change
 * event if the options carry an event manager, log, and reply with the same report. Duration
 * settings travel as text: their routes wrap the setter with ParseDuration and the getter with
 * FormatDuration. The log-level routes also set the process-wide log level.
 */
#include "framework/config/setting_routes.h"

#include <fmt/format.h>

#include "log/logger.h"

namespace vlbodvar::framework::config {
namespace {

using bus::ZentMessage;
using router::Message;
using router::ProcessResult;

constexpr const char* kValueTypeString = "string";

// For the setting "poll_interval" this gives "evt.config.poll_interval_report", for both get and
// set replies.
std::string ReportType(const std::string& setting) {
  return fmt::format("evt.config.{}_report", setting);
}

// Each option mutates the same RoutingOptions in order, so a later option overrides an earlier
// one.
RoutingOptions Apply(const std::vector<RoutingOption>& options) {
  RoutingOptions applied;
  for (const auto& option : options) option(applied);
  return applied;
}

ZentMessage Reply(const std::string& type, const std::string& service, std::string value,
                  const Message& request) {
  // Every reply carries the value type "string" and is built with the request's payload.
  return bus::NewMessage(type, service, kValueTypeString, std::move(value), std::nullopt,
                         std::nullopt, request.Payload.get());
}

router::Routing Route(const std::string& service, const std::string& type,
                      router::MessageHandlerPtr handler) {
  // A route matches only when both the service and the message type match.
  return router::NewRouting(std::move(handler), router::ForService(service), router::ForType(type));
}

// The request's value decoded as text: the decoded value written as JSON again, then read as
// a JSON text. An absent value reads as the empty text, as a JSON null would.
common::Result<std::string> MessageValueAsText(const ZentMessage& request) {
  // No value at all reads as "", like a JSON null.
  if (std::holds_alternative<std::monostate>(request.Value)) return std::string();
  if (const auto* text = std::get_if<std::string>(&request.Value)) return *text;
  common::Json json;
  if (const auto* raw = std::get_if<common::Json>(&request.Value)) {
    json = *raw;
  } else {
    // Any other kind of value is rejected.
    return common::Wrapf(common::Error("unsupported value"),
                         "config: failed to marshal message value");
  }
  // A JSON number, object or array fails here; only a JSON string is accepted.
  if (!json.is_string()) {
    return common::Wrapf(common::Errorf("json: cannot unmarshal {} into value of type string",
                                        common::JsonTypeName(json)),
                         "config: failed to unmarshal message value");
  }
  return json.get<std::string>();
}

// A set route over a text setter; `store` applies the decoded text (parsing it first for
// durations) and returns the setter's failure.
router::Routing SetRoute(const std::string& service, const std::string& setting,
                         std::function<common::Error(const std::string&)> store,
                         const std::vector<RoutingOption>& options) {
  // Options are applied once, when the route is built, and the lambda keeps its own copy.
  const RoutingOptions applied = Apply(options);
  const std::string type = "cmd.config.set_" + setting;
  auto processor = router::ProcessorFn([=](const Message& request) -> ProcessResult {
    const ZentMessage& envelope = *request.Payload;
    // The value type is checked before decoding, so a text value sent under another type is still
    // rejected.
    if (envelope.ValueType != kValueTypeString) {
      return common::Errorf("config: message value type {} does not match the expected type {}",
                            envelope.ValueType, kValueTypeString);
    }
    auto value = MessageValueAsText(envelope);
    if (!value) return value.error();
    // If the setter fails, the request ends here: no event is published, nothing is logged and no
    // report is sent.
    if (common::Error e = store(*value)) return e;
    if (applied.eventManager) {
      applied.eventManager->Publish(NewConfigurationChangeEvent(service, setting));
    }
    log::Info("configuration setting has been changed",
              {{"service", service}, {"setting", setting}, {"value", *value}});
    // The reply echoes the decoded text rather than reading the setting back.
    return Reply(ReportType(setting), service, *value, request);
  });
  return Route(service, type, router::NewMessageHandler(processor));
}

router::Routing GetRoute(const std::string& service, const std::string& setting,
                         std::function<std::string()> read) {
  auto processor = router::ProcessorFn([=](const Message& request) -> ProcessResult {
    // The getter runs on every request, so the reply reflects the current value.
    return Reply(ReportType(setting), service, read(), request);
  });
  return Route(service, "cmd.config.get_" + setting, router::NewMessageHandler(processor));
}

}  // namespace

event::EventPtr NewConfigurationChangeEvent(const std::string& service,
                                            const std::string& setting) {
  return event::NewWithPayload(kConfigurationDomain, kConfigurationChangeClass,
                               ConfigurationChange{service, setting});
}

RoutingOption WithEventManager(std::shared_ptr<event::Manager> manager) {
  // The manager's ownership moves into the option and is shared with every route it is applied to.
  return
      [manager = std::move(manager)](RoutingOptions& options) { options.eventManager = manager; };
}

router::MessageHandlerPtr HandleCmdLogGetLevel(const std::string& service, StringGetter getter) {
  return router::NewMessageHandler(
      router::ProcessorFn([=](const Message& request) -> ProcessResult {
        return Reply("evt.log.level_report", service, getter(), request);
      }));
}

router::MessageHandlerPtr HandleCmdLogSetLevel(const std::string& service, StringSetter setter) {
  return router::NewMessageHandler(
      router::ProcessorFn([=](const Message& request) -> ProcessResult {
        auto text = request.Payload->GetStringValue();
        if (!text) return text.error();
        const auto level = log::LevelFromName(*text);
        // Unknown level names are rejected before the setter can store them.
        if (!level) return common::Errorf("not a valid log level: \"{}\"", *text);
        if (common::Error e = setter(*text)) return e;
        // The global level changes only after the setter succeeds. The log line and reply carry
        // LevelName of the parsed level, not the text as received.
        log::SetLevel(*level);
        const std::string canonical(log::LevelName(*level));
        log::Info(fmt::format("Log level updated to {}", canonical));
        return Reply("evt.log.level_report", service, canonical, request);
      }));
}

// Options are ignored here, as for every get route, so no event is published for log-level
// changes.
router::Routing RouteCmdLogGetLevel(const std::string& service, StringGetter getter,
                                    std::vector<RoutingOption> /*options*/) {
  return Route(service, "cmd.log.get_level", HandleCmdLogGetLevel(service, std::move(getter)));
}

router::Routing RouteCmdLogSetLevel(const std::string& service, StringSetter setter,
                                    std::vector<RoutingOption> /*options*/) {
  return Route(service, "cmd.log.set_level", HandleCmdLogSetLevel(service, std::move(setter)));
}

router::Routing RouteCmdConfigGetString(const std::string& service, const std::string& setting,
                                        StringGetter getter,
                                        std::vector<RoutingOption> /*options*/) {
  return GetRoute(service, setting, std::move(getter));
}

router::Routing RouteCmdConfigSetString(const std::string& service, const std::string& setting,
                                        StringSetter setter, std::vector<RoutingOption> options) {
  return SetRoute(service, setting, std::move(setter), options);
}

router::Routing RouteCmdConfigGetDuration(const std::string& service, const std::string& setting,
                                          DurationGetter getter,
                                          std::vector<RoutingOption> /*options*/) {
  // Formatting happens per request, on the duration the getter returns then.
  return GetRoute(service, setting,
                  [getter = std::move(getter)] { return common::FormatDuration(getter()); });
}

router::Routing RouteCmdConfigSetDuration(const std::string& service, const std::string& setting,
                                          DurationSetter setter,
                                          std::vector<RoutingOption> options) {
  return SetRoute(
      service, setting,
      [setter = std::move(setter)](const std::string& text) -> common::Error {
        auto duration = common::ParseDuration(text);
        // A text that does not parse fails before the setter is called, so the stored duration is
        // left unchanged.
        if (!duration) return common::Wrapf(duration.error(), "config: failed to parse duration");
        return setter(*duration);
      },
      options);
}

}  // namespace vlbodvar::framework::config
