"""Waiting for a condition instead of for a time."""

import selectors
import time

# Seconds after which a wait is taken for a hang. Generous: a passing test never spends them.
PATIENCE = 90


def wait_until(condition, what=None, timeout=PATIENCE):
    """Polls `condition` and returns its first true value."""
    deadline = time.monotonic() + timeout
    pause = 0.002
    while not (value := condition()):
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited {timeout} s for {what or condition}")
        time.sleep(pause)
        pause = min(pause * 1.5, 0.1)
    return value


def first_readable(files, timeout=PATIENCE):
    """One of `files` (sockets, or files with a descriptor) that can be read within `timeout`
    seconds; None after it. Unlike select(), it takes descriptors of any number: a test that runs
    many programs holds many."""
    with selectors.DefaultSelector() as selector:
        for each in files:
            selector.register(each, selectors.EVENT_READ)
        ready = selector.select(timeout)
    return ready[0][0].fileobj if ready else None
