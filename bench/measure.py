"""What the benchmarks in Python share."""

import os
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = Path(os.environ.get("NIMBO_BUILD_DIR", ROOT / "build"))
DO_NOTHING = BUILD_DIR / "bench" / "do_nothing"


@dataclass
class Row:
    name: str
    value: float
    target: float | None  # the most that the value should be
    unit: str = "x"
    reason: str | None = None  # why the row could not be measured here


def seconds_of(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def time_ratio(subject, yardstick, rounds=15):
    """How many times as long `subject` takes as `yardstick`. They take turns; the best runs count."""
    runs = [(seconds_of(subject), seconds_of(yardstick)) for _ in range(rounds)]
    return min(run[0] for run in runs) / min(run[1] for run in runs)
