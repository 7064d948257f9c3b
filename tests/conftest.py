"""The fixtures of the system tests. tests/lab/README.md describes what they give."""

import os
from pathlib import Path

import pytest

pytest.register_assert_rewrite("lab")

from lab import Lab, seed_nodes, start_daemon  # noqa: E402
from lab.locations import pinned_engine  # noqa: E402
from lab.namespaces import become_root  # noqa: E402
from lab.pace import unavailable  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--engine", metavar="PATH", help="a real mihomo to use as the engine")
    parser.addoption("--kills", type=int, default=100, metavar="N",
                     help="how often to kill the commands that write, in all")


def pytest_configure(config):
    if engine := config.getoption("engine"):
        path = Path(engine).resolve()
        if not os.access(path, os.X_OK) or path.is_dir():
            raise pytest.UsageError(f"--engine {engine}: not an executable file")
        if path.parent == Path("/tmp"):
            raise pytest.UsageError(f"--engine {engine}: the lab hides /tmp but for directories "
                                    "below it; put the engine in a directory of its own")
    become_root()


def pytest_collection_modifyitems(items):
    # Tests that take tens of seconds go first, the longest, at a router's pace, before the others,
    # so that none of them ends the run alone.
    items.sort(key=lambda item: 0 if item.get_closest_marker("router_pace") else
               1 if item.get_closest_marker("long") else 2)


def pytest_xdist_make_scheduler(config, log):
    from xdist.scheduler import LoadScheduling

    class OneAtATime(LoadScheduling):
        """Gives a worker its next test only as it starts the one before: xdist's own batches hold
        a dozen tests in one worker's queue, long ones among them, while the others stand idle. A
        worker needs the test after the one that it runs, for the fixtures that they share."""

        def check_schedule(self, node, duration=0, most=2):
            if node.shutting_down:
                return
            if not self.pending:
                node.shutdown()
            elif (queued := len(self.node2pending[node])) < most:
                self._send_tests(node, most - queued)

        def schedule(self):
            assert self.collection_is_completed
            if self.collection is None:
                if not self._check_nodes_have_same_collection():
                    self.log("**Different tests collected, aborting run**")
                    return
                self.collection = list(self.node2collection.values())[0]
                self.pending[:] = range(len(self.collection))
            # A test for each worker before a second: the first are the longest.
            for most in (1, 2):
                for node in self.nodes:
                    self.check_schedule(node, most=most)

    return OneAtATime(config, log)


def pytest_runtest_setup(item):
    engine = item.config.getoption("engine")
    if engine and (mark := item.get_closest_marker("scripted_engine")):
        pytest.skip(f"needs the stand-in engine: {mark.kwargs.get('reason', 'no reason given')}")
    # The stand-in judges nothing: its verdicts are the pinned engine's.
    if not engine and item.get_closest_marker("engine_verdict") and not pinned_engine():
        pytest.skip("needs the pinned engine's verdict; script/engine builds it")


@pytest.fixture(scope="session")
def lab_options(pytestconfig, tmp_path_factory):
    return {"engine": pytestconfig.getoption("engine"), "visible": [tmp_path_factory.getbasetemp()]}


@pytest.fixture
def pace(request):
    """The share of one core that a test marked `router_pace` gives the router; None for others."""
    mark = request.node.get_closest_marker("router_pace")
    if not mark:
        return None
    if reason := unavailable():
        pytest.skip(f"needs a router's pace, which this machine cannot set: {reason}")
    return mark.args[0]


@pytest.fixture
def sandbox(lab_options, pace):
    """A router on its own."""
    with Lab(wired=False, pace=pace, **lab_options) as made:
        yield made


@pytest.fixture
def lab(lab_options, pace):
    """A router with its firewall and dnsmasq, between a LAN client and the internet."""
    with Lab(pace=pace, **lab_options) as made:
        yield made


@pytest.fixture
def daemon(lab):
    """The running daemon of `lab`, which has a panel's three nodes but no login."""
    seed_nodes(lab)
    return start_daemon(lab)
