#pragma once

// The app's discovery record and the route that answers the bus's discovery requests with it.

#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "framework/router/router.h"

namespace vlbodvar::framework::discovery {

inline constexpr std::string_view kDiscoveryTopic = "pt:j1/mt:cmd/rt:discovery";
inline constexpr std::string_view kDiscoveryRequestType = "cmd.discovery.request";
inline constexpr std::string_view kDiscoveryReportType = "evt.discovery.report";

using TextMap = std::optional<std::map<std::string, std::string>>;  // null when absent

// Written as an empty object.
struct AppInfo {};

struct AdapterInfo {
  std::string FwVersion;
  std::string Technology;
  TextMap HwDependency;
  std::string NetworkManagementType;
};

struct Resource {
  std::string ResourceName;
  std::string ResourceType;
  std::string ResourceFullName;
  std::string Description;
  std::string Author;
  std::string Version;
  std::string PackageName;
  std::string State;
  discovery::AppInfo AppInfo;
  discovery::AdapterInfo AdapterInfo;
  bool ConfigRequired = false;
  TextMap Configs;
  TextMap Props;
  std::string DocURL;
  bool IsInstanceConfigurable = false;
  std::string InstanceID;
};

void to_json(common::Json& json, const AppInfo& info);
void to_json(common::Json& json, const AdapterInfo& info);
void to_json(common::Json& json, const Resource& resource);

// Answers "cmd.discovery.request" with "evt.discovery.report" carrying the resource.
router::MessageHandlerPtr Handle(const Resource& resource);
// The discovery route: exactly the discovery topic and the request type.
router::Routing Route(const Resource& resource);

}  // namespace vlbodvar::framework::discovery
