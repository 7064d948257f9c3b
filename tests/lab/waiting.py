"""Waiting for a condition instead of for a time."""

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
