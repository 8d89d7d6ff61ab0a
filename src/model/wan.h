#pragma once

// How the hub reaches the internet, and the modem reports it is filled from.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace vlbodvar::model {

inline constexpr const char* kConnectionEth = "eth";
inline constexpr const char* kConnectionWifi = "wifi";
inline constexpr const char* kConnectionLte = "lte";
inline constexpr const char* kConnectionLteOverEth = "lte_over_eth";

// The maker's shared WAN statistics record; this hub fills only some of it.
struct WanStats {
  std::string GUID;  // left out of the JSON when empty
  std::string ConnectionGUID;
  uint64_t ModemReconnects = 0;
  double Rsrp = 0;
  double Rsrq = 0;
  double Sinr = 0;
  double Rssi = 0;
  std::string CID;
  std::string Mode;
  uint64_t SessionUptime = 0;  // seconds
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
};

struct WanConnection {
  std::string InterfaceIP;
  std::string ConnectionType;
  std::string InterfaceName;
  std::string ModemModel;
  std::string ModemVersion;
  std::string NetworkProvider;
  std::string ICCID;
  std::string IMEI;
  std::string IMSI;
  WanStats Stats;
};

// The red-lynx modem service's signal report.
struct RlSignalLevelReport {
  std::string Mode;
  int64_t Rsrp = 0;
  double Rsrq = 0;
  int64_t Rssi = 0;
  int64_t Sinr = 0;
  std::string Technology;
  std::string Operator;
  std::string CellID;
  std::string IMEI;
  std::string IMSI;
  std::string LAC;
  std::string Manufacturer;
  std::string Model;
  std::string Revision;
};

// The MikroTik router adapter's LTE report; every figure is text.
struct MikrotikReport {
  std::string Technology;
  std::string Operator;
  std::string CellID;
  std::string Earfcn;
  std::string EnbID;
  std::string IMEI;
  std::string IMSI;
  std::string LAC;
  std::string Manufacturer;
  std::string Model;
  std::string PhyCellID;
  std::string Revision;
  std::string Roaming;
  std::string Rsrp;
  std::string Rsrq;
  std::string SectorID;
  std::string SessionUptime;
  std::string SINR;
  std::string UICC;
};

void to_json(common::Json& j, const WanStats& v);
void to_json(common::Json& j, const WanConnection& v);
void to_json(common::Json& j, const RlSignalLevelReport& v);
void to_json(common::Json& j, const MikrotikReport& v);

// Decoding ignores unknown keys and matches keys without regard to case; a key whose value has
// the wrong JSON type (text for a number, a fraction for an integer) fails the whole decoding, and
// a value that is not an object fails it too.
common::Error DecodeSignalReport(const common::Json& j, RlSignalLevelReport& out);
common::Error DecodeMikrotikReport(const common::Json& j, MikrotikReport& out);

}  // namespace vlbodvar::model
