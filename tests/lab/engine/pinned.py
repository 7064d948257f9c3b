"""The pinned engine's verdict on a configuration, where the lab has that engine: the stand-in's
`-t` is that engine's, and a start and a reload refuse what it refuses, in its words."""

import contextlib
import ctypes
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time


class Refused(Exception):
    """A configuration not taken, by the pinned engine or on the script's order; the text is the
    reason."""


class Panic(Exception):
    """The pinned engine crashed on a configuration; the text is its panic's message."""


REASON = re.compile(r'level=error msg=(".*")')
PANIC = re.compile(r"^panic: (.*)$", re.MULTILINE)
READY_S = 120  # For the judging engine's controller, at the slowest router's pace.
TICK_S = 0.02
PR_SET_PDEATHSIG = 1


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


class JudgingEngine:
    """The pinned engine as a judging engine, for documents of nodes alone: one that it takes opens
    nothing. Each costs the engine its reading, where a `-t` costs a start of it, so that the
    stand-in judges many nodes at the pinned engine's pace. It ends with the stand-in; make it on
    the stand-in's main thread, whose end the kernel tells it of."""

    def __init__(self, pinned):
        self._folder = tempfile.mkdtemp(prefix="pinned-judge-")
        self._socket = os.path.join(self._folder, "judge.sock")
        self._process = subprocess.Popen(
            [pinned, "-d", self._folder, "-ext-ctl-unix", self._socket, "-f", "-"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_end_with_parent)
        with contextlib.suppress(BrokenPipeError):  # One that has ended answers nothing below.
            self._process.stdin.write(b"{}\n")
            self._process.stdin.close()
        self._ready = threading.Lock()
        self._answers = None

    def judge(self, text):
        """True where the engine takes `text`, a document of nodes alone, or raises `Refused` with
        its reason; None where it gives neither (not such a document, a panic, an engine that has
        ended), for `judge` to decide."""
        if not _nodes_alone(text) or not self._answering():
            return None
        try:
            status, answer = self._ask("PUT", "/configs?force=true", json.dumps({"payload": text}))
        except (OSError, http.client.HTTPException):
            return None
        if status == 204:
            return True
        message = _message(answer)
        if status == 400 and message and message != "Body invalid":
            raise Refused(message)
        return None

    def _answering(self):
        with self._ready:
            if self._answers is None:
                self._answers = self._wait_until_ready()
            return self._answers

    def _wait_until_ready(self):
        end = time.monotonic() + READY_S
        while time.monotonic() < end and self._process.poll() is None:
            with contextlib.suppress(OSError, http.client.HTTPException):
                if self._ask("GET", "/version")[0] == 200:
                    return True
            time.sleep(TICK_S)
        return False

    def _ask(self, method, target, body=None):
        connection = _UnixConnection(self._socket)
        try:
            connection.request(method, target, body, {"Content-Type": "application/json"})
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=READY_S)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def _nodes_alone(text):
    try:
        document = json.loads(text)
    except ValueError:
        return False
    return isinstance(document, dict) and document.keys() == {"proxies"}


def _message(answer):
    with contextlib.suppress(ValueError):
        body = json.loads(answer)
        if isinstance(body, dict) and isinstance(body.get("message"), str):
            return body["message"]
    return None


def _end_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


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
