#include "openwrt/router/wan_devices.h"

#include <gmock/gmock.h>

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

std::vector<std::string> wan_side(std::string_view firewall, std::string_view network = kNetwork) {
  return wan_devices_in(parse_uci_show(firewall), parse_uci_show(network));
}

TEST(WanDevices, AreThoseOfTheZonesThatFaceTheInternet) {
  // The `wan` zone, any zone that masquerades, and the devices that a zone lists itself.
  EXPECT_THAT(wan_side("firewall.@zone[0]=zone\n"
                       "firewall.@zone[0].name='lan'\n"
                       "firewall.@zone[0].network='lan'\n"
                       "firewall.@zone[1]=zone\n"
                       "firewall.@zone[1].name='wan'\n"
                       "firewall.@zone[1].network='wan' 'wan6 iptv'\n"
                       "firewall.@zone[2]=zone\n"
                       "firewall.@zone[2].name='vpn'\n"
                       "firewall.@zone[2].masq6='yes'\n"
                       "firewall.@zone[2].network='vpn'\n"
                       "firewall.@zone[2].device='tun0' 'tun+' 'we\"ird'\n"
                       "firewall.@zone[3]=zone\n"
                       "firewall.@zone[3].name='guest'\n"
                       "firewall.@zone[3].masq='0'\n"
                       "firewall.@zone[3].network='guest loop'\n"
                       "firewall.@forwarding[0]=forwarding\n"
                       "firewall.@forwarding[0].src='lan'\n"),
              ElementsAre("wan", "pppoe-wan", "eth0.3", "tun0", "vpn"));
}

TEST(WanDevices, NeverTakeTheLan) {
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
  EXPECT_THAT(wan_side("firewall.@zone[0]=zone\n"
                       "firewall.@zone[0].name='lan'\n"
                       "firewall.@zone[0].masq='1'\n"
                       "firewall.@zone[0].network='lan'\n"
                       "firewall.@zone[1]=zone\n"
                       "firewall.@zone[1].name='wan'\n"
                       "firewall.@zone[1].network='wan' 'guest'\n"
                       "firewall.@zone[2]=zone\n"
                       "firewall.@zone[2].name='guest'\n"
                       "firewall.@zone[2].network='guest'\n",
                       kNetworkOfASideRouter),
              IsEmpty());
  // What a zone without a network or an interface without a device names is nothing.
  EXPECT_THAT(wan_side("firewall.@zone[0]=zone\n"
                       "firewall.@zone[0].name='wan'\n"
                       "firewall.@zone[0].network='absent' 'loopback'\n"),
              IsEmpty());
  EXPECT_THAT(wan_side(""), IsEmpty());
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
