"""The pinned engine's verdict on a configuration, where the lab has that engine: a start and a
reload of the stand-in refuse what it refuses, in its words."""

import json
import re
import subprocess

from .document import Panic, Refused

REASON = re.compile(r'level=error msg=(".*")')
PANIC = re.compile(r"^panic: (.*)$", re.MULTILINE)


def judge(pinned, text, work_dir):
    """Raises `Refused` or `Panic` where the engine refuses `text` or panics on it."""
    arguments = [pinned, "-t", "-f", "-"] + (["-d", work_dir] if work_dir else [])
    run = subprocess.run(arguments, input=text.encode(), capture_output=True, check=False)
    output = run.stdout.decode(errors="replace")
    if panic := PANIC.search(run.stderr.decode(errors="replace")):
        raise Panic(panic.group(1))
    reasons = REASON.findall(output)
    if run.returncode == 1 and output.rstrip().endswith("test failed") and reasons:
        raise Refused(json.loads(reasons[-1]))
    # Taken, or no verdict (the engine was killed, say): the stand-in's own reader judges.
