"""Where the programs under test are."""

import os
from pathlib import Path

LAB_DIR = Path(__file__).resolve().parent
REPOSITORY = LAB_DIR.parent.parent
BUILD_DIR = Path(os.environ.get("NIMBO_BUILD_DIR", REPOSITORY / "build")).resolve()
EXECUTABLE = Path(os.environ.get("NIMBO_EXECUTABLE", BUILD_DIR / "nimbo-openwrt")).resolve()
EMULATOR = os.environ.get("NIMBO_EMULATOR")  # set when EXECUTABLE is for another processor
RULE_DATA = REPOSITORY.parent / "shared/rule-data"  # published files; not always there
STAND_IN_ENGINE = LAB_DIR / "engine" / "mihomo"


def driver(name):
    """The program built from tests/drivers/<name>.cc."""
    return str(BUILD_DIR / "tests" / name)
