"""The stand-in's command line and life cycle, with the faults that a script can ask of them."""

import gc
import os
import signal
import sys
import time

from .output import log, write
from .script import JUDGES_NAME, Journal, Script, control_directory

STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}
TICK_S = 0.05
LAB_FAULT = 3  # An exit status that the real engine never gives.


def main():
    arguments = sys.argv[1:]
    work_dir = _option(arguments, "-d")
    directory = control_directory(work_dir, sys.argv[0])
    script = Script(directory)
    if "-v" in arguments:
        version = script.get("version", "v1.19.2")
        print(f"Mihomo Meta {version} linux amd64 with go1.23.6 Tue Feb 11 04:00:00 UTC 2025")
    elif "-t" in arguments:
        _test(arguments, work_dir, script)
    elif "-ext-ctl-unix" in arguments:
        _judge(arguments, work_dir, script, Journal(directory, JUDGES_NAME))
    else:
        _run(arguments, work_dir, script, Journal(directory))


def _option(arguments, name):
    return arguments[arguments.index(name) + 1] if name in arguments else None


def _read_config(arguments):
    path = _option(arguments, "-f")
    with open(sys.stdin.fileno() if path == "-" else path, "rb") as file:
        return file.read().decode(errors="replace")


def _test(arguments, work_dir, script):
    """The pinned engine's `-t`, word for word, where the lab has one: a verdict is its to give.
    Else takes what it can read, in the engine's words, which name the file it read."""
    _obey(script, "test")
    text = None
    if holding := script.get("hang_holding"):
        text = _read_config(arguments)
        while holding in text and script.get("hang_holding") == holding:
            time.sleep(TICK_S)
    if pinned := script.get("pinned"):
        from .pinned import run_test

        _exit(run_test(pinned, arguments, work_dir, text))

    from .config import read_config
    from .document import Unreadable

    path = _option(arguments, "-f")
    log("info", "Start initial configuration in progress")
    try:
        read_config(_read_config(arguments) if text is None else text)
    except Unreadable as fault:
        _unreadable(fault)
    named = "config.yaml" if path == "-" else os.path.abspath(path)
    write(f"configuration file {named} test is successful\n")


def _judge(arguments, work_dir, script, journal):
    """A judging engine (`judging.py`), which a stop signal ends at once. It is none of the starts
    that the script's `starts` numbers."""
    _hide_interpreter()
    script.start_number = None
    journal.record("start", argv=sys.argv)
    _read_config(arguments)  # The real engine reads it to the end before its controller answers.
    from .judging import Judge
    from .sockets import listen_unix

    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    judge = Judge(work_dir, script, journal, obey=_obey, crash=_panic)
    listen_unix(_option(arguments, "-ext-ctl-unix"), judge.serve)
    signal.sigwait(STOP_SIGNALS)
    _exit(0)


def _run(arguments, work_dir, script, journal):
    _hide_interpreter()
    gc.disable()  # Collecting while a large document is built would double the start time.
    script.start_number = len(journal.events("start"))
    if script.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    journal.record(
        "start",
        argv=sys.argv,
        gid=os.getgid(),
        session=os.getsid(0),
        env={k: v for k, v in os.environ.items() if k.startswith(("NIMBO_", "GOMEM"))},
    )
    _flood(script.get("flood", 0))
    _obey(script, "before_read")
    text = _read_config(arguments)
    for line in script.get("print", []):
        write(line + "\n")
    time.sleep(script.get("start_delay_ms", 0) / 1000)
    _obey(script, "before_listen")

    # Only now, so that -v and early faults are quick.
    from .document import Unreadable
    from .engine import Engine
    from .pinned import Panic, Refused

    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    engine = Engine(work_dir, script, journal)
    log("info", "Start initial configuration in progress")
    try:
        engine.load(text)
    except Refused as reason:
        _refuse(reason)
    except Panic as message:
        _panic(message)
    except Unreadable as fault:
        _unreadable(fault)
    journal.record("ready", monotonic=time.monotonic())
    log("info", "Initial configuration complete")
    gc.freeze()
    gc.enable()
    _serve(script, journal)
    engine.stop()
    log("warning", "Mihomo shutting down")
    _exit(0)


def _serve(script, journal):
    """Returns when the engine is told to stop."""
    ready_at = time.monotonic()
    while True:
        if received := signal.sigtimedwait(STOP_SIGNALS, TICK_S):
            journal.record("signal", number=received.si_signo)
            if not script.get("ignore_sigterm"):
                return
        if time.monotonic() - ready_at >= script.get("exit_after_ms", 0) / 1000:
            _obey(script, "running")
        _flood(script.get("flood_running", 0))


def _obey(script, stage):
    """Hangs, for as long as the script says so, or exits, if it asks for that at this stage."""
    while script.get("hang") == stage:
        time.sleep(TICK_S)
    if script.get("exit") == stage:
        for line in script.get("last_words", []):
            write(line + "\n", sys.stderr)
        _exit(script.get("exit_code", 1))


def _flood(lines):
    for number in range(lines):
        log("info", f"flood {number} " + "x" * 100)


def _refuse(reason):
    log("fatal", f"Parse config error: {reason}")
    _exit(1)


def _unreadable(fault):
    write(f"stand-in: {fault}\n", sys.stderr)
    _exit(LAB_FAULT)


def _panic(message):
    write(f"panic: {message}\n\ngoroutine 1 [running]:\n", sys.stderr)
    _exit(2)


def _exit(code):
    if code < 0:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        signal.raise_signal(-code)
    os._exit(code)


def _hide_interpreter():
    """Makes /proc/PID/cmdline start with the engine's path. The kernel has seen to `comm`."""
    with open("/proc/self/stat", "rb") as stat:
        start, end = map(int, stat.read().rpartition(b")")[2].split()[45:47])
    with open("/proc/self/mem", "r+b", buffering=0) as memory:
        memory.seek(start)
        memory.write(b"\0".join(map(os.fsencode, sys.argv)).ljust(end - start, b"\0"))
