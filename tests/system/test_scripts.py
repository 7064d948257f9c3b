"""The scripts that are the developer's workflow say how to use them, and do nothing else then."""

import os
import signal
import subprocess

import pytest
from lab import REPOSITORY

SCRIPTS = sorted(path.name for path in (REPOSITORY / "script").iterdir())


@pytest.mark.parametrize("name", SCRIPTS)
def test_each_script_answers_help_with_its_usage(name):
    # In a session of its own, so that a script that sets out to work instead is ended with all
    # that it started.
    script = subprocess.Popen([REPOSITORY / "script" / name, "--help"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              start_new_session=True)
    try:
        usage, _ = script.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        usage, _ = script.communicate()
    assert script.returncode == 0 and usage.startswith(f"script/{name} "), usage
