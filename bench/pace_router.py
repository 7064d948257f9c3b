"""A router at a router's pace, as `router_pace_bench.py` drives it, and the lists that it runs.

A good node, served for real, is chosen; the others are Shadowsocks nodes that the generator takes
and of which some the engine refuses. The LAN client fetches a page that names the node that
carried it. Every wait is bounded.
"""

import json
import time

from lab.engine_view import CONFIG_COPY
from lab.panels import Node
from lab.proxy import route_of_newest_connection, stored_nodes
from lab.stores import encrypt, store_name

NODES = 3000
GOOD = Node("good", "good.example.net")
PAGE = "www.example.com"
SUBSCRIPTION = "own.example.com"
RESPAWN_PAUSE = 1  # procd's respawn timeout, in packaging/files/etc/init.d/openwrt.
START_BOUND = 300  # Seconds that one router waits for its LAN to be carried, respawns included.
# For every good node of a start or a refresh to run: well past any row's target.
ALL_GOOD_BOUND = 150
ALONE_BOUND = 120  # For the engine alone to answer for the chosen node.

KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
# A WARP account that the start renews; the service that renews it is played in the lab.
WARP_EXIT = {"type": "warp", "server": "198.51.100.1", "port": 2408, "private_key": KEY,
             "peer_public_key": KEY, "local_address": ["172.16.0.2/32"]}
WARP_SERVICE = {"token": "t", "config": {"client_id": "AQID", "interface": {"addresses": {}},
                                         "peers": [{"public_key": KEY}]}}


def household(prefix, odd, count=NODES, first_odd=None, chosen_behind=False):
    """`count` nodes in the settings' form, and the names of the good ones among them.

    Beside the chosen node, `count - 1` Shadowsocks nodes, each on a port of its own, so that a
    subscription keeps them all. `odd` of them, spread evenly from `first_odd` (half a gap in by
    default), are refused by the pinned engine (`unknown udp over tcp protocol version: 9`). The
    chosen node comes first, or with `chosen_behind` right behind the first odd one.
    """
    others = count - 1
    refused = set()
    if odd:
        begin = others // (2 * odd) if first_odd is None else first_odd
        refused = {begin + number * others // odd for number in range(odd)}
    nodes = []
    for number in range(others):
        name = f"{prefix}{number}"
        node = {"id": name, "name": name, "server": "198.51.100.7", "port": 10000 + number,
                "protocol": {"type": "shadowsocks", "method": "aes-128-gcm", "password": "pw"}}
        if number in refused:
            node["extra"] = {"udp-over-tcp-version": 9}
        nodes.append(node)
    place = min(refused) + 1 if chosen_behind and refused else 0
    nodes[place:place] = stored_nodes([GOOD])
    return nodes, [node["name"] for node in nodes if "extra" not in node]


def clash_document(nodes):
    """The nodes of `household` as a subscription's Clash document."""

    def entry(node):
        if node["name"] == GOOD.name:
            return GOOD.clash
        protocol = node["protocol"]
        return {"name": node["name"], "type": "ss", "server": node["server"], "port": node["port"],
                "cipher": protocol["method"], "password": protocol["password"],
                **node.get("extra", {})}

    return "proxies:\n" + "".join(f"  - {json.dumps(entry(node))}\n" for node in nodes)


class Router:
    """A lab at a router's pace whose client fetches a page that tells through which node it came."""

    def __init__(self, lab):
        self.lab = lab
        self.page = lab.web_host(PAGE, lambda _: route_of_newest_connection(lab))
        lab.serve_nodes([GOOD])
        self.daemon = None
        self.starts = 0
        self.failures = []  # What each start that failed said, its last words.
        self.document = ""  # What the user's subscription serves.
        # Between two looks at the LAN, as between two at the engine alone. Until the LAN is diverted
        # a look costs the router only the name that its dnsmasq answers, and once it is, the first
        # look that comes through ends them.
        self.pause = 0.1

    def seed(self, nodes):
        """Stores the list in one write: a daemon that saw a half-made list would reload twice."""
        self.lab.configure(nodes_json=nodes, selected_node=GOOD.name)

    def subscribe(self, nodes):
        """Takes `nodes` from a subscription of the user's own, in place of any provider's."""
        self.document = clash_document(nodes)
        site = self.lab.web_host(SUBSCRIPTION, lambda _: self.document)
        panel = self.lab.panel()
        self.lab.env["NIMBO_CONFIG_URLS"] = "https://config.example.com/app.json"
        self.lab.write_store("oss_cache", {
            "panelType": panel.kind, "userSubscription": {"enabled": True},
            "apiSettings": {"urls": [{"url": panel.url}]}})
        self.lab.ok("user-sub", "accept")
        self.lab.ok("user-sub", "add", "--url", site.url)
        self.lab.ok("user-sub", "strategy", "--strategy", "replaceAll")
        self.lab.configure(selected_node=GOOD.name)

    def refresh(self, nodes):
        """The subscription now serves `nodes`; refreshes it as the router's page does."""
        self.document = clash_document(nodes)
        self.lab.ok("user-sub", "refresh")

    def exit_through_warp(self):
        """Every node of the household dials through a WARP exit (`proxy_over_warp`)."""
        self.lab.web_host("api.cloudflareclient.com", WARP_SERVICE)
        self.lab.write(store_name(self.lab.data_dir, "custom_exits"), encrypt(json.dumps({
            "list": [WARP_EXIT], "selected": 0, "enabled": True, "warp_mode": "proxy_over_warp"})))

    def carried(self):
        try:
            return self.lab.client.fetch(self.page.http_url).text == GOOD.name
        except OSError:
            return False

    def start(self, respawn, bound=START_BOUND, up=None):
        """Starts the daemon; seconds until `up` holds, by default until the LAN is carried through
        the good node, or None. With `respawn`, a daemon that ends is started again after procd's
        pause, and each start counts."""
        up = up or self.carried
        began = time.monotonic()
        self._start()
        while time.monotonic() - began < bound:
            if up():
                return time.monotonic() - began
            if not self.daemon.running:
                if not respawn:
                    self.failures.append(self.daemon.stdout.strip()[-300:])
                    return None
                self._respawn()
            time.sleep(self.pause)
        return None

    def _start(self):
        self.daemon = self.lab.start(self.lab.executable, "start")
        self.starts += 1

    def _respawn(self):
        self.failures.append(self.daemon.stdout.strip()[-300:])
        time.sleep(RESPAWN_PAUSE)
        self._start()

    def stop(self):
        if self.daemon and self.daemon.running:
            self.daemon.stop()

    def has(self, name):
        try:
            return self.lab.engine.api(f"/proxies/{name}").status == 200
        except OSError:
            return False

    def holds_chosen(self):
        return self.has(GOOD.name)

    def running(self, names):
        """Whether the engine holds every node of `names`. The whole list is asked for only once
        a few of them are there: at a tenth of a core it costs the engine a second."""
        if not all(self.has(name) for name in (names[-1], names[len(names) // 2], names[1])):
            return False
        try:
            return set(names) <= self.lab.engine.api("/proxies").json["proxies"].keys()
        except (OSError, ValueError, KeyError):
            return False

    def left_out(self, names):
        """How many of `names` the engine does not hold, or None when it cannot tell."""
        try:
            return len(set(names) - self.lab.engine.api("/proxies").json["proxies"].keys())
        except (OSError, ValueError, KeyError):
            return None

    def wait_running(self, names, began, bound=ALL_GOOD_BOUND):
        """Seconds since `began` until the engine holds `names`, or None after `bound`; the daemon
        respawned meanwhile as procd would."""
        while time.monotonic() - began < bound:
            if self.running(names):
                return time.monotonic() - began
            if self.daemon and not self.daemon.running:
                self._respawn()
            time.sleep(2)
        return None

    def engine_alone(self):
        """Stops the daemon and starts the engine by hand from the document that the product gave
        it and in the product's work folder: seconds until it answers for the chosen node, or
        None."""
        folder = self._engine_folder()
        self.lab.write("/tmp/alone.yaml", self.lab.read(CONFIG_COPY))
        self.stop()
        began = time.monotonic()
        engine = self.lab.start("/usr/bin/mihomo", "-f", "/tmp/alone.yaml", "-d", folder)
        try:
            while time.monotonic() - began < ALONE_BOUND and engine.running:
                if self.holds_chosen():
                    return time.monotonic() - began
                time.sleep(0.1)
            return None
        finally:
            engine.stop()

    def _engine_folder(self):
        """The work folder of the household's engine, from its command line: the product gives it
        its document on the standard input, as it does the judging engine, which has a socket."""
        for argv in self.lab.processes().values():
            if argv[0].endswith("mihomo") and ["-f", "-", "-d"] == argv[1:4]:
                return argv[4]
        raise LookupError("the household's engine does not run")
