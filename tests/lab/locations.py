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


def pinned_engine():
    """The real mihomo at the version that mihomo/go.mod pins, where script/engine builds it; None
    before it has been built."""
    version = next(line.split()[1] for line in (LAB_DIR / "mihomo" / "go.mod").open()
                   if line.startswith("\tgithub.com/metacubex/mihomo "))
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    engine = cache / "nimbo-openwrt" / f"mihomo-{version}" / "mihomo"
    return engine if os.access(engine, os.X_OK) else None


def driver(name):
    """The program built from tests/drivers/<name>.cc."""
    return str(BUILD_DIR / "tests" / name)
