"""The pinned engine's verdict on a configuration, where the lab has that engine: the stand-in's
`-t` is that engine's, and a start and a reload refuse what it refuses, in its words."""

import contextlib
import json
import os
import re
import subprocess


class Refused(Exception):
    """A configuration not taken, by the pinned engine or on the script's order; the text is the
    reason."""


class Panic(Exception):
    """The pinned engine crashed on a configuration; the text is its panic's message."""


REASON = re.compile(r'level=error msg=(".*")')
PANIC = re.compile(r"^panic: (.*)$", re.MULTILINE)


def run_test(pinned, arguments, work_dir, text=None):
    """The engine's `-t` with the stand-in's own standard streams, or `text` for its input where the
    stand-in read that already; its exit status."""
    with _cache_kept(work_dir):
        return subprocess.run([pinned, *arguments], check=False,
                              input=None if text is None else text.encode()).returncode


def judge(pinned, text, work_dir):
    """True where the engine takes `text`; raises `Refused` or `Panic` where it refuses it or
    panics on it; None without a verdict (the engine was killed, say)."""
    arguments = [pinned, "-t", "-f", "-"] + (["-d", work_dir] if work_dir else [])
    with _cache_kept(work_dir):
        run = subprocess.run(arguments, input=text.encode(), capture_output=True, check=False)
    output = run.stdout.decode(errors="replace")
    if panic := PANIC.search(run.stderr.decode(errors="replace")):
        raise Panic(panic.group(1))
    reasons = REASON.findall(output)
    if run.returncode == 1 and output.rstrip().endswith("test failed") and reasons:
        raise Refused(json.loads(reasons[-1]))
    return True if run.returncode == 0 else None


@contextlib.contextmanager
def _cache_kept(work_dir):
    """The engine makes cache.db its own kind of file as it reads a configuration; the stand-in
    keeps its own choices there, and gets them back."""
    if not work_dir:
        yield
        return
    path = os.path.join(work_dir, "cache.db")
    try:
        with open(path, "rb") as file:
            kept = file.read()
    except FileNotFoundError:
        kept = None
    try:
        yield
    finally:
        if kept is None:
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
        else:
            with open(path, "wb") as file:
                file.write(kept)
