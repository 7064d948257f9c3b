"""The tour that script/demo gives: the real executable, from the login to the stop."""

import argparse
import json
import shlex
import subprocess
import sys
from pathlib import Path

from . import REPOSITORY, Lab, Response, start_daemon
from .proxy import DIRECTLY, route_of_newest_connection

INTRODUCTION = """\
This runs nimbo-openwrt on a disposable router, between a LAN client and a make-believe internet.
Nothing here reaches this machine's network, /etc, /usr or /tmp.

  Real:      {real}
  Stand-ins: {stand_ins}"""

REAL = "nimbo-openwrt, the packets, nftables, routing, dnsmasq, TLS, DNS over HTTPS"
REAL_ENGINE = """,
             the engine, mihomo at {engine},
             and a server behind each node"""
STAND_INS = "the provider's panel, the web, uci, ubus, fw4, the init scripts"
STAND_IN_ENGINE = """, the nodes,
             and the engine, which chooses a node as mihomo would but speaks no proxy protocol"""

SHELL_HINTS = """\
The proxy is running, and the tour goes on when you leave this shell. Try:
  nimbo-openwrt --help
  nimbo-openwrt mode direct
  ip netns exec client curl http://www.example.com/
  nft list table inet openwrt"""


class Tour:
    def __init__(self, lab):
        self.lab = lab
        self.panel = lab.panel("xboard")
        lab.serve_nodes(self.panel.nodes)
        settings = {"panelType": self.panel.kind, "apiSettings": {"urls": [{"url": self.panel.url}]}}
        lab.env["NIMBO_CONFIG_URLS"] = lab.web_host("config.example.com").serve("/app.json", settings)
        lab.web_host("www.gstatic.com", Response(status=204))  # Where a node's health is probed.
        self.page = lab.web_host("www.example.com",
                                 lambda _: greeting(route_of_newest_connection(lab)))

    def run(self, shell):
        lab, account = self.lab, self.panel.account
        first, second = (node.name for node in self.panel.nodes[:2])
        before = lab.network_state()

        heading("Sign in, and see what the provider offers")
        self.nimbo("login", "-e", account.email, "--password-stdin", stdin=account.password + "\n")
        self.nimbo("nodes", excerpt=node_table)
        self.nimbo("select", first)

        heading("Start the proxy")
        self.fetch(expected=DIRECTLY)
        prompt("router", "nimbo-openwrt start &")
        daemon = start_daemon(lab)
        self.nimbo("log-tail", excerpt=event_lines)
        self.fetch(expected=first)

        heading("Switch to another node")
        self.nimbo("select", second)
        self.fetch(expected=second)
        self.nimbo("status")

        if shell:
            heading("Your turn")
            print(SHELL_HINTS, flush=True)
            lab.shell()

        heading("Stop")
        self.nimbo("stop")
        daemon.wait()
        self.fetch(expected=DIRECTLY)
        if lab.network_state() != before:
            sys.exit("\nThe router is NOT as it was.")
        print("\nThe firewall, the routes and dnsmasq are as they were.")

    def nimbo(self, *arguments, stdin="", excerpt=None):
        prompt("router", shlex.join(["nimbo-openwrt", *arguments]))
        envelope = self.lab.nimbo(*arguments, stdin=stdin)
        if envelope["ok"] and excerpt:
            print(*excerpt(envelope["data"]), "(picked from the JSON answer)", sep="\n")
        else:
            print(json.dumps(envelope, ensure_ascii=False, separators=(",", ":")))
        if not envelope["ok"]:
            sys.exit("\nThe command failed.")

    def fetch(self, expected):
        url = self.page.http_url + "/"
        prompt("client", f"curl {url}")
        page = self.lab.client.run("curl", "--silent", "--show-error", url).stdout
        print(page, end="")
        if page != greeting(expected):
            sys.exit(f"\nExpected: {greeting(expected)}")


def greeting(route):
    return f"Hello! You came {route if route == DIRECTLY else f'through {route}'}.\n"


def node_table(data):
    return [f"{node['server']:16}{node['type']:8}{node['name']}" for node in data["nodes"]]


def event_lines(data):
    return [line.partition("\t")[0] for line in data["lines"]]


def heading(text):
    print(f"\n== {text}")


def prompt(host, command):
    print(f"\n{host}# {command}", flush=True)


def main():
    parser = argparse.ArgumentParser(prog="script/demo", description=__doc__)
    parser.add_argument("--shell", action="store_true", help="stay at a prompt while the proxy runs")
    engines = parser.add_mutually_exclusive_group()
    engines.add_argument("--engine", metavar="PATH", type=Path,
                         help="this mihomo in place of the one that script/engine builds")
    engines.add_argument("--stand-in", action="store_true",
                         help="the lab's stand-in engine, which needs no Go to build")
    options = parser.parse_args()
    if options.engine and not options.engine.is_file():
        parser.error(f"no such file: {options.engine}")
    engine = None if options.stand_in else options.engine or built_engine()

    print(INTRODUCTION.format(real=REAL + (REAL_ENGINE.format(engine=engine) if engine else ""),
                              stand_ins=STAND_INS + ("" if engine else STAND_IN_ENGINE)))
    with Lab(engine=engine) as lab:
        Tour(lab).run(options.shell)


def built_engine():
    """The pinned mihomo, built first if need be; None where it cannot be, which script/engine
    explains."""
    made = subprocess.run([REPOSITORY / "script/engine"], stdout=subprocess.PIPE, text=True)
    if made.returncode != 0:
        print("The tour takes the stand-in engine.", file=sys.stderr)
        return None
    return Path(made.stdout.strip())


if __name__ == "__main__":
    main()
