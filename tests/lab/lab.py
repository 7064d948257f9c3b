"""The lab as a test sees it."""

import contextlib
import ipaddress
import json
import os
import shutil
from pathlib import Path

from . import certificates, engine_view, filesystem, network, sanitizers, stores
from .dns import PublicDns
from .engine.document import read_document
from .engine.stand_in import StandIn
from .host import SANITIZER_REPORT, Host, as_bytes
from .locations import BUILD_DIR, EXECUTABLE, REPOSITORY, STAND_IN_ENGINE
from .namespaces import Namespaces
from .pace import Pace
from .node_servers import NodeServers, accept_only, server_engine
from .panels import PANELS
from .waiting import PATIENCE
from .web import WebHost

INTERCEPTS = "/run/lab/bin"
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
SERVICE_LOG = "/run/openwrt.log"


class Lab:
    """A router in namespaces of its own; a context manager that leaves nothing behind.

    With `wired` it has a firewall, dnsmasq, a LAN `client` and a `wan` host. Without, it is alone,
    and `wan` is the router itself. `engine` is what /usr/bin/mihomo leads to. Of the machine's
    /tmp, only the project and the directories in `visible` can be seen from inside. With `pace`, a
    share of one core, the router's processes run at a router's pace (`pace.py`): `lab.pace` then
    measures them.
    """

    executable = "/usr/bin/nimbo-openwrt"
    data_dir = "/etc/openwrt"

    def __init__(self, wired=True, engine=None, visible=(), pace=None):
        self.env = {
            "PATH": f"{INTERCEPTS}:{SYSTEM_PATH}",
            "HOME": "/tmp",
            "TMPDIR": "/tmp",
            "LANG": "C.UTF-8",
            **sanitizers.options(),
        }
        self.dns = PublicDns(self)
        self._web_hosts = {}
        self._addresses = {}  # Of the internet's hosts, by name.
        with contextlib.ExitStack() as self._cleanup:
            # Removed last, once every process inside has ended.
            self.pace = Pace(pace) if pace else None
            if self.pace:
                self._cleanup.callback(self.pace.close)
            self._namespaces = Namespaces()
            self._cleanup.callback(self._namespaces.close)
            # Once every program that a host started has ended, before the files go.
            self._hosts, self._sanitizer_reports = [], []
            self._cleanup.callback(self._collect_sanitizer_reports)
            self.router = self.wan = self._add_host(self._namespaces.network)
            self.router.confine(self.pace)
            engine = Path(engine or STAND_IN_ENGINE).resolve()
            self._node_engine = server_engine(engine, STAND_IN_ENGINE.resolve())
            if self._node_engine:
                visible = [*visible, self._node_engine.parent]
            self._install(engine, visible, wired)
            self.engine = StandIn(self)
            if wired:
                self._wire()
            else:
                network.isolate(self.router)
            self._cleanup = self._cleanup.pop_all()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        """Ends everything in the lab, then raises what a web host's handler has raised, and fails
        when a program has written a sanitizer's report, even one that the test did not look at."""
        self._cleanup.close()
        for host in self._web_hosts.values():
            if host.errors:
                raise host.errors[0]
        assert not self._sanitizer_reports, "\n\n".join(self._sanitizer_reports)

    # Programs on the router

    def run(self, *argv, **options):
        return self.router.run(*argv, **options)

    def start(self, *argv, **options):
        return self.router.start(*argv, **options)

    def nimbo(self, *arguments, stdin="", env=None, timeout=PATIENCE):
        """Runs one command of the executable and returns its envelope, which is all it may print."""
        call = self.run(self.executable, *arguments, stdin=stdin, env=env, timeout=timeout)
        assert call.stdout.endswith("\n") and call.stdout.count("\n") == 1, str(call)
        return json.loads(call.stdout)

    def nimbo_peak(self, *arguments, env=None):
        """Like `nimbo`, with the most memory that the command held, in MiB, as a second value."""
        call = self.run("/usr/bin/time", "-f", "%M", self.executable, *arguments, env=env,
                        timeout=PATIENCE)
        return json.loads(call.stdout), int(call.stderr.splitlines()[-1]) / 1024

    def ok(self, *arguments, **options):
        """Like `nimbo` for a command that must succeed; returns the envelope's data."""
        envelope = self.nimbo(*arguments, **options)
        assert envelope["ok"], f"{arguments}: {envelope}"
        return envelope["data"]

    def shell(self, *argv):
        """Runs a program, by default a shell, on the router with this terminal; returns its status."""
        env = {"TERM": os.environ.get("TERM"), "PS1": r"router:\w# "}
        child = self.router.popen(argv or ["bash", "--norc"], env=env, cwd=REPOSITORY)
        while True:
            with contextlib.suppress(KeyboardInterrupt):  # It is meant for the child.
                return child.wait()

    def processes(self):
        """Every live process in the lab, as {pid: its command line's words}."""
        found = {}
        for entry in self.path("/proc").glob("[0-9]*"):
            with contextlib.suppress(OSError):
                if words := (entry / "cmdline").read_bytes().rstrip(b"\0"):
                    found[int(entry.name)] = os.fsdecode(words).split("\0")
        return found

    @contextlib.contextmanager
    def intercept(self, program, arguments, action):
        """Within the block, calls of `program` whose arguments match a shell pattern run `action`.

        The real program follows unless the action exits:
        `lab.intercept("uci", "commit *", "echo 'uci: I/O error' >&2; exit 1")`.
        """
        real = self.router.call(shutil.which, program, path=SYSTEM_PATH)
        pattern = arguments.replace(" ", "\\ ")
        script = f'#!/bin/sh\ncase "$*" in {pattern}) {action} ;; esac\nexec {real} "$@"\n'
        self.write(f"{INTERCEPTS}/{program}", script, mode=0o755)
        try:
            yield
        finally:
            self.path(f"{INTERCEPTS}/{program}").unlink()

    # The router's files

    def path(self, path):
        """The `Path` by which the test reaches a file of the router; relative to the data directory."""
        return self._namespaces.root / Path(self.data_dir, path).relative_to("/")

    def read(self, path):
        return self.path(path).read_text()

    def write(self, path, content, mode=0o644):
        """Puts a text or bytes in place of whatever is there, making the directories on the way."""
        target = self.path(path)
        target.parent.mkdir(parents=True, exist_ok=True)
        fresh = target.with_name(f".{target.name}.lab")
        fresh.write_bytes(as_bytes(content))
        fresh.chmod(mode)
        fresh.replace(target)

    def engine_start_config(self):
        """The configuration that the engine, stand-in or real, read at its last start."""
        return read_document(self.read(engine_view.CONFIG_COPY))

    def engine_version(self):
        """The version that the engine prints (`Mihomo Meta v1.19.2 …`), as the router reports it:
        `v1.19.2`, with the leading `v` that a build without a version stamp leaves out."""
        printed = self.run(engine_view.LAUNCHER, "-v").stdout.split()[2]
        return f"v{printed}" if printed[:1].isdigit() else printed

    def store(self, logical_name):
        """The router's path of a store with an opaque name."""
        return f"{self.data_dir}/{stores.store_name(self.data_dir, logical_name)}"

    def read_store(self, logical_name):
        """The JSON value in an encrypted store."""
        return json.loads(stores.decrypt(self.read(self.store(logical_name))))

    def write_store(self, logical_name, value):
        self.write(self.store(logical_name), stores.encrypt(json.dumps(value)), mode=0o600)

    def settings(self):
        """The router's settings file, decrypted; empty when there is none."""
        file = self.path(self.store("config"))
        stored = json.loads(file.read_text()) if file.exists() else {}
        return stores.convert_settings(stored, stores.decrypt)

    def configure(self, **fields):
        """Changes fields of the settings file. A `*_json` field may be given as a dict or list."""
        for key, value in fields.items():
            if key.endswith("_json") and isinstance(value, (dict, list)):
                fields[key] = json.dumps(value)
        stored = stores.convert_settings(self.settings() | fields, stores.encrypt)
        self.write(self.store("config"), json.dumps(stored, indent=2), mode=0o600)

    def events(self):
        """The event log as (key, parameters) pairs."""
        file = self.path("events.log")
        lines = file.read_text().split("\n")[:-1] if file.exists() else []
        records = [json.loads(line.rpartition("\t")[2]) for line in lines]
        return [(record["k"], record["p"]) for record in records]

    # The network

    def web_host(self, name, answer=None, http_port=80, https_port=443, kind=WebHost):
        """A `WebHost` on the internet under any host name or address."""
        assert name not in self._web_hosts, f"{name} exists already"
        host = kind(self.wan, name, self._address_of(name), answer, http_port, https_port)
        self._web_hosts[name] = host
        self._cleanup.callback(host.close)
        return host

    def panel(self, kind="xboard", name="panel.example.com", middleware=None):
        """A provider's `Panel` of any kind in `PANELS`, on a web host of its own."""
        return PANELS[kind](self.web_host(name), middleware)

    @property
    def nodes_speak_protocols(self):
        """Whether `serve_nodes` puts a real engine behind the nodes, not ports that speak
        nothing."""
        return bool(self._node_engine)

    def serve_nodes(self, nodes):
        """Puts a real server of its protocol behind each `Node` (see node_servers.py), so that a
        real engine can carry traffic through it."""
        nodes_at = [(node, self._address_of(node.server)) for node in nodes]
        if self._node_engine:
            NodeServers(self, self.wan, self._node_engine, nodes_at)
        else:
            for host in accept_only(self.wan, nodes_at):
                self._cleanup.callback(host.close)

    def _address_of(self, name):
        """A host name's address on the internet, given it at first sight; or the address itself."""
        if name not in self._addresses:
            try:
                self._addresses[name] = str(ipaddress.ip_address(name))
            except ValueError:
                self._addresses[name] = f"{network.WEB_NETWORK}.{10 + len(self._addresses)}"
                self.add_name(name, self._addresses[name])
        return self._addresses[name]

    def add_name(self, name, address):
        """Enters a name in the router's hosts file and in the public DNS, but not in the hosts file
        that the engine sees (see engine_view.py)."""
        self.dns.add_name(name, address)
        with self.path("/etc/hosts").open("a", encoding="utf-8") as hosts:
            hosts.write(f"{address} {name}\n")  # In place: a running engine keeps its own.

    def network_state(self):
        """All that the product may change in the router's networking, to compare before and after."""

        def lines(path):
            return sorted(self.read(path).splitlines()) if self.path(path).exists() else []

        return {
            **network.kernel_state(self.router),
            "uci": sorted(self.run("uci", "show", "dhcp").stdout.splitlines()),
            "uci committed": lines("/etc/config/dhcp"),
            "dnsmasq": lines("/run/dnsmasq.conf"),
        }

    def _collect_sanitizer_reports(self):
        self._sanitizer_reports = [
            report for host in self._hosts for report in host.sanitizer_reports()]
        self._sanitizer_reports += sanitizers.read(self.path(sanitizers.REPORTS))
        # What the init script starts writes here.
        service_log = self.path(SERVICE_LOG)
        if service_log.exists() and SANITIZER_REPORT.search(log := service_log.read_text()):
            self._sanitizer_reports.append(f"{SERVICE_LOG}:\n{log}")

    # Setting up

    def _add_host(self, network_namespace, nameserver=None):
        host = Host([network_namespace, *self._namespaces.shared], self.env, nameserver)
        self._hosts.append(host)
        self._cleanup.callback(host.close)
        return host

    def _install(self, engine, visible, wired):
        self.router.call(
            filesystem.make_private,
            files={"/etc/ssl/certs/ca-certificates.crt": certificates.bundle()},
            links={self.executable: EXECUTABLE},
            visible=[REPOSITORY, BUILD_DIR, EXECUTABLE.parent, engine.parent, *map(Path, visible)])
        if not self.router.call(os.access, engine, os.X_OK):
            raise FileNotFoundError(f"the lab cannot show the engine {engine} to its router: "
                                    "put it in a directory of its own, not in /tmp itself")
        engine_view.install(self, engine, hide_names=wired)
        self.path(sanitizers.REPORTS).mkdir()

    def _wire(self):
        self.client = self._add_host(self.path("/run/netns/client"), nameserver=network.ROUTER)
        self.wan = self._add_host(self.path("/run/netns/wan"))
        network.connect(self.router, self.client, self.wan)
        self.dns.start()
        self.dns.serve_public_resolvers()
        self.run("/etc/init.d/dnsmasq", "start")
