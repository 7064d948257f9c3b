"""The two files through which a test steers the stand-in and learns what it saw."""

import json
import os
import threading

SCRIPT_NAME = "stand-in.json"
JOURNAL_NAME = "stand-in.jsonl"
JUDGES_NAME = "stand-in-judges.jsonl"  # Apart, so that judging engines shift no numbering of starts.


class Script:
    """The faults and delays asked for, read again whenever the file changes. Thread-safe."""

    def __init__(self, directory):
        self._path = os.path.join(directory, SCRIPT_NAME)
        self._lock = threading.Lock()
        self._text = None
        self._values = {}
        self._turns = {}
        self.start_number = 0  # The journal's start whose object of `starts` holds; None for none.

    def get(self, key, default=None):
        with self._lock:
            self._reload()
            starts, number = self._values.get("starts", []), self.start_number
            this_start = starts[number] if number is not None and number < len(starts) else {}
            return this_start.get(key, self._values.get(key, default))

    def turn(self, key):
        """How often this was asked before, since the script last changed."""
        with self._lock:
            self._turns[key] = self._turns.get(key, -1) + 1
            return self._turns[key]

    def _reload(self):
        try:
            with open(self._path, "rb") as file:
                text = file.read()
            if text != self._text:
                self._values, self._text, self._turns = json.loads(text), text, {}
        except FileNotFoundError:
            self._values, self._text = {}, None
        except ValueError:
            pass  # Caught half-written: the last script holds.


class Journal:
    """One JSON object a line, shared by every run and every engine that uses the directory."""

    def __init__(self, directory, name=JOURNAL_NAME):
        self.path = os.path.join(directory, name)

    def record(self, event, **fields):
        line = json.dumps({"event": event, "pid": os.getpid(), **fields}) + "\n"
        try:
            with open(self.path, "ab", buffering=0) as file:
                file.write(line.encode())
        except FileNotFoundError:
            pass  # The test has ended and removed its directory.

    def events(self, event):
        try:
            with open(self.path, encoding="ascii") as file:
                lines = file.readlines()
        except FileNotFoundError:
            return []
        opening = json.dumps({"event": event})[:-1]
        return [json.loads(line) for line in lines if line.startswith(opening) and line[-1] == "\n"]


def control_directory(work_dir, executable):
    """Where the script and the journal lie: the first place with a script, else the work dir."""
    places = [work_dir, os.path.dirname(executable), os.environ.get("STAND_IN_ENGINE_DIR")]
    for place in filter(None, places):
        if os.path.exists(os.path.join(place, SCRIPT_NAME)):
            return place
    return work_dir or "."
