"""Every command as a user gives it, and a router in use on which each has something to do.

The tests of secrets, of damaged stores and of interrupted writes all run this table. A new
command is a row; a new store is found by itself.
"""

import dataclasses
import hashlib
import json
import os
import shlex
import signal

from lab import (EXECUTABLE, Lab, Response, sanitizers, start_daemon, store_name, wait_until,
                 wardens)
from lab.geo_data import DIRECT, geo_host
from lab.panels import Node, link_document
from operator_site import publish_settings


@dataclasses.dataclass
class Command:
    line: str  # `Router.facts` fill its {places}, and those of `stdin`.
    stdin: str = ""
    # What an answer of "ok" says has been stored, each as "file" or "file:member". Empty for a
    # command that only writes what it can do without; None for one that writes no store.
    stores: list = None
    after: str = None  # The line of a command without which it would have nothing to do.

    def __str__(self):
        return self.line

    @property
    def name(self):
        return self.line.split()[0]

    @property
    def ends_proxy(self):
        return bool({self.line, self.after} & {"stop", "logout"})


CONFIG = store_name(Lab.data_dir, "config")
NOTICE = store_name(Lab.data_dir, "node_fault_notice")
SUBSCRIPTIONS = "b41f7c92ae05.d7a1"
RULES = "user_rules.json"
SOURCES = "776ccfa84da9.c3ec"
PROGRAM = "nimbo-openwrt"  # A copy, for the update to replace.

# In an order in which a user could give them. `start` is the daemon, and has tests of its own.
COMMANDS = [
    Command("login -e {email} --password-stdin", "{password}\n", [f"{CONFIG}:session_json"],
            after="logout"),
    Command("user-info"),
    Command("refresh", stores=[f"{CONFIG}:nodes_json"]),
    Command("nodes"),
    Command("status"),
    Command("stats"),
    Command("groups", stores=[]),
    Command("current-ip"),
    Command("ack-node-fault-notice --node HK --since-ms {fault_since}", stores=[NOTICE]),
    Command("node-fault-notice"),
    Command("node-health", stores=[]),
    Command("select JP", stores=[f"{CONFIG}:selected_node"]),
    Command("select US --group GLOBAL", stores=[]),  # Its "ok" is the engine's switch.
    Command("test", stores=[]),
    Command("test-single US", stores=[]),
    Command("mode global", stores=[f"{CONFIG}:mode"]),
    Command("config all"),
    Command("config node US", stores=[f"{CONFIG}:selected_node"]),
    Command("user-sub list"),
    Command("user-sub add --url-stdin", "{another_subscription}\n", [SUBSCRIPTIONS]),
    Command("user-sub refresh", stores=[SUBSCRIPTIONS]),
    Command("user-sub options --id {subscription} --dedupe no", stores=[SUBSCRIPTIONS]),
    Command("user-sub strategy --strategy replaceAll", stores=[SUBSCRIPTIONS]),
    Command("user-sub toggle --id {subscription}", stores=[SUBSCRIPTIONS]),
    Command("user-sub del --id {subscription}", stores=[SUBSCRIPTIONS]),
    Command("rules list"),
    Command("rules add --pattern new.example.org", stores=[RULES]),
    Command("rules del --pattern old.example.org", stores=[RULES]),
    Command("rules reset", stores=[RULES]),
    Command("remote-rule list"),
    Command("remote-rule preview --url-stdin", "{another_source}\n"),
    Command("remote-rule add --url-stdin", "{another_source}\n", [SOURCES]),
    Command("remote-rule refresh", stores=[SOURCES]),
    Command("remote-rule rename --id {source} --name Mine", stores=[SOURCES]),
    Command("remote-rule entry_strategy --id {source} --strategy replaceAll", stores=[SOURCES]),
    Command("remote-rule strategy --strategy replaceAll", stores=[SOURCES]),
    Command("remote-rule del --id {source}", stores=[SOURCES]),
    Command("rules-update", stores=["mihomo/geoip.metadb", "mihomo/geosite-cn.mrs"]),
    Command("asn-download --blocking", stores=["mihomo/ASN.mmdb"]),
    Command("asn-status"),
    Command("update-check", stores=[]),
    Command("update-progress"),
    Command("firewall-reapply"),
    Command("log-tail"),
    Command("log-export"),
    Command("log-clear", stores=[]),
    Command("stop", stores=[]),
    Command("logout", stores=[f"{CONFIG}:session_json", f"{CONFIG}:nodes_json"]),
    Command("update-apply --url {package} --version 9.0", stores=[PROGRAM], after="stop"),
]
WRITERS = [command for command in COMMANDS if command.stores is not None]

SECRET_HEAD, SECRET_TAIL = "q_Z", "Z_q"


def secret(name):
    """A text of which even the first or the last few characters can be recognised."""
    return f"{SECRET_HEAD}{name}{SECRET_TAIL}"


def node(name):
    return Node(name, f"{name.lower()}.example.net", password=secret(f"node{name}"))


def shares(commands, count):
    """`commands` dealt out for tests to run side by side. Those that end the proxy come last."""
    ordered = sorted(commands, key=lambda command: command.ends_proxy)
    return [ordered[start::count] for start in range(count)]


def strace(output, *options):
    """The words that run a program traced. The leak checker cannot work under a tracer."""
    asan_options = f"ASAN_OPTIONS={sanitizers.options()['ASAN_OPTIONS']}:detect_leaks=0"
    return ["strace", "-E", asan_options, "-o", output, "-f", "-qq", *options]


class Router:
    """A lab with a provider, an operator and all other hosts that the commands turn to."""

    def __init__(self, lab, kind="xboard", middleware=None):
        self.lab = lab
        lab.run("mount", "--mkdir", "-t", "tmpfs", "flash", lab.data_dir)
        self.panel = panel = lab.panel(kind, middleware=middleware)
        panel.account.password, panel.account.token = secret("password"), secret("token")
        panel.nodes = [node("HK"), node("JP"), node("US")]
        self.lists = lab.web_host("lists.example.com", self._list)
        self.edition = 1  # Of the lists.
        self.facts = {
            "email": panel.account.email,
            "password": panel.account.password,
            "another_subscription": f"{self.lists.url}/Other?token={secret('other')}",
            "another_source": f"{self.lists.url}/rules/{secret('more')}",
            "package": self._publish_package(),
        }
        self.operator = self._publish_settings()
        lab.web_host("www.gstatic.com", Response(status=204))
        lab.web_host("ip-api.com", {"query": "203.0.113.7"})
        geo_host(lab, DIRECT)
        lab.engine.script(delays={"HK": "fail"})

    def start(self, command, under=()):
        """The command's `Process`. `under` is a program that runs it, with its options."""
        program = f"{Lab.data_dir}/{PROGRAM}" if command.stores == [PROGRAM] else Lab.executable
        return self.lab.start(*under, program, "-vv",
                              *shlex.split(command.line.format(**self.facts)),
                              stdin=command.stdin.format(**self.facts))

    def run(self, command, under=()):
        """The command's envelope, which must be well-formed and all that it prints."""
        call = self.start(command, under)
        assert (call.wait(), call.stdout.count("\n"), call.stderr) == (0, 1, ""), str(call)
        envelope = json.loads(call.stdout)
        assert ("data" if envelope["ok"] else "error") in envelope, str(call)
        return envelope

    def ok(self, line, stdin=""):
        envelope = self.run(Command(line, stdin))
        assert envelope["ok"], f"{line}: {envelope}"
        return envelope["data"]

    def move_in(self, start=start_daemon):
        """Uses the router until every store exists, and leaves its `daemon` running.

        Then the world moves on: the dead node recovers, and whatever is fetched again has changed.
        """
        self.ok(COMMANDS[0].line, COMMANDS[0].stdin)
        self.ok("user-sub accept")
        self.facts["subscription"] = self.ok(
            "user-sub add --url-stdin", f"{self.lists.url}/Own/{secret('own')}\n")["id"]
        self.ok("rules add --pattern old.example.org")
        self.facts["source"] = self.ok(
            "remote-rule add --url-stdin", f"{self.lists.url}/rules?key={secret('rules')}\n")["id"]
        self.ok("select HK")
        self.daemon = start(self.lab)
        self.ok("select JP --group GLOBAL")
        self.facts["fault_since"] = wait_until(
            lambda: self.ok("node-health")["fault"], "the fault notice")["sinceMs"]

        self.lab.engine.script(delays=None)
        self.edition += 1
        self.panel.nodes.append(node("SG"))
        return self

    def install_copy(self, command):
        if command.stores == [PROGRAM]:
            self.lab.write(PROGRAM, EXECUTABLE.read_bytes(), mode=0o755)

    def each_afresh(self, commands):
        """Yields each command with the files that it starts from. No one else writes meanwhile."""
        wait_until(self._freeze_daemon, "the daemon to be idle")
        moved_in = self.files()
        for command in commands:
            if command.ends_proxy:
                self.daemon.stop(signal.SIGKILL)
                # Its warden gives the network back, and writes the stores as it does.
                wait_until(lambda: not wardens(self.lab), "the warden to give the network back")
            self.restore(moved_in)
            self.install_copy(command)
            if command.after:
                self.ok(command.after)
            yield command, self.files()

    def files(self):
        """The data directory, as {relative path: content}."""
        root = self.lab.path("")
        return {str(file.relative_to(root)): file.read_bytes()
                for file in root.rglob("*") if file.is_file()}

    def restore(self, files):
        present = self.files()
        for name in present.keys() - files.keys():
            self.lab.path(name).unlink()
        for name, content in files.items():
            if present.get(name) != content:
                self.lab.write(name, content, mode=0o755 if name == PROGRAM else 0o600)

    def _freeze_daemon(self):
        """Stops it at a moment when it holds no lock but the router's network, which it holds all
        along."""
        self.daemon.send_signal(signal.SIGSTOP)
        tasks = self.daemon.proc / "task"
        wait_until(lambda: all(") T " in stat.read_text() for stat in tasks.glob("*/stat")))
        network = self.lab.store("network.lock")
        held = [os.readlink(self.daemon.proc / "fd" / info.name)
                for info in (self.daemon.proc / "fdinfo").iterdir() if "FLOCK" in info.read_text()]
        if any(lock != network for lock in held):
            self.daemon.send_signal(signal.SIGCONT)
            return False
        return True

    def _list(self, request):
        name = request.path.split("/")[1]
        if name == "rules":
            return "".join(f"site{number}.example.org\n" for number in range(self.edition + 3))
        return link_document([node(f"{name}{number}") for number in range(self.edition)])

    def _publish_package(self):
        """Returns the address of something that passes for the executable."""
        with EXECUTABLE.open("rb") as file:
            package = file.read(1 << 20)
        site = self.lab.web_host("downloads.example.com")
        site.serve("/package.sha256", hashlib.sha256(package).hexdigest())
        return site.serve("/package", package)

    def _publish_settings(self):
        self.mirror = self.lab.web_host("mirror.example.com", self.panel.answer)
        section = self.lists.serve("/update", {"latestVersion": "9.0"}) + f"?token={secret('part')}"
        return publish_settings(
            self.lab, self.panel, showNodeRate=True, updateInfo={"url": section},
            apiSettings={"urls": [{"url": self.panel.url}, {"url": self.mirror.url}]},
            customHeaders=[{"key": "X-Key", "value": secret("header"), "scope": "all"}],
            userSubscription={"enabled": True},
            extraSubscriptions={"enabled": True, "sources": [
                {"url": f"{self.lists.url}/Extra/{secret('extra')}"}]})
