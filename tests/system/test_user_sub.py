"""`user-sub`: the user's own subscriptions, and how their nodes join the panel's."""

import json
import re

import pytest

from lab import Response, cut_off, dripping, drop
from lab.heavy_documents import DOCUMENTS
from lab.panels.account import Node, link_document
from operator_site import document, names, publish_settings, signed_in, stored_names

STORE = "b41f7c92ae05.d7a1"


@pytest.fixture
def site(sandbox):
    return sandbox.web_host("own.example.com", drop)


def allow(lab, **options):
    publish_settings(lab, userSubscription={"enabled": True, **options})
    lab.ok("user-sub", "accept")


def add(lab, url, *options):
    return lab.ok("user-sub", "add", "--url-stdin", *options, stdin=url + "\n")


def error_of(lab, *arguments):
    return lab.nimbo("user-sub", *arguments)["error_code"]


def entries(lab):
    return lab.ok("user-sub", "list")["entries"]


def test_refusals(sandbox, site):
    assert error_of(sandbox, "list") == "luci_usersub_disabled"
    publish_settings(sandbox, userSubscription={"enabled": True})
    assert error_of(sandbox, "add", "--url", site.url) == "luci_usersub_disclaimer_required"
    sandbox.ok("user-sub", "accept")
    assert error_of(sandbox, "strategy", "--strategy", "replaceAll") == "sub_replace_needs_enabled"
    assert add(sandbox, site.url)["merged"] is False  # It is dead, and is added all the same.

    before = sandbox.read(STORE)
    for arguments, code in [
        (["List"], "luci_unknown_action"),
        (["add", "--url", " "], "luci_usersub_url_empty"),
        (["add", "--url", "HTTPS://own.example.com"], "sub_url_scheme_invalid"),
        (["add", "--url", f" {site.url}\u3000"], "sub_exists"),
        *(([action, "--id", "none"], "sub_not_found") for action in ["del", "toggle", "options"]),
    ]:
        assert error_of(sandbox, *arguments) == code
    assert sandbox.read(STORE) == before


def test_an_entry_from_add_to_del(sandbox, site):
    allow(sandbox, defaultStrategy="replaceAll")
    url = site.serve("/list", document("A", "B"))
    added = add(sandbox, url, "--name", " Mine ", "--name-prefix", "p-")
    this = ["--id", added["id"]]
    assert (added["node_count"], added["merged"]) == (2, True)
    assert stored_names(sandbox) == ["p-A", "p-B"]
    assert ("evt_usersub_added", [site.url + "/<redacted>"]) in sandbox.events()

    sandbox.ok("user-sub", "options", *this, "--dedupe", "no")
    listing = sandbox.ok("user-sub", "list")
    assert listing["entries"][0].pop("last_updated_ms") > 0
    assert listing == {
        "entries": [{"id": added["id"], "url": url, "name": "Mine", "enabled": True,
                     "node_count": 2, "name_prefix": "", "use_proxy_on_fetch": None,
                     "dedupe": False}],
        "strategy": "merge", "strategy_oss_default": "replaceAll",
        "strategy_from_oss_default": True, "has_enabled_entry": True,
        "disclaimer_accepted": True, "load_error": False, "max_count": 5}

    assert sandbox.ok("user-sub", "strategy", "--strategy", "other") == {"strategy": "other"}
    assert sandbox.ok("user-sub", "toggle", *this) == {"enabled": False, "merged": False}
    assert sandbox.ok("user-sub", "toggle", *this, "--enabled", "YES")["merged"]
    assert sandbox.ok("user-sub", "refresh") == {"success": 1, "total": 1, "merged": True}
    assert sandbox.ok("user-sub", "del", *this) == {"action": "del", "merged": False}
    assert entries(sandbox) == [] and stored_names(sandbox) == ["A", "B"]


def test_add_counts_the_nodes_that_it_kept_and_keeps_those_that_behave_apart(sandbox, site):
    allow(sandbox, defaultStrategy="replaceAll")
    proxy = "{{name: {}, type: ss, server: a.example.net, port: 443, cipher: aes-128-gcm, " \
            "password: pw{}}}"
    url = site.serve("/clash", "proxies:\n" + "".join(f"  - {proxy.format(*each)}\n" for each in [
        ("Plain", ""), ("Twin", ""), ("Muxed", ", smux: {enabled: true}"),
        ("Obfuscated", ", plugin: obfs, plugin-opts: {mode: tls, host: a.example}")]))
    assert add(sandbox, url)["node_count"] == 3
    assert stored_names(sandbox) == ["Plain", "Muxed", "Obfuscated"]
    assert entries(sandbox)[0]["node_count"] == 3


def test_each_strategy_gives_its_order_and_the_same_names_twice(sandbox, site):
    extra = site.serve("/extra", link_document([Node("Extra", "hk.example.net")]))
    panel = signed_in(sandbox, userSubscription={"enabled": True}, extraSubscriptions={
        "enabled": True, "conflictStrategy": "keepExtra", "sources": [{"url": extra}]})
    _, japan, america = names(panel.nodes)
    sandbox.ok("user-sub", "accept")
    add(sandbox, site.serve("/1", link_document([Node("Copy", "jp.example.net"),
                                                 Node(japan, "other.example.net")])))
    add(sandbox, site.url + "/dead", "--name", "Dead")
    add(sandbox, site.serve("/2", document("DIRECT", "Z")))

    for strategy, expected in [("merge", [japan, america, "Extra", f"{japan}-#", "DIRECT-#", "Z"]),
                               ("replaceAll", ["Copy", japan, "DIRECT-#", "Z"])]:
        sandbox.ok("user-sub", "strategy", "--strategy", strategy)
        assert sandbox.ok("refresh") == {"failedSources": ["Dead"], "nodes": len(expected)}
        first = stored_names(sandbox)
        assert [re.sub("-[0-9a-f]{4}$", "-#", name) for name in first] == expected
        sandbox.ok("refresh")
        assert stored_names(sandbox) == first


def test_a_failed_download_does_not_count_as_an_empty_replacement(sandbox, site):
    panel = signed_in(sandbox, userSubscription={"enabled": True})
    sandbox.ok("user-sub", "accept")
    add(sandbox, site.serve("/empty", "proxies: []"))
    add(sandbox, site.serve("/flaky", Response("", 502)))
    sandbox.ok("user-sub", "strategy", "--strategy", "replaceAll")
    sandbox.configure(selected_node="chosen", node_delays="[]")

    sandbox.ok("refresh")
    assert stored_names(sandbox) == names(panel.nodes)
    assert sandbox.settings()["selected_node"] == "chosen"

    site.serve("/flaky", "proxies: []")
    assert sandbox.nimbo("refresh")["error_code"] == "luci_replace_all_unavailable"
    settings = sandbox.settings()
    assert settings["nodes_json"] == "[]"
    assert not settings.get("selected_node") and not settings.get("node_delays")


def test_only_an_entry_that_asks_for_it_is_fetched_through_the_engine(sandbox, site):
    allow(sandbox)
    engine = sandbox.web_host("127.0.0.1", document("Proxied"), http_port=7890, https_port=9090)
    site.serve("/1", document("Direct"))
    proxied = add(sandbox, "http://own.example.com/1")
    add(sandbox, site.serve("/2", document("Other")))
    sandbox.ok("user-sub", "options", "--id", proxied["id"], "--use-proxy", "on")

    sandbox.ok("refresh")
    assert stored_names(sandbox) == ["Proxied", "Other"]
    engine.refuse()
    sandbox.ok("refresh")
    assert stored_names(sandbox) == ["Direct", "Other"]


@pytest.mark.parametrize("limit", [20, 7])
def test_twenty_adds_at_once_lose_none_and_pass_no_limit(sandbox, site, limit):
    allow(sandbox, maxCount=limit)
    urls = [site.serve(f"/{n}", document(f"N{n}")) for n in range(20)]
    calls = [sandbox.start(sandbox.executable, "user-sub", "add", "--url", url) for url in urls]
    for call in calls:
        call.wait()

    answers = [json.loads(call.stdout) for call in calls]
    added = {answer["data"]["id"] for answer in answers if answer["ok"]}
    assert len(added) == limit and {entry["id"] for entry in entries(sandbox)} == added
    assert all((answer["error_code"], answer["error_params"]) == ("sub_limit_reached", [str(limit)])
               for answer in answers if not answer["ok"])


CAP_NODES, CAP_BYTES = 3000, 4 << 20


def of_size(size):
    """A Clash document of one node and the provider's own rules, `size` bytes long."""
    head = "proxies:\n  - {name: Big, type: trojan, server: big.example.net, port: 443, password: p}\n"
    rule = "  - DOMAIN-SUFFIX,example.com,DIRECT\n"
    count = (size - len(head) - len("rules:\n#\n")) // len(rule)
    body = head + "rules:\n" + rule * count + "#"
    return body + "x" * (size - len(body) - 1) + "\n"


def of_nodes(count):
    return document(*(f"N{n}" for n in range(count)))


@pytest.mark.parametrize("at_cap, over_cap, error", [
    (of_nodes(CAP_NODES), of_nodes(CAP_NODES + 1), "Decode error: 订阅节点数超过 3000 个上限"),
    (of_size(CAP_BYTES), of_size(CAP_BYTES + 1), "Decode error: 订阅超过 4096 KiB 上限"),
], ids=["nodes", "bytes"])
def test_a_document_over_a_cap_is_refused_and_the_list_stays(sandbox, site, at_cap, over_cap,
                                                            error):
    panel = signed_in(sandbox, userSubscription={"enabled": True})
    sandbox.ok("user-sub", "accept")
    add(sandbox, site.serve("/kept", document("Own")))
    before = sandbox.read(STORE), stored_names(sandbox)

    refused = sandbox.nimbo("user-sub", "add", "--url", site.serve("/over", over_cap))
    assert (refused["error_code"], refused["error_params"]) == ("sub_too_large", [error])
    assert (sandbox.read(STORE), stored_names(sandbox)) == before
    # The panel's list is the last one that it gave within the caps.
    panel.document = over_cap
    assert sandbox.ok("refresh")["nodes"] == len(before[1])
    assert stored_names(sandbox) == before[1]

    # At the caps, both are taken.
    last = "Big" if at_cap.startswith("proxies") else f"N{CAP_NODES - 1}"
    assert add(sandbox, site.serve("/at", at_cap))["merged"]
    panel.document = at_cap
    assert sandbox.ok("refresh")["nodes"] > 1
    assert last in stored_names(sandbox)


@pytest.mark.parametrize("heavy", [make for _, make in DOCUMENTS], ids=[name for name, _ in DOCUMENTS])
def test_a_document_that_would_outgrow_the_memory_is_refused_and_the_list_stays(sandbox, site, heavy):
    panel = signed_in(sandbox, userSubscription={"enabled": True})
    sandbox.ok("user-sub", "accept")
    add(sandbox, site.serve("/kept", document("Own")))
    before = sandbox.read(STORE), stored_names(sandbox)

    refused = sandbox.nimbo("user-sub", "add", "--url", site.serve("/heavy", heavy()))
    assert (refused["error_code"], refused["error_params"]) == (
        "sub_too_large", ["Decode error: 订阅展开后超过 150000 个值或单个对象 4096 个键的上限"])
    assert (sandbox.read(STORE), stored_names(sandbox)) == before
    panel.document = heavy()
    assert sandbox.ok("refresh")["nodes"] == len(before[1])
    assert stored_names(sandbox) == before[1]


def at_the_caps(server):
    """A Clash document of the most nodes, of 256 bytes as large services write them."""
    head = "proxies:\n"
    lines = [f"  - {{name: 'IPLC {n:04d}', type: vmess, server: n{n}.{server}, port: 443, uuid: "
             f"1b2c3d4e-5f60-4a7b-8c9d-{n:012d}, tls: true, network: ws, ws-opts: {{path: '/"
             for n in range(CAP_NODES)]
    return head + "".join(line + "p" * (256 - len(line) - 4) + "'}}\n" for line in lines)


def test_subscriptions_within_the_caps_may_not_add_up_to_a_list_too_large(sandbox, site):
    allow(sandbox)
    assert add(sandbox, site.serve("/a", at_the_caps("a.example.net")))["merged"]
    before = stored_names(sandbox)
    assert len(before) == CAP_NODES

    assert not add(sandbox, site.serve("/b", at_the_caps("b.example.net")))["merged"]
    refused = sandbox.nimbo("refresh")
    assert refused["error_code"] == "luci_nodes_too_large", refused
    assert stored_names(sandbox) == before


def test_answer_headers_too_large_to_read_are_an_error_that_adds_nothing(sandbox, site):
    allow(sandbox)
    before = sandbox.read(STORE)
    padded = Response(document("A"), headers={"X-Padding": "a" * 200_000})
    answer = sandbox.nimbo("user-sub", "add", "--url", site.serve("/padded", padded))
    assert (answer["error_code"], answer["error_params"]) == (
        "sub_too_large", ["Decode error: 订阅响应头超过上限"]), answer
    assert sandbox.read(STORE) == before


@pytest.mark.parametrize("answer, code", [(dripping, "net_timeout"), (cut_off, "net_error")],
                         ids=["by-the-time-limit", "by-the-connection"])
def test_a_body_that_breaks_off_is_an_error_that_adds_nothing(sandbox, site, answer, code):
    allow(sandbox)
    before = sandbox.read(STORE)
    url = site.serve("/list", answer(document("A") * 2))
    assert sandbox.nimbo("user-sub", "add", "--url", url)["error_code"] == code
    assert sandbox.read(STORE) == before
