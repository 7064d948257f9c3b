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
