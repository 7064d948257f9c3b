"""What a router's processor costs a start and a refresh of 3,000 nodes with the real engine.

Each router runs on two CPUs and a share of one core (`lab/pace.py`), in a process of its own, so
that the routers run side by side on CPUs of their own and a row's two figures come from one run.
The routers and their lists are `pace_router.py`'s. A start is timed until the LAN client's page
comes through the chosen node, and until every good node runs in the engine. Every wait is bounded:
a start that never comes up makes a missed row that says so, and a row that cannot be measured
here is printed with the reason.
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
from measure import ROOT, Row
from pace_router import ALL_GOOD_BOUND, NODES, START_BOUND, Router, household

THOUSAND_BOUND = 600  # From the first start: all good nodes of 1,000 odd in the engine.
NEXT_START_BOUND = 180


# What each router measures, as figures that its process prints as one JSON line each.

def peak(router):
    return router.lab.pace.peak_memory() if router.lab.pace else None


def timed_start(router, tell, good, up=None):
    """Starts the daemon once: the seconds until `up` (by default, until the LAN is carried) and
    until every good node runs, and the peak memory of it all. Whether the daemon runs."""
    if router.lab.pace:
        router.lab.pace.reset_peak()
    began = time.monotonic()
    tell("start", router.start(respawn=False, up=up))
    if not router.daemon.running:
        tell("failed", router.failures[-1])
        return False
    all_good(router, tell, "all good", good, began)
    tell("peak", peak(router))
    return True


def all_good(router, tell, what, good, began):
    """Tells the seconds since `began` until every good node runs, or how many never did."""
    seconds = router.wait_running(good, began)
    tell(what, seconds)
    if seconds is None:
        tell(f"{what} left out", router.left_out(good))


def plain_start(count):
    """The yardstick: `count` good nodes, the chosen one first. Then the engine alone, started
    from the product's document and work folder."""

    def measure(router, tell):
        nodes, good = household("a", 0, count)
        router.seed(nodes)
        if timed_start(router, tell, good):
            tell("alone", router.engine_alone())

    return measure


def odd_start(odd, warp=False):
    """`odd` odd nodes among 3,000, the chosen one behind the first of them, so that it is judged
    alone; with `warp`, every node dials through a WARP exit, which the lab cannot carry the LAN
    through: the start is timed until the engine holds the chosen node."""

    def measure(router, tell):
        if warp:
            router.exit_through_warp()
        nodes, good = household("a", odd, chosen_behind=odd > 0)
        router.seed(nodes)
        timed_start(router, tell, good, up=router.holds_chosen if warp else None)

    return measure


def refreshed(odd, warp=False):
    """A user's subscription of 3,000 good nodes runs; it is refreshed to 3,000 new ones with `odd`
    odd, the first second in the list, and timed until every good node of it runs."""

    def measure(router, tell):
        if warp:
            router.exit_through_warp()
        nodes, good = household("a", 0)
        router.subscribe(nodes)
        if not timed_start(router, tell, good, up=router.holds_chosen if warp else None):
            return
        nodes, good = household("b", odd, first_odd=0)
        router.lab.pace.reset_peak()
        began = time.monotonic()
        router.refresh(nodes)
        tell("refresh command", time.monotonic() - began)  # Its share of the refresh.
        all_good(router, tell, "refresh", good, began)
        tell("refresh peak", peak(router))

    return measure


def thousand_odd(router, tell):
    nodes, good = household("a", 1000)
    router.seed(nodes)
    began = time.monotonic()
    carried = router.start(respawn=True)
    tell("start", carried)
    tell("starts", router.starts)
    tell("failures", sorted(set(router.failures)))
    if carried is None:
        return
    tell("all good", router.wait_running(good, began, THOUSAND_BOUND))
    router.stop()
    router.starts = 0
    tell("next start", router.start(respawn=True, bound=NEXT_START_BOUND))
    tell("next starts", router.starts)


def first_start(odd):
    def measure(router, tell):
        router.seed(household("a", odd)[0])
        tell("start", router.start(respawn=True))
        tell("starts", router.starts)
        tell("failures", sorted(set(router.failures)))

    return measure


# Each router: the share of one core that it runs at (None: this machine's full speed), and what
# it measures.
ROUTERS = {
    "none": (0.1, plain_start(NODES)),
    "1": (0.1, odd_start(1)),
    "30": (0.1, odd_start(30)),
    "100": (0.1, odd_start(100)),
    "1000": (0.1, thousand_odd),
    "twentieth none": (0.05, first_start(0)),
    "twentieth 1": (0.05, first_start(1)),
    "refresh none": (0.1, refreshed(0)),
    "refresh 30": (0.1, refreshed(30)),
    "warp none": (0.1, refreshed(0, warp=True)),
    "warp 30": (0.1, refreshed(30, warp=True)),
    "warp start 30": (0.1, odd_start(30, warp=True)),
    "300": (0.1, plain_start(300)),
    "full speed": (None, plain_start(NODES)),
}
# Longest a router's process may take, its lab's setting up and closing included.
PROCESS_BOUND = THOUSAND_BOUND + NEXT_START_BOUND + 240


def run_router(name, engine):
    """In this process: measures one router, printing each figure as soon as it is known."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # So that the lab is closed.
    share, measure = ROUTERS[name]

    def tell(what, value):
        print(json.dumps([what, value]), flush=True)

    with Lab(engine=engine, pace=share) as lab:
        measure(Router(lab), tell)


def measure_router(number, name, engine):
    """Runs one router in a process of its own, on CPUs of its own; returns its figures, with the
    `error` that ended it early, if one did."""
    env = os.environ | {"PYTEST_XDIST_WORKER": f"gw{number}"}
    child = subprocess.Popen([sys.executable, __file__, name, str(engine)], env=env, cwd=ROOT,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        output, errors = child.communicate(timeout=PROCESS_BOUND)
        error = errors.strip().splitlines()[-1] if child.returncode and errors.strip() else None
    except subprocess.TimeoutExpired:
        child.terminate()  # Its lab is closed on the way out.
        output, errors = child.communicate()
        error = f"its process ran out of {PROCESS_BOUND // 60} min"
    sys.stderr.write(errors)
    figures = dict(json.loads(line) for line in output.splitlines() if line.startswith("["))
    if error or child.returncode:
        figures["error"] = error or f"its process ended with status {child.returncode}"
    return figures


# The rows, from every router's figures.

def missing(router, what):
    """Why a router gave no figure of `what`: a reason where it could not be measured, or None
    where it was and ran out of time."""
    return None if what in router or "error" not in router else router["error"]


def note(router, what):
    """What the name of a missed row adds."""
    if "failed" in router:
        return ", start failed"
    if router.get("start") is None:
        return f", not up in {START_BOUND // 60} min"
    if what == "alone":
        return ", the engine alone never answered"
    if what == "next start":
        return ", never up"
    left_out = router.get(f"{what} left out")
    return (f", {'some' if left_out is None else f'{left_out:,}'} good nodes not running after "
            f"{ALL_GOOD_BOUND / 60:g} min")


def ratio_row(name, target, subject, yardstick):
    """The row of `subject[0][subject[1]]` over the yardstick's, each a router's figures and the
    figure's name."""
    for router, what in (subject, yardstick):
        if reason := missing(router, what):
            return Row(name, math.nan, target, reason=reason)
    for router, what in (subject, yardstick):
        if router.get(what) is None:
            return Row(name + note(router, what), math.inf, target)
    return Row(name, subject[0][subject[1]] / yardstick[0][yardstick[1]], target)


def start_rows(figures):
    none = figures["none"]
    for odd, target in (("1", 1.5), ("30", 2), ("100", 3)):
        router = figures[odd]
        yield ratio_row(f"tenth: LAN carried, 3,000 nodes with {odd} odd, chosen behind the "
                        "first / none", target, (router, "start"), (none, "start"))
        yield ratio_row(f"tenth: all good nodes run, 3,000 with {odd} odd / none", 3,
                        (router, "all good"), (none, "all good"))
    thousand = figures["1000"]
    starts = thousand.get("starts", 0)
    said = f" ({starts} starts)" if thousand.get("start") else f" (never up, {starts} starts)"
    yield ratio_row("tenth: LAN carried, 1,000 odd of 3,000, all starts / none" +
                    (said if "starts" in thousand else ""), 3, (thousand, "start"), (none, "start"))
    name, bound = "tenth: minutes until all 2,000 good of 1,000 odd run", THOUSAND_BOUND / 60
    if reason := missing(thousand, "all good"):
        yield Row(name, math.nan, bound, "min", reason)
    elif thousand.get("all good") is None:
        yield Row(name + note(thousand, "all good"), math.inf, bound, "min")
    else:
        yield Row(name, thousand["all good"] / 60, bound, "min")
    yield ratio_row("tenth: the next start of 1,000 odd of 3,000 / the first of none", 1.5,
                    (thousand, "next start"), (none, "start"))
    yield ratio_row("tenth: peak memory, a start of 3,000 with 30 odd / none", 1.5,
                    (figures["30"], "peak"), (none, "peak"))


def refresh_rows(figures):
    plain, odd = figures["refresh none"], figures["refresh 30"]
    yield ratio_row("tenth: user-sub refresh of 3,000 to 3,000 with 30 odd, all good run / to "
                    "none", 2, (odd, "refresh"), (plain, "refresh"))
    yield ratio_row("tenth: peak memory, that refresh with 30 odd / with none", 1.5,
                    (odd, "refresh peak"), (plain, "refresh peak"))
    plain, odd = figures["warp none"], figures["warp 30"]
    yield ratio_row("tenth, WARP exit: all good nodes run, 3,000 with 30 odd / none", 3,
                    (figures["warp start 30"], "all good"), (plain, "all good"))
    yield ratio_row("tenth, WARP exit: that refresh with 30 odd, all good run / with none", 2,
                    (odd, "refresh"), (plain, "refresh"))


def engine_rows(figures):
    for router, what in (("none", "tenth: 3,000 good nodes"), ("300", "tenth: 300 good nodes"),
                         ("full speed", "full speed: 3,000 good nodes")):
        router = figures[router]
        yield ratio_row(f"{what}, LAN carried / the engine alone answers", 2,
                        (router, "start"), (router, "alone"))


def twentieth_rows(figures):
    for name, what in (("twentieth none", "3,000 good nodes"), ("twentieth 1", "3,000, 1 odd")):
        router = figures[name]
        if reason := missing(router, "start"):
            yield Row(f"twentieth of a core: starts until {what} came up", math.nan, 1, "starts",
                      reason)
        elif router.get("start") is not None:
            yield Row(f"twentieth of a core: starts until {what} came up", router["starts"], 1,
                      "starts")
        else:
            yield Row(f"twentieth: {what}, not up in {START_BOUND // 60} min of "
                      f"{router.get('starts', 0)} starts", math.inf, 1, "starts")


def measured():
    """Every router's figures, measured side by side; each says why where it cannot be."""
    engine = os.environ.get("NIMBO_PINNED_ENGINE") or pinned_engine()
    paced = unavailable()
    reasons = {name: "no pinned engine: script/engine builds it" if not engine else
               share and paced for name, (share, _) in ROUTERS.items()}
    with ThreadPoolExecutor(len(ROUTERS)) as pool:
        futures = {name: pool.submit(measure_router, number, name, engine)
                   for number, name in enumerate(ROUTERS) if not reasons[name]}
        return {name: futures[name].result() if name in futures else {"error": reasons[name]}
                for name in ROUTERS}


def rows():
    figures = measured()
    print(json.dumps(figures), file=sys.stderr)  # The seconds behind the ratios.
    for part in (start_rows, refresh_rows, engine_rows, twentieth_rows):
        yield from part(figures)


if __name__ == "__main__":
    run_router(sys.argv[1], sys.argv[2])
