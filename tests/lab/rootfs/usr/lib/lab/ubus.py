"""Stands in for OpenWrt's ubus, with netifd behind it: `ubus call network.interface dump`.

Each interface of the network settings is reported with the `device` that its settings or the
Wi-Fi's give it, and, while the link that carries its addresses is up, that link as `l3_device`:
the link that its protocol makes (a PPP session, named as pppd cuts the name it is asked for; a
tunnel; a modem's network device, which is the link whose alias names the modem's control device,
as sysfs would), or else its device.
"""

import contextlib
import io
import json
import os
import shlex
import subprocess
import sys

# netifd reads the settings itself: so does this, without the start of another interpreter.
sys.path.insert(0, os.path.dirname(__file__))
import uci

# The link that a protocol makes for an interface, after the interface's name.
PPP = {"pppoe": "pppoe-", "pppoa": "pppoa-", "ppp": "ppp-", "3g": "3g-", "l2tp": "l2tp-",
       "pptp": "pptp-"}
TUNNELS = {"6in4": "6in4-", "6to4": "6to4-", "6rd": "6rd-", "dslite": "ds-", "gre": "gre4-",
           "wireguard": ""}
MODEMS = {"qmi", "mbim", "ncm", "modemmanager"}
IFNAMSIZ = 16


def sections(config):
    """[(type, name or None, {option: [words]})], as `uci show` prints them."""
    listing = io.StringIO()
    with contextlib.redirect_stdout(listing), contextlib.suppress(uci.Refusal):
        uci.run(["show", config])
    found, by_key = [], {}
    for line in listing.getvalue().splitlines():
        key, _, value = line.partition("=")
        path = key.split(".")
        if len(path) == 2:
            by_key[path[1]] = (value, None if path[1].startswith("@") else path[1], {})
            found.append(by_key[path[1]])
        elif len(path) == 3 and path[1] in by_key:
            by_key[path[1]][2][path[2]] = [word for item in shlex.split(value)
                                           for word in item.split()]
    return found


def first(options, name):
    return options.get(name, [""])[0]


def links():
    """{name: (up, alias)} of the kernel's links."""
    shown = subprocess.run(["ip", "-j", "link", "show"], capture_output=True, text=True).stdout
    return {link["ifname"]: ("UP" in link["flags"], link.get("ifalias"))
            for link in json.loads(shown or "[]")}


def wifi_devices():
    """{interface: the device of the Wi-Fi client or access point that joins it}"""
    devices, counts = {}, {}
    for kind, _, options in sections("wireless"):
        if kind != "wifi-iface":
            continue
        radio, mode = first(options, "device"), first(options, "mode") or "ap"
        index = counts[radio, mode] = counts.get((radio, mode), -1) + 1
        name = first(options, "ifname") or f"{radio.replace('radio', 'phy')}-{mode}{index}"
        for network in options.get("network", []):
            devices.setdefault(network, name)
    return devices


def configured_device(options):
    return first(options, "device") or first(options, "ifname")


def dump():
    kernel, wifi = links(), wifi_devices()
    interfaces = {name: options for kind, name, options in sections("network")
                  if kind == "interface" and name}

    def carrier(name, depth=0):
        """The link that carries the interface's addresses, whether or not it is there."""
        options = interfaces.get(name, {})
        proto, device = first(options, "proto"), configured_device(options)
        if proto in PPP:
            return (PPP[proto] + name)[:IFNAMSIZ - 1]
        if proto in TUNNELS:
            return TUNNELS[proto] + name
        if proto in MODEMS:
            return next((link for link, (_, alias) in kernel.items() if alias == device), None)
        if device.startswith("@") and depth < 4:
            return carrier(device[1:], depth + 1)
        return own_device(name, options, device)

    def own_device(name, options, device):
        """The settings' device, or else the Wi-Fi's, which netifd knows once the Wi-Fi is up."""
        if first(options, "type") == "bridge":
            return f"br-{name}"
        if device and device[0] not in "@/":
            return device
        return wifi[name] if wifi.get(name) in kernel else None

    report = []
    for name, options in interfaces.items():
        l3_device = carrier(name)
        up = kernel.get(l3_device, (False,))[0]
        entry = {"interface": name, "up": up, "pending": False, "available": True,
                 "autostart": True, "dynamic": False, "proto": first(options, "proto") or "none"}
        if up:
            entry["l3_device"] = l3_device
        if device := own_device(name, options, configured_device(options)):
            entry["device"] = device
        report.append(entry | {"data": {}})
    return {"interface": report}


if sys.argv[1:] == ["call", "network.interface", "dump"]:
    print(json.dumps(dump(), indent="\t"))
else:
    print("Command failed: Not found", file=sys.stderr)
    sys.exit(4)
