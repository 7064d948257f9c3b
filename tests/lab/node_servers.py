"""The servers behind a provider's nodes, on the internet.

One real engine serves all the nodes that `Lab.serve_nodes` is given: a listener for each, which
speaks the node's protocol and carries what arrives straight on (DIRECT), so the request reaches
a web host of the lab from the server's own address. It is the pinned mihomo, whatever engine the
router runs, or the router's own engine where that is real and the pinned one is not built. With
neither, each node gets a port that takes connections and speaks nothing: enough for the stand-in
engine, which dials every destination itself.
"""

import itertools
import json

from .locations import pinned_engine
from .waiting import wait_until
from .web import WebHost

SERVERS_DIR = "/run/lab/node-servers"
LISTENING = "proxy listening at:"
_numbers = itertools.count()


def server_engine(router_engine, stand_in):
    """The engine that node servers run, or None."""
    return pinned_engine() or (None if router_engine == stand_in else router_engine)


class NodeServers:
    """A real engine on `machine` with a listener for each (node, address). Ends with the lab."""

    def __init__(self, lab, machine, engine, nodes_at):
        listeners = [{"name": f"node-{number}", **node.protocol.listener(node, address)}
                     for number, (node, address) in enumerate(nodes_at)]
        directory = f"{SERVERS_DIR}/{next(_numbers)}"
        config = {
            "mode": "rule",
            "log-level": "info",
            "ipv6": True,
            "profile": {"store-selected": False},
            "listeners": listeners,
            "rules": ["MATCH,DIRECT"],
        }
        lab.write(f"{directory}/config.yaml", json.dumps(config, ensure_ascii=False, indent=1))
        # The engine itself, not the launcher: it sees the hosts file that names every web host.
        self.process = machine.start(engine, "-d", directory, "-f", f"{directory}/config.yaml")
        wait_until(lambda: self._listening(len(listeners)), "the nodes' servers to listen")

    def _listening(self, count):
        assert self.process.running, f"a node server has ended:\n{self.process}"
        return self.process.stdout.count(LISTENING) == count


def accept_only(machine, nodes_at):
    """Ports that take connections for the nodes, and speak no protocol. Returns their hosts."""
    return [WebHost(machine, node.server, address, None, node.port, node.port)
            for node, address in nodes_at]
