"""The engine's standard output."""

import json
import os
import sys
import threading
import time

_lock = threading.Lock()


def timestamp():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def log(level, message):
    write(f'time="{timestamp()}" level={level} msg={json.dumps(message, ensure_ascii=False)}\n')


def write(text, stream=sys.stdout):
    data = text.encode(errors="replace")
    with _lock:
        try:
            while data:
                data = data[os.write(stream.fileno(), data) :]
        except BrokenPipeError:
            os._exit(141)  # Go ends a program whose standard output is gone.
