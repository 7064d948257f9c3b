"""The groups' choices, kept in the work directory so that a reload or a restart finds them."""

import contextlib
import json
import os
import threading

from .output import log

FILE_NAME = "cache.db"  # The real engine's name, though its format is its own.


class Selections:
    """Without a directory nothing is kept, as with `profile: {store-selected: false}`."""

    _lock = threading.Lock()

    def __init__(self, directory):
        self._path = directory and os.path.join(directory, FILE_NAME)
        # The real engine opens its database as it starts, following links, and creates it.
        if self._path:
            with contextlib.suppress(OSError):
                os.close(os.open(self._path, os.O_RDWR | os.O_CREAT, 0o644))

    def read(self):
        if not self._path:
            return {}
        with contextlib.suppress(OSError, ValueError):
            with open(self._path, encoding="utf-8") as file:
                stored = json.load(file)
            return stored if isinstance(stored, dict) else {}
        return {}

    def write(self, group, member):
        if not self._path:
            return
        with self._lock:
            stored = self.read()
            if member is None:
                stored.pop(group, None)
            else:
                stored[group] = member
            # Into the file that a link names, as the real engine writes its database.
            target = os.path.realpath(self._path)
            fresh = f"{target}.{os.getpid()}.tmp"
            try:
                with open(fresh, "w", encoding="utf-8") as file:
                    json.dump(stored, file, ensure_ascii=False)
                os.replace(fresh, target)
            except OSError as error:  # A full disk costs the choice its memory, nothing more.
                log("warning", f"[CacheFile] write cache to {self._path} failed: {error}")
                with contextlib.suppress(OSError):
                    os.unlink(fresh)
