/*
 * Tests the WAN connection pieces: the parser for router session-uptime texts, the choice of WAN
 * interface and connection type from the interface list, the kernel's local address toward a
 * destination, and the builder that combines these with modem figures from the red-lynx or
 * Mikrotik client. Both clients share a fake requester that answers only the topics a test sets
 * and records each exchange; unanswered requests time out. Installed packages decide which modem
 * apps may be asked: red-lynx goes first whatever the list order, and Routix only when red-lynx is
 * absent or silent.
 */
#include "system/wan_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/zent_message.h"
#include "support/fake_modem_requester.h"
#include "support/log_capture.h"

namespace vlbodvar::system {
namespace {

using clients::kMikrotikRequestTopic;
using clients::kRedLynxRequestTopic;

// One uptime text, the seconds expected, and how many parse-error lines must be logged (0 or 1).
struct UptimeCase {
  const char* text;
  uint64_t seconds;
  size_t error_lines;
};

class UptimeToSecondsTest : public ::testing::TestWithParam<UptimeCase> {};

TEST_P(UptimeToSecondsTest, ConvertsOrLogsAndGivesZero) {
  const auto& c = GetParam();
  testing::LogCapture logs;
  // A failed parse gives 0 and logs one line with this fixed prefix.
  EXPECT_EQ(UptimeToSeconds(c.text), c.seconds) << c.text;
  EXPECT_EQ(logs.WithPrefix("failed to parse mikrotik modem session uptime.Err:").size(),
            c.error_lines)
      << c.text;
}

// Worked: 1d2h3m4s is 86400 + 7200 + 180 + 4 = 93784, and 3h15m0s is 10800 + 900 = 11700. Per the
// cases, texts with no seconds part such as 2h and 1d fail, while 1d2h3m4 still gives 93784; a
// negative value, a non-digit and a day count too large to hold in seconds all fail with 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, UptimeToSecondsTest,
    ::testing::Values(UptimeCase{"1d2h3m4s", 93784, 0}, UptimeCase{"5m30s", 330, 0},
                      UptimeCase{"45s", 45, 0}, UptimeCase{"3h15m0s", 11700, 0},
                      UptimeCase{"2w1d0s", 0, 1},  // weeks are not a unit of the router's texts
                      UptimeCase{"10d0s", 864000, 0}, UptimeCase{"0s", 0, 0},
                      UptimeCase{"2h", 0, 1}, UptimeCase{"", 0, 1}, UptimeCase{"1d", 0, 1},
                      UptimeCase{"xs", 0, 1}, UptimeCase{"1d2h3m4", 93784, 0},
                      UptimeCase{"-5s", 0, 1}, UptimeCase{"999999999999999999d0s", 0, 1}));

// Builds an interface with a name and its address texts in CIDR form.
model::NetInterface Iface(const char* name, std::vector<std::string> addrs) {
  model::NetInterface iface;
  iface.Name = name;
  iface.Addrs = std::move(addrs);
  return iface;
}

struct OrderCase {
  const char* name;
  const char* wan_ip;
  // ConnectionType set before detection, which some cases expect to be kept.
  const char* type_before;
  std::vector<model::NetInterface> interfaces;
  const char* interface_name;
  const char* connection_type;
};

class InterfaceOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(InterfaceOrderTest, NamesTheWanInterfaceAndItsKind) {
  const auto& c = GetParam();
  model::WanConnection wan;
  wan.InterfaceIP = c.wan_ip;
  wan.ConnectionType = c.type_before;
  // Updates InterfaceName and ConnectionType on wan in place.
  DetectWanInterface(wan, c.interfaces);
  EXPECT_EQ(wan.InterfaceName, c.interface_name);
  EXPECT_EQ(wan.ConnectionType, c.connection_type);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceOrderTest,
    ::testing::Values(
        OrderCase{"EthThenPppBothMatch",
                  "10.0.0.1",
                  "",
                  {Iface("eth0", {"10.0.0.12/24"}), Iface("ppp0", {"10.0.0.1/32"})},
                  "ppp0",
                  "lte"},
        OrderCase{"PppThenEthKeepsLte",
                  "10.0.0.1",
                  "",
                  {Iface("ppp0", {"10.0.0.1/32"}), Iface("eth0", {"10.0.0.12/24"})},
                  "eth0",
                  "lte"},
        OrderCase{"EthUnderRouterKeepsLteOverEth",
                  "192.168.88.5",
                  "lte_over_eth",
                  {Iface("lo", {"127.0.0.1/8"}), Iface("eth0", {"192.168.88.5/24"})},
                  "eth0",
                  "lte_over_eth"},
        OrderCase{
            "Wifi",
            "192.168.1.20",
            "",
            {Iface("eth0", {"10.1.1.1/24"}), Iface("wlan0", {"fe80::1/64", "192.168.1.20/24"})},
            "wlan0",
            "wifi"},
        OrderCase{"WifiReplacesEth",
                  "192.168.1.2",
                  "",
                  {Iface("eth0", {"192.168.1.2/24"}), Iface("wlan0", {"192.168.1.20/24"})},
                  "wlan0",
                  "wifi"},
        OrderCase{
            "OtherNameKeepsType", "10.8.0.2", "", {Iface("tun0", {"10.8.0.2/24"})}, "tun0", ""},
        OrderCase{"NoMatch", "10.0.0.1", "", {Iface("eth0", {"192.168.1.2/24"})}, "", ""},
        // Every address text contains the empty text: the last interface with an address wins.
        OrderCase{"NoWanAddress",
                  "",
                  "",
                  {Iface("eth0", {"192.168.1.2/24"}), Iface("wlan0", {"10.0.0.3/24"}),
                   Iface("dummy0", {})},
                  "wlan0",
                  "wifi"}),
    [](const auto& p) { return std::string(p.param.name); });

// Asks the kernel which local address it would use toward the destination; toward loopback that is
// 127.0.0.1.
TEST(LocalWanAddress, IsTheSourceAddressTheKernelPicks) {
  EXPECT_EQ(GetLocalIPOfWanInterface("127.0.0.1"), "127.0.0.1");
}

TEST(LocalWanAddress, IsEmptyWithoutARoute) {
  testing::LogCapture logs;
  // The limited-broadcast address cannot be connected to without SO_BROADCAST.
  EXPECT_EQ(GetLocalIPOfWanInterface("255.255.255.255"), "");
  // The failure is logged once and an empty address returned.
  EXPECT_EQ(logs.Lines().size(), 1u);
}

// A red-lynx report with numeric figures as a JSON object; ValueObj also carries the same JSON as
// text.
bus::ZentMessage RedLynxAnswer() {
  common::Json value = {{"mode", "LTE"},
                        {"rsrp", -95},
                        {"rsrq", -11.5},
                        {"rssi", -67},
                        {"sinr", 12},
                        {"access-technology", "lte"},
                        {"current-operator", "Telia"},
                        {"current-cellid", "1A2B"},
                        {"imei", "861234"},
                        {"imsi", "24001"},
                        {"manufacturer", "Huawei"},
                        {"model", "ME909s"},
                        {"revision", "11.617"}};
  auto answer = bus::NewObjectMessage("evt.red-lynx.signal_report", "red-lynx", value);
  answer.ValueObj = common::WriteJson(value);
  return answer;
}

// A Mikrotik report whose figures are all strings, including "n/a" for sinr; entries in extra
// replace the defaults.
bus::ZentMessage RoutixAnswer(bus::StrMap extra = {}) {
  bus::StrMap value{{"manufacturer", "MikroTik"},
                    {"model", "R11e-LTE6"},
                    {"revision", "MikroTik_CP_2.160"},
                    {"current-operator", "Tele2"},
                    {"imei", "35999"},
                    {"imsi", "24007"},
                    {"current-cellid", "77"},
                    {"session-uptime", "1d2h3m4s"},
                    {"rsrp", "-95"},
                    {"rsrq", "-10.5"},
                    {"sinr", "n/a"}};
  for (auto& [k, v] : extra) value[k] = v;
  return bus::NewStrMapMessage("evt.lte.lte_report", "mikrotik", value);
}

class WanConnectionTest : public ::testing::Test {
 protected:
  model::WanConnection Build(std::vector<std::string> packages,
                             std::vector<model::NetInterface> interfaces) {
    WanConnectionBuilder builder([packages] { return packages; }, red_lynx_, mikrotik_,
                                 "127.0.0.1");
    model::FullSystemInfo info;
    info.Hardware.MobileNet.Iccid = "8946";
    info.OsInfo.NetInterfaces = std::move(interfaces);
    return builder.GetWanConnection(info);
  }

  testing::FakeModemRequester requester_;
  clients::RedLynxClient red_lynx_{requester_};
  clients::MikrotikClient mikrotik_{requester_};
  std::vector<model::NetInterface> lo_and_eth_{Iface("eth1", {"192.168.1.2/24"}),
                                               Iface("eth0", {"127.0.0.1/8"})};
};

TEST_F(WanConnectionTest, NoModemAppAsksNobody) {
  const auto wan = Build({"mosquitto"}, lo_and_eth_);
  EXPECT_TRUE(requester_.Exchanges().empty());
  EXPECT_EQ(wan.InterfaceIP, "127.0.0.1");
  EXPECT_EQ(wan.InterfaceName, "eth0");
  EXPECT_EQ(wan.ConnectionType, "eth");
  EXPECT_EQ(wan.ICCID, "8946");
  EXPECT_EQ(wan.ModemModel, "");
}

TEST_F(WanConnectionTest, RedLynxAnsweringSkipsRoutixAndTypeComesFromTheName) {
  // Both apps would answer, but red-lynx is asked first and its answer ends the search, so Routix
  // gets no request even though it is listed first.
  requester_.AnswerWith(kRedLynxRequestTopic, RedLynxAnswer());
  requester_.AnswerWith(kMikrotikRequestTopic, RoutixAnswer());

  const auto wan = Build({"routix", "red-lynx"}, lo_and_eth_);

  ASSERT_EQ(requester_.Exchanges().size(), 1u);
  EXPECT_EQ(requester_.Exchanges()[0].request_topic, kRedLynxRequestTopic);
  // With red-lynx the type stays eth, taken from the interface name; the cell ID in its answer
  // does not reach Stats.CID.
  EXPECT_EQ(wan.ConnectionType, "eth");
  // The model is formatted as the manufacturer followed by the model in parentheses.
  EXPECT_EQ(wan.ModemModel, "Huawei (ME909s)");
  EXPECT_EQ(wan.ModemVersion, "11.617");
  EXPECT_EQ(wan.NetworkProvider, "Telia");
  EXPECT_EQ(wan.IMEI, "861234");
  EXPECT_EQ(wan.IMSI, "24001");
  EXPECT_EQ(wan.Stats.Mode, "LTE");
  EXPECT_EQ(wan.Stats.Rsrp, -95);
  EXPECT_EQ(wan.Stats.Rsrq, -11.5);
  EXPECT_EQ(wan.Stats.Rssi, -67);
  EXPECT_EQ(wan.Stats.Sinr, 12);
  EXPECT_EQ(wan.Stats.CID, "");
}

TEST_F(WanConnectionTest, RoutixOnlyGivesLteOverEthAndParsesItsTexts) {
  requester_.AnswerWith(kMikrotikRequestTopic, RoutixAnswer());

  const auto wan = Build({"routix"}, lo_and_eth_);

  // Routix alone gives lte_over_eth, which the eth0 match keeps; its uptime 1d2h3m4s becomes 93784
  // s, and the "n/a" sinr becomes 0.
  EXPECT_EQ(wan.ConnectionType, "lte_over_eth");
  EXPECT_EQ(wan.InterfaceName, "eth0");
  EXPECT_EQ(wan.ModemModel, "MikroTik (R11e-LTE6)");
  EXPECT_EQ(wan.ModemVersion, "MikroTik_CP_2.160");
  EXPECT_EQ(wan.NetworkProvider, "Tele2");
  EXPECT_EQ(wan.Stats.SessionUptime, 93784u);
  EXPECT_EQ(wan.Stats.CID, "77");
  EXPECT_EQ(wan.Stats.Rsrp, -95);
  EXPECT_EQ(wan.Stats.Rsrq, -10.5);
  EXPECT_EQ(wan.Stats.Sinr, 0);
}

TEST_F(WanConnectionTest, NonFiniteRouterFiguresBecomeZeroSoTheReportStaysJson) {
  requester_.AnswerWith(kMikrotikRequestTopic,
                        RoutixAnswer({{"rsrp", "NaN"}, {"rsrq", "inf"}, {"sinr", "1e999"}}));
  const auto wan = Build({"routix"}, lo_and_eth_);
  EXPECT_EQ(wan.Stats.Rsrp, 0);
  EXPECT_EQ(wan.Stats.Rsrq, 0);
  EXPECT_EQ(wan.Stats.Sinr, 0);
  EXPECT_NO_THROW(common::WriteJson(common::Json(wan)));
}

TEST_F(WanConnectionTest, SilentRoutixKeepsLteOverEthAndLogs) {
  testing::LogCapture logs;
  const auto wan = Build({"routix"}, lo_and_eth_);
  EXPECT_EQ(wan.ConnectionType, "lte_over_eth");
  EXPECT_EQ(wan.ModemModel, "");
  // With no answer set the request times out; the type still comes from Routix being installed.
  EXPECT_EQ(logs.WithMessage("failed to get mikrotik modem stats. Err:request timed out").size(),
            1u);
}

TEST_F(WanConnectionTest, SilentRedLynxFallsBackToRoutix) {
  testing::LogCapture logs;
  requester_.AnswerWith(kMikrotikRequestTopic, RoutixAnswer());

  // red-lynx is asked first and times out, then Routix is asked and answers: two exchanges, one
  // timeout line, and one line announcing each request.
  const auto wan = Build({"red-lynx", "routix"}, lo_and_eth_);

  ASSERT_EQ(requester_.Exchanges().size(), 2u);
  EXPECT_EQ(wan.ModemModel, "MikroTik (R11e-LTE6)");
  EXPECT_EQ(logs.WithMessage("failed to get red-lynx modem stats. Err:request timed out").size(),
            1u);
  EXPECT_EQ(
      logs.WithMessage("Requesting modem stats from Huawei modem via red-lynx service").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Requesting modem stats from Mikrotik modem").size(), 1u);
}

TEST_F(WanConnectionTest, PppInterfaceOverridesLteOverEth) {
  requester_.AnswerWith(kMikrotikRequestTopic, RoutixAnswer());
  // A ppp interface matching the address replaces lte_over_eth with lte.
  const auto wan = Build({"routix"}, {Iface("ppp0", {"127.0.0.1/32"})});
  EXPECT_EQ(wan.ConnectionType, "lte");
}

}  // namespace
}  // namespace vlbodvar::system
