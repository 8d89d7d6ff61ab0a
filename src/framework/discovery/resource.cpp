/*
 * Turns the app's discovery record into JSON with fixed snake_case keys and answers discovery
 * requests with it. Handle converts the record once and captures the result in a handler that
 * replies with an "evt.discovery.report" message. Route binds that handler to the discovery topic
 * and request type and marks it to be answered on receipt.
 */
#include "framework/discovery/resource.h"

#include <utility>

namespace vlbodvar::framework::discovery {
namespace {

// An absent map gives JSON null, while a present map, even an empty one, gives an object, so
// "configs": null and "configs": {} stay distinct.
common::Json MapOrNull(const TextMap& map) {
  if (!map) return nullptr;
  common::Json object = common::Json::object();
  for (const auto& [key, value] : *map) object[key] = value;  // std::map: sorted keys
  return object;
}

}  // namespace

void to_json(common::Json& json, const AppInfo& /*info*/) {
  json = common::Json::object();
}

void to_json(common::Json& json, const AdapterInfo& info) {
  json = common::Json::object();
  json["fw_version"] = info.FwVersion;
  json["technology"] = info.Technology;
  json["hw_dependency"] = MapOrNull(info.HwDependency);
  json["network_management_type"] = info.NetworkManagementType;
}

// Every field is written under its key even when empty or false; the nested AppInfo and
// AdapterInfo go through the overloads above.
void to_json(common::Json& json, const Resource& resource) {
  json = common::Json::object();
  json["resource_name"] = resource.ResourceName;
  json["resource_type"] = resource.ResourceType;
  json["resource_full_name"] = resource.ResourceFullName;
  json["description"] = resource.Description;
  json["author"] = resource.Author;
  json["version"] = resource.Version;
  json["package_name"] = resource.PackageName;
  json["state"] = resource.State;
  json["app_info"] = resource.AppInfo;
  json["adapter_info"] = resource.AdapterInfo;
  json["config_required"] = resource.ConfigRequired;
  json["configs"] = MapOrNull(resource.Configs);
  json["props"] = MapOrNull(resource.Props);
  json["doc_url"] = resource.DocURL;
  json["is_instance_configurable"] = resource.IsInstanceConfigurable;
  json["instance_id"] = resource.InstanceID;
}

// The conversion happens here, at the call, so later changes to the caller's Resource are never
// seen by the handler.
router::MessageHandlerPtr Handle(const Resource& resource) {
  // The record never changes, so its JSON form is built once.
  auto value = std::make_shared<const common::Json>(resource);
  // The lambda holds a shared pointer to the JSON, so every copy of the handler and every call
  // reuse the same converted record.
  return router::NewMessageHandler(
      router::ProcessorFn([value](const router::Message& request) -> router::ProcessResult {
        return bus::NewMessage(std::string(kDiscoveryReportType), "system",
                               std::string(bus::kValueTypeObject), *value, std::nullopt,
                               std::nullopt, request.Payload.get());
      }));
}

router::Routing Route(const Resource& resource) {
  router::Routing routing =
      router::NewRouting(Handle(resource), router::ForTopic(std::string(kDiscoveryTopic)),
                         router::ForType(std::string(kDiscoveryRequestType)));
  // The answer is built from a record fixed at start: nothing to wait for.
  routing.on_receipt = true;
  return routing;
}

}  // namespace vlbodvar::framework::discovery
