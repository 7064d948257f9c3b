"""A user's whole journey with planted secrets, which must stay out of all that others can see."""

import contextlib
import re
import stat

import pytest

from lab import Response, decrypt, wait_until
from lab.panels import Middleware
from lab.stores import decrypt_log
from repertoire import COMMANDS, SECRET_HEAD, SECRET_TAIL, Router, secret, strace

TRACES = "/run/lab/arguments"
TRACER = strace(TRACES, "-DA", "--seccomp-bpf", "-e", "execve", "-s", "65536")
ONLINE = re.compile("login|user-info|refresh|update-check|(user-sub|remote-rule) (add|refresh|pre)")


class WatchedRouter(Router):
    """Keeps what every command lets out, before a later one can rotate or clear it."""

    def __init__(self, lab, kind, middleware):
        super().__init__(lab, kind, middleware)
        self.receiver = lab.web_host("reports.example.com", "{}")
        lab.env |= {"NIMBO_TELEMETRY_DSN": "http://key@reports.example.com/1",
                    "NIMBO_TELEMETRY_SELF_TEST": 1, "NIMBO_LOG": "trace"}
        self.log, self.events, self.public_files = set(), set(), set()

    def run(self, command):
        envelope = super().run(command, under=TRACER)
        self.look_around()
        return envelope

    def try_in_vain(self):
        answers = [self.run(command) for command in COMMANDS if ONLINE.match(command.line)]
        assert not all(answer["ok"] for answer in answers)
        for address in "another_subscription", "another_source":
            self.facts[address] += "&again"  # One that cannot be fetched is added all the same.

    def start_traced(self, lab):
        # As one word, or the tracer would pass for a daemon.
        daemon = lab.start(*TRACER, "sh", "-c", f"exec {lab.executable} -vv start")
        wait_until(lambda: lab.path("query.sock").exists() or not daemon.running, "the daemon")
        assert daemon.running, str(daemon)
        return daemon

    def look_around(self):
        for file in [*self.lab.path("").rglob("*"), *self.lab.path("/tmp").glob("openwrt*"),
                     *self.lab.path("/tmp").glob("nimbo-remote-cache/*")]:
            with contextlib.suppress(FileNotFoundError):
                mode = file.stat().st_mode
                if file.parent.name == "logs":
                    self.log.update(file.read_text().split("\n")[:-1])
                elif file.name == "events.log":
                    self.events.update(file.read_text(errors="replace").splitlines())
                elif stat.S_ISREG(mode) and mode & 0o044 and not is_binary(file):
                    self.public_files.add(f"{file.name}: {readable(file.read_text())}")


def is_binary(file):
    # The engine keeps its choices in cache.db, in a format of its own.
    return (file.suffix in {".mrs", ".dat", ".metadb", ".mmdb"}
            or file.name in {"nimbo-openwrt", "cache.db"})


def readable(text):
    """Whoever can read a file can read the key in the executable too."""
    try:
        return decrypt(text)
    except ValueError:
        return text


def echo(request):
    """The answer of a server that quotes what it was sent."""
    return Response({"message": f"cannot serve https://{request.host.name}{request.target}"}, 500)


@pytest.mark.scripted_engine(reason="its router needs a node whose delay test fails on cue")
@pytest.mark.parametrize("kind, middleware", [
    ("xboard", None), ("v2board", Middleware(key=secret("middleware"))), ("sspanel", None),
    ("ppanel", None)], ids=["xboard", "middleware", "sspanel", "ppanel"])
def test_no_secret_gets_out(lab, kind, middleware):
    router = WatchedRouter(lab, kind, middleware)
    router.move_in(router.start_traced)

    # A bad day first, for errors are what gets logged and reported.
    hosts = router.panel.host, router.mirror, router.lists
    for host in hosts:
        host.refuse()
    router.try_in_vain()
    answers = [host.answer for host in hosts]
    for host in hosts:
        host.accept()
        host.answer = echo
    router.try_in_vain()
    for host, answer in zip(hosts, answers):
        host.answer = answer

    exported = decrypt(router.ok("log-export")["content"])
    for command in COMMANDS:
        router.install_copy(command)
        envelope = router.run(command)
        assert envelope["ok"], f"{command}: {envelope}"

    # Each place with something that is known to be there, so that none is searched in vain.
    places = {
        "run log": ("\n".join(map(decrypt_log, router.log)), "DEBUG"),
        "exported log": (exported, "cmd=refresh"),
        "events": ("\n".join(router.events), "evt_proxy_started"),
        "reports": ("\n".join(each.body.decode() for each in router.receiver.requests), "event_id"),
        "arguments": (lab.read(TRACES), "/usr/bin/mihomo"),
        "daemon's output": (router.daemon.stdout + router.daemon.stderr, ""),
        "files that others can read": ("\n".join(router.public_files), ".lock"),
    }
    controller = lab.read(".controller_secret")
    planted = "|".join(map(re.escape, {SECRET_HEAD, SECRET_TAIL, controller, *router.panel.secrets}))
    for place, (text, landmark) in places.items():
        assert landmark in text, place
        leaks = [line for line in text.splitlines() if re.search(planted, line)]
        assert not leaks, f"in the {place}:\n" + "\n".join(leaks[:20])
