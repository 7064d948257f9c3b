"""script/demo, which fails by itself when a step does not go as it tells."""

import os
import subprocess

from lab import EXECUTABLE, REPOSITORY
from lab.locations import STAND_IN_ENGINE


def demo(*options, typed=""):
    run = subprocess.run([REPOSITORY / "script/demo", *options], input=typed, text=True,
                         env=os.environ | {"NIMBO_EXECUTABLE": str(EXECUTABLE)},
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    assert run.returncode == 0 and run.stdout.endswith("are as they were.\n"), run.stdout
    return run.stdout


def test_the_tour_says_that_the_engine_is_a_stand_in():
    assert "speaks no proxy protocol" in demo()


def test_the_shell_opens_on_the_running_proxy(pytestconfig):
    engine = pytestconfig.getoption("engine") or STAND_IN_ENGINE
    typed = "nimbo-openwrt mode direct; ip netns exec client curl -s http://www.example.com/\n"
    assert "You came through DIRECT." in demo("--shell", "--engine", engine, typed=typed)
