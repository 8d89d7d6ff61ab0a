/*
 * Writes WAN connection and statistics records and two kinds of modem signal report as JSON with
 * fixed keys, and reads the two signal reports back through Decoder. Each decode function walks a
 * fixed list of keys on one object. Missing or null values leave a field as it was. The first
 * value of the wrong kind is recorded, and every later read becomes a no-op. Fields read before
 * that error keep their new values; later ones stay unchanged. The decode function then returns
 * that first error.
 */
#include "model/wan.h"

#include <cstdint>
#include <string_view>

namespace vlbodvar::model {
namespace {

// Reads the keys of one JSON object into a record, matching keys without regard to case and
// stopping at the first value of the wrong kind.
class Decoder {
 public:
  // A non-object input records the error at once, so every later read finds nothing and the record
  // stays untouched.
  explicit Decoder(const common::Json& object) : object_(object) {
    if (!object.is_object()) {
      error_ = common::Errorf("cannot decode {} into a report object",
                              std::string(common::JsonTypeName(object)));
    }
  }

  void Text(std::string_view key, std::string& out) {
    const common::Json* value = Find(key);
    if (value == nullptr) return;
    // Only a JSON string is accepted; a number sent for a Text field is an error, not converted.
    if (!value->is_string()) return Mismatch(key, *value, "string");
    out = value->get<std::string>();
  }
  void Integer(std::string_view key, int64_t& out) {
    const common::Json* value = Find(key);
    if (value == nullptr) return;
    if (value->is_number_integer()) {
      // Unsigned values above INT64_MAX would not fit an int64, so they count as a mismatch:
      // 9223372036854775808 fails while 9223372036854775807 is stored.
      if (value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX) {
        return Mismatch(key, *value, "int64");
      }
      out = value->get<int64_t>();
      return;
    }
    Mismatch(key, *value, "int64");
  }
  void Float(std::string_view key, double& out) {
    const common::Json* value = Find(key);
    if (value == nullptr) return;
    // Any numeric kind is accepted, so an integer 5 is stored as 5.0.
    if (!value->is_number()) return Mismatch(key, *value, "float64");
    out = value->get<double>();
  }

  common::Error error() const { return error_; }

 private:
  // Null leaves the field as it is.
  const common::Json* Find(std::string_view key) const {
    // Once an error is recorded, every lookup reports the key as absent. This is how the first
    // mismatch stops all later reads.
    if (error_) return nullptr;
    const common::Json* value = common::FindKey(object_, key);
    return value == nullptr || value->is_null() ? nullptr : value;
  }
  void Mismatch(std::string_view key, const common::Json& value, const char* wanted) {
    // Find blocks every read once error_ is set, so this runs at most once per Decoder and the
    // first mismatch is the error kept.
    error_ = common::Errorf("cannot decode {} into field \"{}\" of type {}",
                            std::string(common::JsonTypeName(value)), key, wanted);
  }

  // Held by reference, so the Json passed in must outlive the Decoder; the decode functions keep
  // both in one scope.
  const common::Json& object_;
  common::Error error_;
};

}  // namespace

void to_json(common::Json& j, const WanStats& v) {
  j = common::Json::object();
  // "guid" is left out when empty, while every other key is always written.
  if (!v.GUID.empty()) j["guid"] = v.GUID;
  j["connectionGUID"] = v.ConnectionGUID;
  j["modemReconnects"] = v.ModemReconnects;
  j["rsrp"] = v.Rsrp;
  j["rsrq"] = v.Rsrq;
  j["sinr"] = v.Sinr;
  j["rssi"] = v.Rssi;
  j["cid"] = v.CID;
  j["mode"] = v.Mode;
  j["sessionUptime"] = v.SessionUptime;
  j["txBytes"] = v.TxBytes;
  j["rxBytes"] = v.RxBytes;
}

void to_json(common::Json& j, const WanConnection& v) {
  j = common::Json::object();
  j["interfaceIp"] = v.InterfaceIP;
  j["connectionType"] = v.ConnectionType;
  j["interfaceName"] = v.InterfaceName;
  j["modemModel"] = v.ModemModel;
  j["modemVersion"] = v.ModemVersion;
  j["networkProvider"] = v.NetworkProvider;
  j["iccid"] = v.ICCID;
  j["imei"] = v.IMEI;
  j["imsi"] = v.IMSI;
  // The capitalised "Stats" key holds the object written by WanStats' to_json.
  j["Stats"] = v.Stats;
}

void to_json(common::Json& j, const RlSignalLevelReport& v) {
  j = common::Json::object();
  j["mode"] = v.Mode;
  j["rsrp"] = v.Rsrp;
  j["rsrq"] = v.Rsrq;
  j["rssi"] = v.Rssi;
  j["sinr"] = v.Sinr;
  j["access-technology"] = v.Technology;
  j["current-operator"] = v.Operator;
  j["current-cellid"] = v.CellID;
  j["imei"] = v.IMEI;
  j["imsi"] = v.IMSI;
  j["lac"] = v.LAC;
  j["manufacturer"] = v.Manufacturer;
  j["model"] = v.Model;
  j["revision"] = v.Revision;
}

void to_json(common::Json& j, const MikrotikReport& v) {
  j = common::Json::object();
  j["access-technology"] = v.Technology;
  j["current-operator"] = v.Operator;
  j["current-cellid"] = v.CellID;
  j["earfcn"] = v.Earfcn;
  j["enb-id"] = v.EnbID;
  j["imei"] = v.IMEI;
  j["imsi"] = v.IMSI;
  j["lac"] = v.LAC;
  j["manufacturer"] = v.Manufacturer;
  j["model"] = v.Model;
  j["phy-cellid"] = v.PhyCellID;
  j["revision"] = v.Revision;
  j["roaming"] = v.Roaming;
  j["rsrp"] = v.Rsrp;
  j["rsrq"] = v.Rsrq;
  j["sector-id"] = v.SectorID;
  j["session-uptime"] = v.SessionUptime;
  j["sinr"] = v.SINR;
  j["uicc"] = v.UICC;
}

common::Error DecodeSignalReport(const common::Json& j, RlSignalLevelReport& out) {
  Decoder d(j);
  d.Text("mode", out.Mode);
  d.Integer("rsrp", out.Rsrp);
  // rsrq is read as a float while rsrp, rssi and sinr must be integers, so a fractional rsrp stops
  // decoding with an error.
  d.Float("rsrq", out.Rsrq);
  d.Integer("rssi", out.Rssi);
  d.Integer("sinr", out.Sinr);
  d.Text("access-technology", out.Technology);
  d.Text("current-operator", out.Operator);
  d.Text("current-cellid", out.CellID);
  d.Text("imei", out.IMEI);
  d.Text("imsi", out.IMSI);
  d.Text("lac", out.LAC);
  d.Text("manufacturer", out.Manufacturer);
  d.Text("model", out.Model);
  d.Text("revision", out.Revision);
  return d.error();
}

common::Error DecodeMikrotikReport(const common::Json& j, MikrotikReport& out) {
  Decoder d(j);
  d.Text("access-technology", out.Technology);
  d.Text("current-operator", out.Operator);
  d.Text("current-cellid", out.CellID);
  d.Text("earfcn", out.Earfcn);
  d.Text("enb-id", out.EnbID);
  d.Text("imei", out.IMEI);
  d.Text("imsi", out.IMSI);
  d.Text("lac", out.LAC);
  d.Text("manufacturer", out.Manufacturer);
  d.Text("model", out.Model);
  d.Text("phy-cellid", out.PhyCellID);
  d.Text("revision", out.Revision);
  d.Text("roaming", out.Roaming);
  // Every value of this report, rsrp and sinr included, must be a string; a numeric value stops
  // decoding with an error.
  d.Text("rsrp", out.Rsrp);
  d.Text("rsrq", out.Rsrq);
  d.Text("sector-id", out.SectorID);
  d.Text("session-uptime", out.SessionUptime);
  d.Text("sinr", out.SINR);
  d.Text("uicc", out.UICC);
  return d.error();
}

}  // namespace vlbodvar::model
