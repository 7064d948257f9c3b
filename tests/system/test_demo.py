"""script/demo, which fails by itself when a step does not go as it tells."""

import os
import subprocess

from lab import EXECUTABLE, REPOSITORY


def demo(*options, typed=""):
    run = subprocess.run([REPOSITORY / "script/demo", *options], input=typed, text=True,
                         env=os.environ | {"NIMBO_EXECUTABLE": str(EXECUTABLE)},
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    assert run.returncode == 0 and run.stdout.endswith("are as they were.\n"), run.stdout
    return run.stdout


def test_the_tour_takes_the_pinned_engine_unless_told_otherwise():
    pinned = subprocess.run([REPOSITORY / "script/engine"], stdout=subprocess.PIPE, text=True,
                            check=True).stdout.strip()
    assert f"the engine, mihomo at {pinned}," in demo()
    assert "speaks no proxy protocol" in demo("--stand-in")


def test_the_shell_opens_on_the_running_proxy(pytestconfig):
    engine = pytestconfig.getoption("engine")
    chosen = ["--engine", engine] if engine else ["--stand-in"]
    typed = "nimbo-openwrt mode direct; ip netns exec client curl -s http://www.example.com/\n"
    assert "You came through DIRECT." in demo("--shell", *chosen, typed=typed)
