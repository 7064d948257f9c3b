#include "openwrt/router/zone_devices.h"

#include <gmock/gmock.h>

#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// As OpenWrt writes them: a DSA switch, a PPPoE uplink with its IPv6 on top, an older VLAN uplink.
constexpr std::string_view kNetwork = R"(network.loopback=interface
network.loopback.device='lo'
network.loopback.proto='static'
network.@device[0]=device
network.@device[0].name='br-lan'
network.@device[0].type='bridge'
network.@device[0].ports='lan1' 'lan2'
network.lan=interface
network.lan.device='br-lan'
network.lan.proto='static'
network.wan=interface
network.wan.device='wan'
network.wan.proto='pppoe'
network.wan6=interface
network.wan6.device='@wan'
network.wan6.proto='dhcpv6'
network.@device[1]=device
network.@device[1].type='8021q'
network.@device[1].ifname='eth0'
network.@device[1].vid='3'
network.@device[1].name='eth0.3'
network.iptv=interface
network.iptv.ifname='eth0.3'
network.iptv.proto='dhcp'
network.guest=interface
network.guest.type='bridge'
network.guest.ifname='eth0.4 eth0.5'
network.vpn=interface
network.vpn.proto='wireguard'
network.loop=interface
network.loop.device='@loop'
)";

constexpr std::string_view kZones = R"(firewall.@zone[0]=zone
firewall.@zone[0].name='lan'
firewall.@zone[0].network='lan'
firewall.@zone[1]=zone
firewall.@zone[1].name='wan'
firewall.@zone[1].network='wan' 'wan6' 'wwan' 'modem' 'backup'
firewall.@zone[2]=zone
firewall.@zone[2].name='guest'
firewall.@zone[2].network='guest'
)";

/// With `dump`, as netifd reports the interfaces; without, as where ubus is missing.
LanSide lan_side(std::string_view firewall, std::string_view network = kNetwork,
                 std::string_view dump = R"({"interface": []})") {
  const auto interfaces = parse_interface_dump(dump);
  EXPECT_TRUE(interfaces) << dump;
  return lan_side_in(parse_uci_show(firewall), parse_uci_show(network),
                     interfaces.value_or(std::vector<NetifdInterface>{}));
}

std::vector<std::string> lan_devices(std::string_view firewall, std::string_view network = kNetwork,
                                     std::string_view dump = R"({"interface": []})") {
  return lan_side(firewall, network, dump).devices;
}

TEST(LanSide, IsEveryZoneButThoseThatFaceTheInternet) {
  // Not the `wan` zone, nor one that masquerades; the devices that a zone lists itself count too.
  EXPECT_THAT(lan_devices("firewall.@zone[0]=zone\n"
                          "firewall.@zone[0].name='lan'\n"
                          "firewall.@zone[0].network='lan'\n"
                          "firewall.@zone[1]=zone\n"
                          "firewall.@zone[1].name='wan'\n"
                          "firewall.@zone[1].network='wan' 'wan6 iptv'\n"
                          "firewall.@zone[2]=zone\n"
                          "firewall.@zone[2].name='vpn'\n"
                          "firewall.@zone[2].masq6='yes'\n"
                          "firewall.@zone[2].network='vpn'\n"
                          "firewall.@zone[2].device='tun0'\n"
                          "firewall.@zone[3]=zone\n"
                          "firewall.@zone[3].name='guest'\n"
                          "firewall.@zone[3].masq='0'\n"
                          "firewall.@zone[3].network='guest loop'\n"
                          "firewall.@zone[3].device='tap0'\n"
                          "firewall.@forwarding[0]=forwarding\n"
                          "firewall.@forwarding[0].src='lan'\n"),
              ElementsAre("br-lan", "lan1", "lan2", "tap0", "eth0.4", "eth0.5", "br-guest"));
}

TEST(LanSide, LeavesAloneWhatNftCannotNameOrTheInternetsZonesHoldToo) {
  // A hotspot zone of odd names, some of which the `wan` zone and a VPN client's zone hold too.
  const LanSide side = lan_side(
      "firewall.@zone[0]=zone\n"
      "firewall.@zone[0].name='wan'\n"
      "firewall.@zone[0].network='wan' 'iptv'\n"
      "firewall.@zone[1]=zone\n"
      "firewall.@zone[1].name='vpn'\n"
      "firewall.@zone[1].masq='1'\n"
      "firewall.@zone[1].device='tun+'\n"
      "firewall.@zone[2]=zone\n"
      "firewall.@zone[2].name='hotspot'\n"
      "firewall.@zone[2].device='wg+' 'wän1' '网口1' 'we\"ird' 'r*' 'pppoe-wan' 'eth0+' 'tun7' "
      "'tunnel+' 'tu+' 'lan1' '+'\n");
  EXPECT_THAT(side.devices, ElementsAre("br-lan", "lan1", "lan2", "wg+", "wän1", "网口1", "r*"));
  EXPECT_THAT(side.left_alone,
              ElementsAre("we\"ird", "pppoe-wan", "eth0+", "tun7", "tunnel+", "tu+", "+"));
}

TEST(LanSide, AlwaysHoldsTheLansOwnDevices) {
  constexpr std::string_view kNetworkOfASideRouter = R"(network.lan=interface
network.lan.device='br-lan'
network.lan.proto='static'
network.@device[0]=device
network.@device[0].name='br-lan'
network.@device[0].ports='eth0' 'eth1'
network.wan=interface
network.wan.device='eth1'
network.wan.proto='dhcp'
network.guest=interface
network.guest.device='eth2'
)";
  // A one-armed router masquerades on its LAN, and once had its uplink on a port of the bridge.
  const LanSide side = lan_side(
      "firewall.@zone[0]=zone\n"
      "firewall.@zone[0].name='lan'\n"
      "firewall.@zone[0].masq='1'\n"
      "firewall.@zone[0].network='lan'\n"
      "firewall.@zone[1]=zone\n"
      "firewall.@zone[1].name='wan'\n"
      "firewall.@zone[1].network='wan' 'guest'\n"
      "firewall.@zone[2]=zone\n"
      "firewall.@zone[2].name='guest'\n"
      "firewall.@zone[2].network='guest'\n",
      kNetworkOfASideRouter);
  EXPECT_THAT(side.devices, ElementsAre("br-lan", "eth0", "eth1"));
  EXPECT_THAT(side.left_alone, ElementsAre("eth2"));
  // The `lan` interface without any zone; nothing at all without it.
  EXPECT_THAT(lan_devices(""), ElementsAre("br-lan", "lan1", "lan2"));
  EXPECT_EQ(lan_side("", ""), LanSide{});
}

TEST(LanSide, HoldsOnlyNamesThatTheKernelCanGiveALink) {
  // A PPPoE session of `wan_backup` would be `pppoe-wan_backup`, 16 bytes: no link is named so.
  constexpr std::string_view kLongNames = R"(network.backup=interface
network.backup.device='eth2'
network.backup.proto='pppoe'
network.wan_backup=interface
network.wan_backup.device='eth3'
network.wan_backup.proto='pppoe'
network.tunnel_6in4=interface
network.tunnel_6in4.proto='6in4'
)";
  EXPECT_EQ(lan_side("firewall.@zone[0]=zone\n"
                     "firewall.@zone[0].name='lab'\n"
                     "firewall.@zone[0].network='backup' 'wan_backup' 'tunnel_6in4'\n"
                     "firewall.@zone[0].device='fifteen_bytes15' 'sixteen_bytes_16' 'lo'\n",
                     kLongNames),
            (LanSide{.devices = {"fifteen_bytes15", "eth2", "pppoe-backup", "eth3"}}));
}

TEST(LanSide, HoldsWhatNetifdReportsForTheZonesNetworks) {
  // An access point of the guest network has no device in the settings, and a protocol put a
  // dynamic interface in the zone. What netifd says of the uplinks leaves the LAN's as they are.
  constexpr std::string_view kDump = R"({"interface": [
    {"interface": "lan", "up": true, "l3_device": "br-lan", "device": "br-lan", "data": {}},
    {"interface": "wan", "up": true, "l3_device": "pppoe-wan", "device": "wan", "data": {}},
    {"interface": "wwan", "up": true, "l3_device": "phy0-sta0", "device": "phy0-sta0"},
    {"interface": "modem_4", "up": true, "l3_device": "wwan0", "data": {"zone": "wan"}},
    {"interface": "guest", "up": true, "l3_device": "phy0-ap0", "device": "phy0-ap0"},
    {"interface": "guest_4", "up": true, "l3_device": "eth9", "data": {"zone": "guest"}},
    {"interface": "odd", "l3_device": "lan1", "device": "/dev/cdc-wdm0", "data": {"zone": "wan"}},
    {"interface": "other", "l3_device": 7, "device": ["x"], "data": {"zone": 1}},
    {"interface": "hotspot_4", "up": false, "device": "eth0.7", "data": {"zone": "guest"}}
  ]})";
  EXPECT_THAT(lan_devices(kZones, kNetwork, kDump),
              ElementsAre("br-lan", "lan1", "lan2", "eth0.4", "eth0.5", "br-guest", "phy0-ap0",
                          "eth9", "eth0.7"));
  // Where ubus is missing, uci alone.
  EXPECT_THAT(lan_devices(kZones),
              ElementsAre("br-lan", "lan1", "lan2", "eth0.4", "eth0.5", "br-guest"));

  for (const std::string_view not_a_dump : {"", "[]", "{}", R"({"interface": {}})", "{"}) {
    EXPECT_FALSE(parse_interface_dump(not_a_dump)) << not_a_dump;
  }
}

TEST(NetifdMemory, KeepsTheLastAnswerThatHeldAnInterfaceForEveryProcess) {
  const auto names = [](std::span<const NetifdInterface> interfaces) {
    std::vector<std::string> names;
    for (const NetifdInterface& interface : interfaces) names.push_back(interface.name);
    return names;
  };
  const TempDir temp;
  NetifdMemory memory(temp.path("netifd"));
  EXPECT_THAT(memory.recall(std::nullopt), IsEmpty());
  const std::vector<NetifdInterface> wwan = *parse_interface_dump(
      R"({"interface": [{"interface": "wwan", "l3_device": "phy0-sta0", "data": {"zone": "wan"}},
                        {"interface": "lan", "l3_device": "br-lan", "device": "br-lan"}]})");
  EXPECT_EQ(memory.recall(wwan), wwan);
  for (const auto& no_answer :
       {parse_interface_dump("{"), parse_interface_dump(R"({"interface": []})")}) {
    EXPECT_EQ(memory.recall(no_answer), wwan);
  }
  // Another process, which netifd does not answer.
  EXPECT_EQ(NetifdMemory(temp.path("netifd")).recall(std::nullopt), wwan);

  EXPECT_THAT(
      names(memory.recall(parse_interface_dump(R"({"interface": [{"interface": "lan"}]})"))),
      ElementsAre("lan"));
  EXPECT_THAT(names(NetifdMemory(temp.path("netifd")).recall(std::nullopt)), ElementsAre("lan"));
}

TEST(UciShow, IsReadAsSections) {
  const std::vector<UciSection> sections = parse_uci_show(
      "dhcp.@dnsmasq[0]=dnsmasq\n"
      "dhcp.@dnsmasq[0].server='127.0.0.1#53' 'it'\\''s'\n"
      "dhcp.lan=dhcp\n"
      "dhcp.lan.interface='lan'\n"
      "dhcp.unknown.option='skipped'\n"
      "not a line of uci\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].type, "dnsmasq");
  EXPECT_EQ(sections[0].name, "");
  EXPECT_THAT(sections[0].options.at("server"), ElementsAre("127.0.0.1#53", "it's"));
  EXPECT_EQ(sections[1].name, "lan");
  EXPECT_THAT(sections[1].words("interface"), ElementsAre("lan"));
}

}  // namespace
}  // namespace nimbo
