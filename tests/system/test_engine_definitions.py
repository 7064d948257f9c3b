"""Every kind of proxy that the engine documents, for the types that a subscription may bring, goes
in through `user-sub add` and out of the generator with each key that changes how it connects, and
the engine takes the document."""

import importlib.util
import json
from pathlib import Path

import yaml

from lab import driver, drop
from operator_site import publish_settings, stored_nodes

ROOT = Path(__file__).resolve().parents[2]
PREFIX = "mine-"
FIXTURE = Path(__file__).parent / "fixtures" / "engine_proxies.yaml"
WORK_DIR = "/etc/engine-definitions"

# Keys, or paths of keys, that are left out on purpose, and why.
ROUTERS_OWN = "the router's own routing decides the way out, and its firewall the marks"
NOT_YET = "not read yet"
DROPPED = {
    "name": "the generator makes every name unique",
    "interface-name": ROUTERS_OWN,
    "routing-mark": ROUTERS_OWN,
    "ip-stack": "which stack suits the engine is the router's choice, and a wrong mode refuses it",
    "certificate": "mutual TLS reads a file of the router, which a subscription must not name",
    "ech-opts": NOT_YET,
    "name-cert-verify": NOT_YET,
    "realm-opts": NOT_YET,
    "grpc-opts.grpc-user-agent": NOT_YET,
    "grpc-opts.ping-interval": NOT_YET,
    "ws-opts.v2ray-http-upgrade-fast-open": NOT_YET,
}


def is_dropped(path):
    return any(".".join(path[:length]) in DROPPED for length in range(1, len(path) + 1))


def flattened(value, path=()):
    """Each leaf of a mapping with its path; a list is one leaf."""
    if not isinstance(value, dict):
        yield path, value
        return
    for key, inner in value.items():
        yield from flattened(inner, (*path, key))


def leaf(mapping, path):
    for key in path:
        if not isinstance(mapping, dict) or key not in mapping:
            return KeyError
        mapping = mapping[key]
    return mapping


def as_engine_reads(definition):
    """The definition in the form that the generator writes, where two forms mean the same."""
    definition = dict(definition)
    # A single peer of a WireGuard proxy, and its keys beside the interface's.
    if peers := definition.pop("peers", None):
        [peer] = peers
        definition |= peer
    # A hop under the name that the node list gives it.
    if hop := definition.get("dialer-proxy"):
        definition["dialer-proxy"] = PREFIX + hop
    # TCP, and no network at all.
    if definition.get("network") == "tcp":
        del definition["network"]
    # Early data in the WebSocket options, and in the path.
    if (ws := definition.get("ws-opts", {})).get("early-data-header-name"):
        del ws["early-data-header-name"]
        ws["path"] = f"{ws['path']}?ed={ws.pop('max-early-data')}"
    return definition


def rule_data(sandbox):
    spec = importlib.util.spec_from_file_location("rule_data", ROOT / "cmake/minimal_rule_data.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.main(sandbox.path(WORK_DIR))


def test_the_engines_own_definitions_keep_every_key_that_changes_behaviour(sandbox):
    definitions = yaml.safe_load(FIXTURE.read_text(encoding="utf-8"))["proxies"]
    publish_settings(sandbox, userSubscription={"enabled": True, "defaultStrategy": "replaceAll"})
    sandbox.ok("user-sub", "accept")
    url = sandbox.web_host("own.example.com", drop).serve("/clash", FIXTURE.read_text())
    added = sandbox.ok("user-sub", "add", "--url-stdin", "--name-prefix", PREFIX, stdin=url + "\n")
    assert added["node_count"] == len(definitions)

    request = {"nodes": stored_nodes(sandbox), "engine_work_dir": WORK_DIR}
    [text] = json.loads(sandbox.run(driver("generator_driver"), stdin=json.dumps([request])).stdout)
    rule_data(sandbox)
    sandbox.write(f"{WORK_DIR}/config.yaml", text)
    run = sandbox.run("mihomo", "-t", "-d", WORK_DIR, "-f", f"{WORK_DIR}/config.yaml", check=False)
    assert run.returncode == 0, run.stdout[-500:]

    proxies = {each["name"].removeprefix(PREFIX): each for each in yaml.safe_load(text)["proxies"]}
    lost = {}
    for definition in definitions:
        proxy = proxies[definition["name"]]
        for path, value in flattened(as_engine_reads(definition)):
            if not is_dropped(path) and leaf(proxy, path) != value:
                lost.setdefault(definition["name"], []).append(".".join(path))
    assert not lost, json.dumps(lost)
