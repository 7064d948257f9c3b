"""Uplinks whose device no network settings name: only netifd knows it, and says so over ubus."""

WIRELESS = """config wifi-device 'radio0'
\toption type 'mac80211'

config wifi-iface 'default_radio0'
\toption device 'radio0'
\toption mode 'ap'
\toption network 'lan'

config wifi-iface 'wifinet1'
\toption device 'radio0'
\toption mode 'sta'
\toption network 'wwan'
\toption ssid 'Hotel'
"""

# Each: its interface's settings; its device; what the kernel tells of the device, for `ip -batch`.
UPLINKS = {
    # pppd cuts `pppoe-wan_backup` to the 15 bytes that a link's name may have.
    "long PPPoE": ({"wan_backup.device": "eth3", "wan_backup.proto": "pppoe"}, "pppoe-wan_backu",
                   ""),
    "Wi-Fi client": ({"wwan.proto": "dhcp"}, "phy0-sta0", ""),
    # A modem's network device, whose alias in the lab names the modem's control device.
    "modem": ({"lte.device": "/dev/cdc-wdm0", "lte.proto": "qmi"}, "wwan0",
              "link set wwan0 alias /dev/cdc-wdm0\n"),
}


def name_uplink(lab, kind):
    """Names the uplink in the settings and in the `wan` zone. Returns its device and the lines
    that make the kernel tell of it what netifd goes by, once it is raised."""
    options, device, link_settings = UPLINKS[kind]
    interface = next(iter(options)).partition(".")[0]
    lab.write("/etc/config/wireless", WIRELESS)
    for assignment in [f"network.{interface}=interface",
                       *(f"network.{option}={value}" for option, value in options.items())]:
        lab.run("uci", "set", assignment)
    lab.run("uci", "add_list", f"firewall.@zone[1].network={interface}")
    lab.run("uci", "commit")
    return device, link_settings
