"""Where the sanitizers report in the lab: a daemon's stderr may lead nowhere."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from .locations import BUILD_DIR

# As the router sees it. Each program writes a file of its own there, named for its pid. Next to
# ASan, GCC's UBSan ignores its log_path and writes to stderr all the same.
REPORTS = Path("/run/lab/sanitizers")


def options(environ=os.environ):
    """The *SAN_OPTIONS of `environ`, with reports sent to REPORTS. LSan reports through ASan."""
    chosen = {name: value for name, value in environ.items() if name.endswith("SAN_OPTIONS")}
    for runtime in "asan", "ubsan", "tsan":
        name = f"{runtime.upper()}_OPTIONS"
        chosen[name] = ":".join(filter(None, [chosen.get(name), f"log_path={REPORTS}/{runtime}"]))
    return chosen


def read(directory):
    """The reports in `directory`, which is REPORTS as the test reaches it."""
    files = sorted(directory.glob("*"))
    return [f"{file.name}:\n{file.read_text(errors='replace')}" for file in files]


def built_in():
    """The sanitizers that the build under test has, such as {"address", "undefined"}."""
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    flags = " ".join(re.findall(r"^CMAKE_CXX_FLAGS:STRING=(.*)$", cache, re.M))
    return {name for words in re.findall(r"-fsanitize=(\S+)", flags) for name in words.split(",")}


def packable(program, directory):
    """A program's bytes, which fit in a package once a sanitized build's lose their debugging
    information."""
    if program.stat().st_size > 127 << 20:
        stripped = directory / program.name
        subprocess.run(["objcopy", "--strip-debug", program, stripped], check=True)
        program = stripped
    if program.stat().st_size > 127 << 20:
        pytest.skip("AddressSanitizer makes the executable larger than a package may be")
    return program.read_bytes()
