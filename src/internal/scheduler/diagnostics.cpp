#include "internal/scheduler/diagnostics.h"

#include "common/json.h"
#include "common/json_record.h"

namespace vlbodvar::internal::scheduler {
namespace {

// The value's JSON as it was sent: the kept raw text of an object value, or else what the
// envelope writes for the typed value it was read into.
common::Result<common::Json> RawValue(const bus::ZentMessage& answer) {
  if (!answer.ValueObj.empty()) {
    if (answer.ValueObjQuoted) return common::Json(answer.ValueObj);
    return common::ParseJson(answer.ValueObj);
  }
  auto text = answer.SerializeToJson();
  if (!text) return text.error();
  auto envelope = common::ParseJson(*text);
  if (!envelope) return envelope.error();
  return (*envelope)["val"];
}

}  // namespace

common::Result<SkyRelayDiagnostics> DecodeDiagnostics(const bus::ZentMessage& answer) {
  auto json = RawValue(answer);
  if (!json) return json.error();
  SkyRelayDiagnostics d;
  common::RecordReader r(*json, "SkyRelayDiagnostics");
  r.Text("AppState", d.AppState);
  r.Text("ConnectionState", d.ConnectionState);
  r.Text("Env", d.Env);
  r.Int64("BackendVersion", d.BackendVersion);
  r.Text("SiteId", d.SiteId);
  r.Text("SiteType", d.SiteType);
  r.Text("HubId", d.HubId);
  if (auto err = r.Finish()) return err;
  return d;
}

}  // namespace vlbodvar::internal::scheduler
