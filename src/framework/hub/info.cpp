/*
 * Loads the hub information file: it reads the file, parses it as JSON and decodes six text keys
 * into Info, wrapping any failure with the path that was tried.
 */
#include "framework/hub/info.h"

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/json_record.h"

namespace vlbodvar::framework::hub {
namespace {

common::Error Decode(const common::Json& json, Info& info) {
  common::RecordReader r(json, "Info");
  r.Text("hub_id", info.HubID);
  r.Text("site_id", info.SiteID);
  r.Text("site_name", info.SiteName);
  r.Text("site_type", info.SiteType);
  r.Text("environment", info.Environment);
  r.Text("cloud_api_root_url", info.CloudAPIRootURL);
  return r.Finish();
}

}  // namespace

common::Result<Info> LoadInfo(const std::string& path) {
  // An empty path falls back to kDefaultInfoFile.
  const std::string file = path.empty() ? kDefaultInfoFile : path;
  auto content = common::ReadFile(file);
  if (!content) {
    return common::Wrapf(content.error(), "info loader: failed to load info file at path {}", file);
  }
  Info info;
  // Parse and decode failures share this error, so both are reported as "failed to unmarshal",
  // while a read failure is reported as "failed to load".
  common::Error failure;
  if (auto parsed = common::ParseJson(*content); !parsed) {
    failure = parsed.error();
  } else {
    failure = Decode(*parsed, info);
  }
  if (failure) {
    return common::Wrapf(failure, "info loader: failed to unmarshal info file at path {}", file);
  }
  return info;
}

}  // namespace vlbodvar::framework::hub
