"""What a router's processor costs a start and a refresh of 3,000 nodes with the real engine.

Each router runs on two CPUs and a share of one core (`lab/pace.py`), in a process of its own, so
that the routers run side by side on CPUs of their own and a row's two figures come from one run.
A good node, served for real, is chosen; the others are Shadowsocks nodes that the generator takes
and of which some the engine refuses. A start is timed until the LAN client's page comes through
the chosen node. Every wait is bounded: a start that never comes up makes a missed row that says so.
"""

import json
import math
import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from lab import Lab
from lab.locations import pinned_engine
from lab.pace import unavailable
from lab.panels import Node
from lab.proxy import route_of_newest_connection, stored_nodes
from measure import ROOT, Row

NODES = 3000
GOOD = Node("good", "good.example.net")
PAGE = "www.example.com"
RESPAWN_PAUSE = 1  # procd's respawn timeout, in packaging/files/etc/init.d/openwrt.
START_BOUND = 300  # Seconds that one router waits for its LAN to be carried, respawns included.
ALL_GOOD_BOUND = 600  # From the first start: all good nodes of a list in the engine.
REFRESH_BOUND = 300
NEXT_START_BOUND = 180


def others(prefix, odd):
    """The `NODES - 1` nodes beside the chosen one, `odd` of them spread evenly, each refused by
    the pinned engine (`unknown udp over tcp protocol version: 9`)."""
    count = NODES - 1
    refused = {number * count // odd + count // (2 * odd) for number in range(odd)} if odd else set()
    nodes = []
    for number in range(count):
        name = f"{prefix}{number}"
        node = {"id": name, "name": name, "server": "198.51.100.7", "port": 8388,
                "protocol": {"type": "shadowsocks", "method": "aes-128-gcm", "password": "pw"}}
        if number in refused:
            node["extra"] = {"udp-over-tcp-version": 9}
        nodes.append(node)
    good = [GOOD.name] + [node["name"] for node in nodes if "extra" not in node]
    return nodes, good


class Router:
    """A lab at a router's pace whose client fetches a page that tells through which node it came."""

    def __init__(self, lab):
        self.lab = lab
        self.page = lab.web_host(PAGE, lambda _: route_of_newest_connection(lab))
        lab.serve_nodes([GOOD])
        self.daemon = None
        self.starts = 0
        self.failures = []  # What each start that failed said, its last words.

    def seed(self, prefix, odd):
        """Stores the list in one write: a daemon that saw a half-made list would reload twice."""
        nodes, good = others(prefix, odd)
        self.lab.configure(nodes_json=stored_nodes([GOOD]) + nodes, selected_node=GOOD.name)
        return good

    def carried(self):
        try:
            return self.lab.client.fetch(self.page.http_url).text == GOOD.name
        except OSError:
            return False

    def start(self, respawn, bound=START_BOUND):
        """Starts the daemon; seconds until the LAN is carried through the good node, or None. With
        `respawn`, a daemon that ends is started again after procd's pause, and each start counts."""
        began = time.monotonic()
        self._start()
        while time.monotonic() - began < bound:
            if self.carried():
                return time.monotonic() - began
            if not self.daemon.running:
                if not respawn:
                    self.failures.append(self.daemon.stdout.strip()[-300:])
                    return None
                self._respawn()
            time.sleep(0.5)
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

    def running(self, names):
        """Whether the engine holds every node of `names`. The whole list is asked for only once
        a few of them are there: at a tenth of a core it costs the engine a second."""
        def has(name):
            try:
                return self.lab.engine.api(f"/proxies/{name}").status == 200
            except OSError:
                return False

        if not all(has(name) for name in (names[-1], names[len(names) // 2], names[1])):
            return False
        try:
            return set(names) <= self.lab.engine.api("/proxies").json["proxies"].keys()
        except (OSError, ValueError, KeyError):
            return False

    def wait_running(self, names, began, bound):
        """Seconds since `began` until the engine holds `names`, or None after `bound`; the daemon
        respawned meanwhile as procd would."""
        while time.monotonic() - began < bound:
            if self.running(names):
                return time.monotonic() - began
            if self.daemon and not self.daemon.running:
                self._respawn()
            time.sleep(2)
        return None


# What each router measures, as a dict that its process prints as one JSON line a figure.

def none_odd(router, tell):
    """The yardstick: 3,000 good nodes. Then two refreshes, to 3,000 new good nodes and to 3,000
    with 30 odd, each from a list of good nodes that runs."""
    router.seed("a", 0)
    router.lab.pace.reset_peak()
    tell("start", router.start(respawn=False))
    tell("peak", router.lab.pace.peak_memory())
    if router.daemon.running:
        for prefix, odd in (("b", 0), ("c", 30)):
            good = router.seed(prefix, odd)
            tell(f"refresh {odd}", router.wait_running(good, time.monotonic(), REFRESH_BOUND))


def some_odd(odd):
    def measure(router, tell):
        good = router.seed("a", odd)
        router.lab.pace.reset_peak()
        began = time.monotonic()
        tell("start", router.start(respawn=False))
        if router.daemon.running:
            # The peak of a whole start: until every good node has joined the engine.
            router.wait_running(good, began, START_BOUND)
        else:
            tell("failed", router.failures[-1])
        tell("peak", router.lab.pace.peak_memory())

    return measure


def thousand_odd(router, tell):
    good = router.seed("a", 1000)
    began = time.monotonic()
    carried = router.start(respawn=True)
    tell("start", carried)
    tell("starts", router.starts)
    tell("failures", sorted(set(router.failures)))
    if carried is None:
        return
    tell("all good", router.wait_running(good, began, ALL_GOOD_BOUND))
    router.stop()
    router.starts = 0
    tell("next start", router.start(respawn=True, bound=NEXT_START_BOUND))
    tell("next starts", router.starts)


def first_start(odd):
    def measure(router, tell):
        router.seed("a", odd)
        tell("start", router.start(respawn=True))
        tell("starts", router.starts)
        tell("failures", sorted(set(router.failures)))

    return measure


ROUTERS = {
    "none": (0.1, none_odd),
    "1": (0.1, some_odd(1)),
    "30": (0.1, some_odd(30)),
    "100": (0.1, some_odd(100)),
    "1000": (0.1, thousand_odd),
    "twentieth none": (0.05, first_start(0)),
    "twentieth 1": (0.05, first_start(1)),
}
# Longest a router's process may take, its lab's setting up and closing included.
PROCESS_BOUND = ALL_GOOD_BOUND + NEXT_START_BOUND + 240


def run_router(name, engine):
    """In this process: measures one router, printing each figure as soon as it is known."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # So that the lab is closed.
    share, measure = ROUTERS[name]

    def tell(what, value):
        print(json.dumps([what, value]), flush=True)

    with Lab(engine=engine, pace=share) as lab:
        measure(Router(lab), tell)


def measure_router(number, name, engine):
    """Runs one router in a process of its own, on CPUs of its own; returns its figures."""
    env = os.environ | {"PYTEST_XDIST_WORKER": f"gw{number}"}
    child = subprocess.Popen([sys.executable, __file__, name, str(engine)], env=env, cwd=ROOT,
                             stdout=subprocess.PIPE, text=True)
    try:
        output, _ = child.communicate(timeout=PROCESS_BOUND)
    except subprocess.TimeoutExpired:
        child.terminate()
        output, _ = child.communicate()
    return dict(json.loads(line) for line in output.splitlines() if line.startswith("["))


def ratio(subject, yardstick):
    if subject is None or yardstick is None:
        return math.inf
    return subject / yardstick


def failure(router):
    """What a row of a start that never came up adds to its name."""
    if router.get("start") is not None:
        return ""
    return ", start failed" if "failed" in router else f", not up in {START_BOUND // 60} min"


def start_rows(figures):
    """Rows of start times over the yardstick's; a start that never came up says so."""
    yardstick = figures["none"].get("start")
    for odd, target in (("1", 1.5), ("30", 2), ("100", 3)):
        yield Row(f"tenth of a core: LAN carried, 3,000 nodes with {odd} odd / none" +
                  failure(figures[odd]), ratio(figures[odd].get("start"), yardstick), target)
    thousand = figures["1000"]
    subject, starts = thousand.get("start"), thousand.get("starts", 0)
    said = f"{starts} starts" if subject is not None else f"never up, {starts} starts"
    yield Row(f"tenth: LAN carried, 1,000 odd of 3,000, all starts / none ({said})",
              ratio(subject, yardstick), 3)
    all_good = thousand.get("all good")
    yield Row("tenth: minutes until all 2,000 good of 1,000 odd run" +
              ("" if all_good is not None else ", never"),
              math.inf if all_good is None else all_good / 60, ALL_GOOD_BOUND / 60, "min")
    subject = thousand.get("next start")
    yield Row("tenth: the next start of 1,000 odd of 3,000 / the first of none" +
              ("" if subject is not None else ", never up"), ratio(subject, yardstick), 1.5)


def rows():
    engine = os.environ.get("NIMBO_PINNED_ENGINE") or pinned_engine()
    if not engine or unavailable():
        return
    with ThreadPoolExecutor(len(ROUTERS)) as pool:
        futures = {name: pool.submit(measure_router, number, name, engine)
                   for number, name in enumerate(ROUTERS)}
        figures = {name: future.result() for name, future in futures.items()}
    print(json.dumps(figures), file=sys.stderr)  # The seconds behind the ratios.
    yield from start_rows(figures)
    none = figures["none"]
    for odd, target in (("30", 2),):
        subject = none.get(f"refresh {odd}")
        yield Row(f"tenth: refresh of 3,000 to 3,000 with {odd} odd / to none" +
                  ("" if subject is not None else ", never ran"),
                  ratio(subject, none.get("refresh 0")), target)
    yield Row("tenth: peak memory, a start of 3,000 with 30 odd / none" + failure(figures["30"]),
              ratio(figures["30"].get("peak"), none.get("peak")), 1.5)
    for name, what in (("twentieth none", "3,000 good nodes"), ("twentieth 1", "3,000, 1 odd")):
        router = figures[name]
        if router.get("start") is not None:
            yield Row(f"twentieth of a core: starts until {what} came up", router["starts"], 1,
                      "starts")
        else:
            yield Row(f"twentieth: {what}, not up in {START_BOUND // 60} min of "
                      f"{router.get('starts', 0)} starts", math.inf, 1, "starts")


if __name__ == "__main__":
    run_router(sys.argv[1], sys.argv[2])
