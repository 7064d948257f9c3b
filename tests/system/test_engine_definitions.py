"""Every kind of proxy that the engine documents, for the types that a subscription may bring, goes
in through `user-sub add` and out of the generator with each key that changes how it connects, and
the engine takes the document. So does a subscription of each other format, whose definitions
become what the engine means by them, or are left out with their reason."""

import importlib.util
import json
from pathlib import Path

import pytest
import yaml

from lab import driver, drop
from lab.stores import run_log
from operator_site import publish_settings, stored_nodes

ROOT = Path(__file__).resolve().parents[2]
PREFIX = "mine-"
FIXTURE = Path(__file__).parent / "fixtures" / "engine_proxies.yaml"
FORMATS = yaml.safe_load((FIXTURE.parent / "engine_formats.yaml").read_text(encoding="utf-8"))
WORK_DIR = "/etc/engine-definitions"

# Keys, or paths of keys, that are left out on purpose, and why.
ROUTERS_OWN = "the router's own routing decides the way out, and its firewall the marks"
ROUTERS_FILE = "mutual TLS reads a file of the router, which a subscription must not name"
DROPPED = {
    "name": "the generator makes every name unique",
    "interface-name": ROUTERS_OWN,
    "routing-mark": ROUTERS_OWN,
    "ip-stack": "which stack suits the engine is the router's choice, and a wrong mode refuses it",
    "certificate": ROUTERS_FILE,
    "realm-opts.certificate": ROUTERS_FILE,
    "realm-opts.private-key": ROUTERS_FILE,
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


def engine_proxies(sandbox, subscription):
    """The proxies that the engine takes of `subscription`, by their names in it, and what the
    steps on the way logged."""
    publish_settings(sandbox, userSubscription={"enabled": True, "defaultStrategy": "replaceAll"})
    sandbox.ok("user-sub", "accept")
    url = sandbox.web_host("own.example.com", drop).serve("/sub", subscription)
    sandbox.ok("user-sub", "add", "--url-stdin", "--name-prefix", PREFIX, stdin=url + "\n")

    request = {"nodes": stored_nodes(sandbox), "engine_work_dir": WORK_DIR}
    generated = sandbox.run(driver("generator_driver"), stdin=json.dumps([request]))
    [text] = json.loads(generated.stdout)
    rule_data(sandbox)
    sandbox.write(f"{WORK_DIR}/config.yaml", text)
    run = sandbox.run("mihomo", "-t", "-d", WORK_DIR, "-f", f"{WORK_DIR}/config.yaml", check=False)
    assert run.returncode == 0, run.stdout[-500:]
    proxies = {each["name"].removeprefix(PREFIX): each for each in yaml.safe_load(text)["proxies"]}
    return proxies, run_log(sandbox) + generated.stderr


def lost_keys(proxy, meaning):
    return [".".join(path) for path, value in flattened(meaning)
            if not is_dropped(path) and leaf(proxy, path) != value]


def test_the_engines_own_definitions_keep_every_key_that_changes_behaviour(sandbox):
    definitions = yaml.safe_load(FIXTURE.read_text(encoding="utf-8"))["proxies"]
    proxies, _ = engine_proxies(sandbox, FIXTURE.read_text())
    assert len(stored_nodes(sandbox)) == len(definitions)
    lost = {each["name"]: lost_keys(proxies[each["name"]], as_engine_reads(each))
            for each in definitions}
    assert not any(lost.values()), json.dumps(lost)


@pytest.mark.parametrize("kind", FORMATS)
def test_each_format_means_what_the_engine_means_or_is_left_out_with_its_reason(sandbox, kind):
    proxies, logged = engine_proxies(sandbox, FORMATS[kind]["subscription"])
    lost = {}
    for name, meaning in FORMATS[kind]["means"].items():
        if isinstance(meaning, str):
            if name in proxies or meaning not in logged:
                lost[name] = f"not left out with: {meaning}"
        elif name not in proxies:
            lost[name] = "left out"
        else:
            lost[name] = lost_keys(proxies[name], as_engine_reads(meaning))
    assert not any(lost.values()), json.dumps(lost, ensure_ascii=False)
