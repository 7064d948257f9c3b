"""The wiring of the lab.

    client eth0 ------ lan0 router wan0 ------ eth0 wan
    192.168.1.100  192.168.1.1   192.0.2.1   192.0.2.2, and every other address there is
"""

from pathlib import Path

from .waiting import wait_until

CLIENT, CLIENT6 = "192.168.1.100", "2001:db8:1::100"
ROUTER, ROUTER6 = "192.168.1.1", "2001:db8:1::1"
UPLINK, UPLINK6 = "192.0.2.1", "2001:db8:2::1"
PROVIDER, PROVIDER6 = "192.0.2.2", "2001:db8:2::2"
PUBLIC, PUBLIC6 = "198.51.100.1", "2001:db8:100::1"

# Web hosts get the addresses of this network, from .10 on.
WEB_NETWORK = "198.51.100"

# Each link has its own index: the kernel takes a second to notice a carrier between equal ones.
ROUTER_SETUP = f"""
link set lo up
link add lan0 index 10 type veth peer name eth0 index 11 netns client
link add wan0 index 20 type veth peer name eth0 index 21 netns wan
address add {ROUTER}/24 dev lan0
address add {ROUTER6}/64 dev lan0 nodad
address add {UPLINK}/24 dev wan0
address add {UPLINK6}/64 dev wan0 nodad
link set lan0 up
link set wan0 up
route add default via {PROVIDER}
route add default via {PROVIDER6}
"""

CLIENT_SETUP = f"""
link set lo up
address add {CLIENT}/24 dev eth0
address add {CLIENT6}/64 dev eth0 nodad
link set eth0 up
route add default via {ROUTER}
route add default via {ROUTER6}
"""

# Owning every address makes a host the whole internet: what nobody serves is refused at once.
INTERNET_SETUP = """
link set lo up
route add local 0.0.0.0/0 dev lo
route add local 2000::/3 dev lo
"""

WAN_SETUP = f"""
address add {PROVIDER}/24 dev eth0
address add {PROVIDER6}/64 dev eth0 nodad
link set eth0 up
route add {UPLINK} dev eth0 table local
route add {UPLINK6} dev eth0 table local
route add {CLIENT}/32 via {UPLINK} dev eth0 onlink table local
route add {CLIENT6} via {UPLINK6} dev eth0 onlink table local
{INTERNET_SETUP}
"""

COMMON_SYSCTLS = {
    "ipv4/conf/all/rp_filter": 0,  # As on OpenWrt, whatever this machine has.
    "ipv4/conf/default/rp_filter": 0,
    "ipv4/icmp_ratelimit": 0,
    "ipv6/conf/default/accept_dad": 0,
    "ipv6/icmp/ratelimit": 0,
    "ipv6/ip_nonlocal_bind": 1,
}
FORWARDING = {"ipv4/ip_forward": 1, "ipv6/conf/all/forwarding": 1}


def isolate(router):
    """Sets up a router without links, which plays the internet itself."""
    router.call(_set_sysctls, COMMON_SYSCTLS)
    router.run("ip", "-batch", "-", stdin=INTERNET_SETUP)


def connect(router, client, wan):
    """Joins the three hosts and raises the router's firewall."""
    router.run("ip", "-batch", "-", stdin="netns add client\nnetns add wan\n")
    for host in router, client, wan:
        host.call(_set_sysctls, COMMON_SYSCTLS)
    router.call(_set_sysctls, FORWARDING)
    for host, setup in (router, ROUTER_SETUP), (client, CLIENT_SETUP), (wan, WAN_SETUP):
        host.run("ip", "-batch", "-", stdin=setup)
    router.run("nft", "-f", "/etc/fw4.nft")
    # A link has its link-local address once the kernel has seen its carrier.
    for host, links in (router, 2), (client, 1), (wan, 1):
        wait_until(lambda: host.run("ip", "-6", "address").stdout.count("fe80::") == links, "links")


def kernel_state(router):
    """The router's firewall, routing and links as lists of lines."""

    def lines(command):
        return router.run(*command.split()).stdout.splitlines()

    return {
        "ruleset": lines("nft --stateless list ruleset"),
        "rules": lines("ip rule") + lines("ip -6 rule"),
        "routes": sorted(lines("ip route show table all")),
        "links": [line.split()[0] for line in lines("ip -brief link")],
    }


def _set_sysctls(values):
    for name, value in values.items():
        Path("/proc/sys/net", name).write_text(str(value))
