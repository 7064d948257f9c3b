#include "openwrt/router/wan_devices.h"

#include <gmock/gmock.h>

namespace nimbo {
namespace {

TEST(WanDevices, AreTheDevicesOfTheDefaultRoutes) {
  EXPECT_THAT(
      wan_devices_in("default via 192.0.2.2 dev wan proto static src 192.0.2.1\n"
                     "default dev pppoe-wan proto static scope link metric 20\n"
                     "default proto static metric 1\n"
                     "\tnexthop via 192.0.2.9 dev eth0.2 weight 1\n"
                     "\tnexthop via 192.0.2.8 dev wan weight 1\n"
                     "default from 2001:db8::/64 via fe80::1 dev wan_6 metric 512 pref medium\n"
                     "unreachable default dev lo proto kernel metric 4294967295\n"
                     "default dev nimbo_tun scope link\n"
                     "default dev we\"ird scope link\n"),
      testing::ElementsAre("wan", "pppoe-wan", "eth0.2", "wan_6"));
  EXPECT_THAT(wan_devices_in("\n\n"), testing::IsEmpty());
}

}  // namespace
}  // namespace nimbo
