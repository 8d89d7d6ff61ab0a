/*
 * Pins the JSON shape of the report records. Each parameterized case converts a model value to
 * common::Json and compares the ordered list of keys, with the kind of each value, against a
 * table. Renamed, reordered or dropped fields therefore fail the test, and so do changes between
 * signed, unsigned and floating numbers or between null, list and object. A few separate tests pin
 * nested shapes that the key list alone cannot show.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "model/system_report.h"
#include "model/wan.h"

namespace vlbodvar::model {
namespace {

// The kind of a written value as a peer sees it.
enum class Kind { kText, kUnsigned, kSigned, kFloat, kNull, kList, kObject, kBool };

// Unsigned is tested before integer so an unsigned value is not reported as signed; kSigned
// therefore means an integer that is not unsigned, and anything not matched here counts as an
// object.
Kind KindOf(const common::Json& value) {
  if (value.is_string()) return Kind::kText;
  if (value.is_number_unsigned()) return Kind::kUnsigned;
  if (value.is_number_integer()) return Kind::kSigned;
  if (value.is_number_float()) return Kind::kFloat;
  if (value.is_null()) return Kind::kNull;
  if (value.is_array()) return Kind::kList;
  if (value.is_boolean()) return Kind::kBool;
  return Kind::kObject;
}

using Keys = std::vector<std::pair<std::string, Kind>>;

struct RecordCase {
  const char* name;
  common::Json written;
  Keys keys;
};

class RecordKeysTest : public ::testing::TestWithParam<RecordCase> {};

// The expected tables are not alphabetical, so this passes only if the Json object keeps the order
// in which the fields were written.
TEST_P(RecordKeysTest, HasExactlyTheKeysInOrderWithTheirKinds) {
  const auto& c = GetParam();
  Keys written;
  for (auto it = c.written.begin(); it != c.written.end(); ++it) {
    written.emplace_back(it.key(), KindOf(it.value()));
  }
  // Dumping the written value shows the whole record when the keys differ.
  EXPECT_EQ(written, c.keys) << c.written.dump();
}

// The negative cpu and cores values make sure those fields can hold a sign.
CpuInfo SampleCpu() {
  return CpuInfo{-1, "v", "f", "m", "p", -2, "n", 1.5};
}

// Only Uptime is set; every other field keeps its default, and the host kinds below are still
// expected from that.
HostInfo SampleHost() {
  HostInfo host;
  host.Uptime = 1;
  return host;
}

// The negative index and mtu exercise signed fields, and one flag and one address make those
// fields lists; compare InterfaceWithoutAddresses, where the empty vectors come out as null.
NetInterface SampleInterface() {
  return NetInterface{-1, -1500, "eth0", "aa:bb", {"up"}, {"10.0.0.1/24"}};
}

// These short aliases keep the expected tables compact; there is none for kBool because no listed
// record writes a boolean.
constexpr Kind T = Kind::kText, U = Kind::kUnsigned, S = Kind::kSigned, F = Kind::kFloat,
               N = Kind::kNull, L = Kind::kList, O = Kind::kObject;

// The lambda at the end uses each case's name as the test name. The cases carry several rules.
// Empty vectors are written as null, while nested records are always objects. A default
// SystemActivityInfo has null cpu and hdd but objects for mem, net and emmc. WanConnection writes
// its nested stats under the capitalized key "Stats".
INSTANTIATE_TEST_SUITE_P(
    Records, RecordKeysTest,
    ::
        testing::
            Values(
                RecordCase{"Cpu",
                           SampleCpu(),
                           {{"cpu", S},
                            {"vendorId", T},
                            {"family", T},
                            {"model", T},
                            {"physicalId", T},
                            {"cores", S},
                            {"modelName", T},
                            {"mhz", F}}},
                RecordCase{"Host",
                           SampleHost(),
                           {{"hostname", T},
                            {"uptime", U},
                            {"bootTime", U},
                            {"procs", U},
                            {"os", T},
                            {"platform", T},
                            {"platformFamily", T},
                            {"platformVersion", T},
                            {"kernelVersion", T},
                            {"kernelArch", T},
                            {"virtualizationSystem", T},
                            {"virtualizationRole", T},
                            {"hostid", T}}},
                RecordCase{"Interface",
                           SampleInterface(),
                           {{"index", S},
                            {"mtu", S},
                            {"name", T},
                            {"hardwareaddr", T},
                            {"flags", L},
                            {"addrs", L}}},
                RecordCase{"InterfaceWithoutAddresses",
                           NetInterface{1, 1500, "dummy0", "", {}, {}},
                           {{"index", S},
                            {"mtu", S},
                            {"name", T},
                            {"hardwareaddr", T},
                            {"flags", N},
                            {"addrs", N}}},
                RecordCase{"FullSystemInfo", FullSystemInfo{}, {{"osInfo", O}, {"hardware", O}}},
                RecordCase{"OsInfoEmpty",
                           SystemOsInfo{},
                           {{"cpu", N}, {"host", N}, {"netInterfaces", N}, {"wanConnections", N}}},
                RecordCase{"OsInfoFilled",
                           SystemOsInfo{std::vector<CpuInfo>{SampleCpu()},
                                        SampleHost(),
                                        std::vector<NetInterface>{SampleInterface()},
                                        {WanConnection{}}},
                           {{"cpu", L}, {"host", O}, {"netInterfaces", L}, {"wanConnections", L}}},
                RecordCase{"Hardware", Hardware{}, {{"mobileNet", O}}},
                RecordCase{"MobileNetwork", MobileNetwork{}, {{"operator", T}, {"iccid", T}}},
                RecordCase{"ActivityEmpty",
                           SystemActivityInfo{},
                           {{"cpu", N}, {"hdd", N}, {"mem", O}, {"net", O}, {"emmc", O}}},
                RecordCase{"Load", LoadAverage{}, {{"load1", F}, {"load5", F}, {"load15", F}}},
                RecordCase{"DiskUsage",
                           DiskUsage{},
                           {{"path", T},
                            {"fstype", T},
                            {"total", U},
                            {"free", U},
                            {"used", U},
                            {"usedPercent", F},
                            {"inodesTotal", U},
                            {"inodesUsed", U},
                            {"inodesFree", U},
                            {"inodesUsedPercent", F}}},
                RecordCase{"Memory",
                           Memory{},
                           {{"total", U},
                            {"available", U},
                            {"used", U},
                            {"usedPercent", F},
                            {"free", U},
                            {"swapTotal", U},
                            {"swapUsed", U},
                            {"swapFree", U},
                            {"swapUsedPercent", F}}},
                RecordCase{"Emmc",
                           EMMCInfo{-5, "0xa", "0x2", "0x1"},
                           {{"lifeTimeWriteKilobytes", S},
                            {"lifeTimeEstimateTypeA", T},
                            {"lifeTimeEstimateTypeB", T},
                            {"preEolInfo", T}}},
                RecordCase{"WanConnection",
                           WanConnection{},
                           {{"interfaceIp", T},
                            {"connectionType", T},
                            {"interfaceName", T},
                            {"modemModel", T},
                            {"modemVersion", T},
                            {"networkProvider", T},
                            {"iccid", T},
                            {"imei", T},
                            {"imsi", T},
                            {"Stats", O}}},
                RecordCase{"WanStatsWithoutGuid",
                           WanStats{},
                           {{"connectionGUID", T},
                            {"modemReconnects", U},
                            {"rsrp", F},
                            {"rsrq", F},
                            {"sinr", F},
                            {"rssi", F},
                            {"cid", T},
                            {"mode", T},
                            {"sessionUptime", U},
                            {"txBytes", U},
                            {"rxBytes", U}}},
                RecordCase{
                    "WanStatsWithGuid",
                    [] {
                      // With GUID set, a "guid" key appears ahead of connectionGUID; a default
                      // WanStats leaves the key out entirely, as the case before shows.
                      WanStats stats;
                      stats.GUID = "g";
                      return common::Json(stats);
                    }(),
                    {{"guid", T},
                     {"connectionGUID", T},
                     {"modemReconnects", U},
                     {"rsrp", F},
                     {"rsrq", F},
                     {"sinr", F},
                     {"rssi", F},
                     {"cid", T},
                     {"mode", T},
                     {"sessionUptime", U},
                     {"txBytes", U},
                     {"rxBytes", U}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Even an empty activity record writes net as an object whose connStats is present and null.
TEST(ActivityJson, NetAlwaysHasConnStatsNull) {
  const common::Json activity = SystemActivityInfo{};
  EXPECT_EQ(common::WriteJson(activity["net"]), R"({"connStats":null})");
}

// Each address is wrapped in an object with the single key "addr" instead of appearing as a bare
// string.
TEST(InterfaceJson, AddressesAreObjectsWithOneKey) {
  const common::Json iface = SampleInterface();
  EXPECT_EQ(common::WriteJson(iface["addrs"]), R"([{"addr":"10.0.0.1/24"}])");
}

// An explicitly empty processor list is written as null, the same as a default SystemOsInfo, not
// as [].
TEST(EmptyProcessorList, IsWrittenAsNull) {
  SystemOsInfo info;
  info.Cpu = std::vector<CpuInfo>{};
  EXPECT_TRUE(common::Json(info)["cpu"].is_null());
}

}  // namespace
}  // namespace vlbodvar::model
