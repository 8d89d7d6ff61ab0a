/*
 * Turns the relay's diagnostics answer into SkyRelayDiagnostics, and the hub file record into JSON
 * text. The answer's value is recovered as JSON either straight from its raw object text or by
 * serialising the whole message and taking its "val" key, and is then read field by field.
 */
#include "internal/hubmanager/diagnostics.h"

#include "common/json.h"
#include "common/json_record.h"

namespace vlbodvar::internal::hubmanager {
namespace {

// The value as JSON text: an "object" envelope keeps it raw; any other is written back out.
common::Result<common::Json> RawValue(const bus::ZentMessage& answer) {
  // An unquoted raw object value is parsed as it is; any other value has to be found in the
  // message's own JSON form.
  if (!answer.ValueObj.empty() && !answer.ValueObjQuoted) return common::ParseJson(answer.ValueObj);
  auto envelope = answer.SerializeToJson();
  if (!envelope.ok()) return envelope.error();
  auto json = common::ParseJson(envelope.value());
  if (!json.ok()) return json.error();
  const common::Json* val = common::FindKey(json.value(), "val");
  // A message with no "val" key gives a null Json, which the caller refuses as not an object.
  if (val == nullptr) return common::Json();
  return *val;
}

}  // namespace

common::Error DecodeDiagnostics(const bus::ZentMessage& answer, SkyRelayDiagnostics& out) {
  auto value = RawValue(answer);
  if (!value.ok()) return value.error();
  if (!value.value().is_object()) {
    return common::Errorf("cannot decode {} into SkyRelayDiagnostics",
                          common::JsonTypeName(value.value()));
  }
  common::RecordReader r(value.value(), "SkyRelayDiagnostics");
  r.Text("AppState", out.AppState);
  r.Text("ConnectionState", out.ConnectionState);
  r.Text("Env", out.Env);
  r.Int64("BackendVersion", out.BackendVersion);
  r.Text("SiteId", out.SiteId);
  r.Text("SiteType", out.SiteType);
  r.Text("HubId", out.HubId);
  return r.Finish();
}

std::string EncodeHubConfigs(const HubConfigsStore& store) {
  common::Json j = common::Json::object();
  j["hub_id"] = store.HubId;
  j["site_id"] = store.SiteId;
  j["site_name"] = store.SiteName;
  j["site_type"] = store.SiteType;
  j["environment"] = store.Environment;
  j["cloud_api_root_url"] = store.CloudApiRootUrl;
  return common::WriteJson(j);
}

}  // namespace vlbodvar::internal::hubmanager
