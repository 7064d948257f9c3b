"""`login`, `refresh` and `logout`: from the panel's subscription to the stored node list."""

import json
import time

import pytest

from lab import Response, cut_off, drop, encrypt
from lab.panels import CHALLENGE_PAGE, PANELS, Middleware, Node
from operator_site import (document, log_in, names, publish_settings, signed_in, stored_names,
                           stored_nodes)

ACCOUNT_FIELDS = ["session_json", "panel_url", "panel_type", "nodes_json", "node_delays",
                  "sub_urls", "selected_node", "runtime_node"]


@pytest.mark.parametrize("kind, middleware", [
    *((kind, None) for kind in PANELS), ("xboard", Middleware())])
def test_login_refresh_and_logout(sandbox, kind, middleware):
    panel = sandbox.panel(kind, middleware=middleware)
    publish_settings(sandbox, panel, showNodeRate=True)
    sandbox.configure(run_mode="tun", mixed_port=7000)

    assert log_in(sandbox, panel)["data"] == {"logged_in": True, "nodes": 3}
    has_rates = kind not in ("sspanel", "ppanel")
    assert [(node["name"], node.get("rate")) for node in stored_nodes(sandbox)] == [
        (node.name, node.rate if has_rates else None) for node in panel.nodes]

    panel.nodes.append(Node("新加坡", "sg.example.net"))
    assert sandbox.ok("refresh") == {"failedSources": [], "nodes": 4}
    assert stored_names(sandbox) == names(panel.nodes)
    assert sandbox.events()[-2:] == [("evt_sub_updating", []), ("evt_sub_updated", ["4"])]
    assert panel.refused == []

    sandbox.configure(selected_node="新加坡", runtime_node="新加坡", node_delays="[]", sub_urls=["u"])
    sandbox.write("group_selections.json", "{}")
    assert sandbox.ok("logout") == {"logged_in": False}
    settings = sandbox.settings()
    assert [field for field in ACCOUNT_FIELDS if settings.get(field) is not None] == []
    assert (settings["run_mode"], settings["mixed_port"]) == ("tun", 7000)
    assert not sandbox.path("group_selections.json").exists()
    assert sandbox.nimbo("refresh")["error_code"] == "luci_no_sub_url"


def test_what_a_login_says_of_each_failure(sandbox):
    assert sandbox.nimbo("login", "-e", "a@b.c")["error_code"] == "luci_password_required"
    panel = sandbox.panel()
    assert log_in(sandbox, panel)["error_code"] == "luci_no_panel_url"

    publish_settings(sandbox, panel).refuse()  # The cached settings must do.
    refused = sandbox.nimbo("login", "-e", panel.account.email, "--password-stdin", stdin="no\n")
    assert refused["error_code"] == "panel_auth_bad_credentials"
    assert not sandbox.settings().get("session_json")

    panel.fail("document", Response("", 502))
    data = log_in(sandbox, panel)["data"]
    assert (data["logged_in"], data["nodes"], data["error_code"]) == (True, 0, "sub_fetch_failed")
    assert data["refresh_error"] and sandbox.settings()["session_json"]


def test_a_bad_answer_leaves_the_cached_list_in_force(sandbox):
    extra = sandbox.web_host("extra.example.com").serve("/list", document("Extra"))
    panel = signed_in(sandbox, extraSubscriptions={"enabled": True, "sources": [{"url": extra}]})
    panel.subscription_base = sandbox.web_host("mirror.example.com", panel.answer).url
    sandbox.ok("refresh")
    cache = sandbox.read_store("sub_cache")

    # A silent panel also changes the addresses, so only the session tells whose cache this is.
    for step, answer in [("document", drop), ("document", ""), ("document", "proxies: []"),
                         ("document", CHALLENGE_PAGE), ("document", cut_off(document(*"ABCDEF"))),
                         ("*", Response("", 502))]:
        panel.fail(step, answer)
        assert sandbox.ok("refresh")["nodes"] == 4
        assert stored_names(sandbox) == [*names(panel.nodes), "Extra"]
        assert sandbox.read_store("sub_cache") == cache
        panel.recover()


def test_the_cache_is_replaced_whole(sandbox):
    panel = signed_in(sandbox)
    with sandbox.path(sandbox.store("sub_cache")).open() as earlier:
        content = sandbox.read(sandbox.store("sub_cache"))
        panel.nodes.pop()
        sandbox.ok("refresh")
        assert earlier.read() == content
    assert sandbox.read_store("sub_cache")["payload"]["node_count"] == 2


def test_a_rejected_session_is_dropped_and_the_nodes_stay(sandbox):
    panel = signed_in(sandbox)
    panel.expire_sessions()
    assert sandbox.nimbo("refresh")["error_code"] == "panel_auth_invalid"
    assert not sandbox.settings().get("session_json")
    assert stored_names(sandbox) == names(panel.nodes)


@pytest.mark.parametrize("kind", PANELS)
def test_after_a_move_the_new_login_stays_and_the_old_cache_is_not_served(sandbox, kind):
    signed_in(sandbox, kind)
    sandbox.ok("logout")
    moved = sandbox.panel(kind, name="moved.example.com")  # With the same e-mail address.
    moved.fail("document", drop)
    publish_settings(sandbox, moved, host="config.example.org")

    assert log_in(sandbox, moved)["data"]["error_code"] == "sub_fetch_failed"
    assert sandbox.settings()["session_json"] and stored_nodes(sandbox) == []


def test_a_refresh_does_not_use_the_session_of_a_panel_that_was_left(sandbox):
    signed_in(sandbox)
    moved = sandbox.panel(name="moved.example.com")
    publish_settings(sandbox, moved, host="config.example.org")
    assert sandbox.nimbo("refresh")["error_code"] == "luci_no_sub_url"
    assert moved.steps == []


def test_templates_parameters_and_headers_shape_the_request(sandbox):
    mirror = sandbox.web_host("mirror.example.com", document("Mirrored"))
    panel = sandbox.panel()
    panel.fail("document", drop)
    publish_settings(
        sandbox, panel, customUserAgent="router/{version}", subscriptionParams=["flag=1"],
        apiSettings={"subscriptionUrls": [mirror.url + "/"], "subscriptionPrefix": "/s"},
        customHeaders=[{"key": "X-Sub", "value": "1", "scope": "subscription"},
                       {"key": "X-Panel", "value": "1", "scope": "panel"}])

    assert log_in(sandbox, panel)["data"]["nodes"] == 1
    request = mirror.requests[-1]
    assert request.target == f"/s/{panel.account.token}?flag=1"
    assert [request.headers[key] for key in ("User-Agent", "X-Sub", "X-Panel")] == [
        "router/2.3.7", "1", None]

    # With a silent panel the session's token goes into the template, space and all.
    sandbox.configure(session_json=panel.session() | {"token": "Bearer abc"})
    panel.fail("*", Response("", 502))
    sandbox.ok("refresh")
    assert mirror.requests[-1].target == "/s/Bearer%20abc?flag=1"


def test_the_stored_rates_outlast_a_failing_panel(sandbox):
    panel = signed_in(sandbox, showNodeRate=True)
    panel.fail("rates", Response("", 502))
    sandbox.ok("refresh")
    assert [node["rate"] for node in stored_nodes(sandbox)] == [1, 1.5, 0.5]


def test_the_token_goes_only_to_the_sessions_panel(sandbox):
    panel = sandbox.panel()
    other = sandbox.web_host("subscriptions.example.com", "")  # It serves subscriptions alone.
    publish_settings(sandbox, panel, showNodeRate=True,
                     apiSettings={"urls": [{"url": panel.url}, {"url": other.url}]})

    def choose(host):
        choice = {"url": host.url, "saved_at_secs": int(time.time())}
        sandbox.write("api_endpoint.cache", encrypt(json.dumps(choice)), mode=0o600)

    choose(panel)
    assert log_in(sandbox, panel)["data"]["logged_in"]
    choose(other)
    steps = len(panel.steps)
    sandbox.ok("refresh")
    assert "rates" in panel.steps[steps:]
    assert [request.target for request in other.requests if request.headers["Authorization"]] == []


@pytest.mark.parametrize("required, expected", [(False, ["x-A", "x-B", "own-D"]), (True, [])])
def test_the_operators_sources_are_filtered_and_fail_one_by_one(sandbox, required, expected):
    site = sandbox.web_host("extra.example.com", drop)
    sources = [
        {"url": site.serve("/1", document("Traffic", "A", "Blocked", "B", "C")), "maxNodes": 2},
        {"url": site.url + "/dead", "required": required},
        {"url": site.serve("/2", document("D")) + "?a=1", "params": ["b=2", " ", "c=3 "],
         "namePrefix": "own-", "userScope": "active"},
        *({"url": site.serve("/never", document("Never")), **condition} for condition in [
            {"userScope": "expired"}, {"planIds": [99]}, {"emails": ["bob@example.com"]},
            {"platforms": ["ios"]}, {"enabled": False}]),
    ]
    panel = signed_in(sandbox, extraSubscriptions={
        "enabled": True, "namePrefix": "x-", "nameBlocklist": ["block"], "sources": sources})

    assert sandbox.ok("refresh")["failedSources"] == []
    assert stored_names(sandbox) == names(panel.nodes) + expected
    assert required or "/2?a=1&b=2&c=3" in [request.target for request in site.requests]


@pytest.mark.parametrize("kind, middleware", [
    ("xboard", Middleware()), ("sspanel", None), ("ppanel", None)])
def test_no_secret_is_logged_or_stored_in_the_clear(sandbox, kind, middleware):
    sandbox.env["NIMBO_LOG_PLAINTEXT"] = "1"
    site = sandbox.web_host("extra.example.com", drop)
    in_host = sandbox.web_host("h0stt0ken.example.com", document("B"))
    sources = [{"url": site.serve("/s/extrat0ken", document("A"))}, {"url": site.url + "/deadt0ken"}]
    panel = signed_in(sandbox, kind, middleware, userSubscription={"enabled": True},
                      extraSubscriptions={"enabled": True, "sources": sources})
    sandbox.ok("user-sub", "accept")
    for url in [site.url + "/s/ownt0ken", in_host.url + "/"]:
        sandbox.ok("-vv", "user-sub", "add", "--url-stdin", stdin=url + "\n")
    sandbox.ok("-vv", "user-sub", "refresh")

    panel.fail("document", Response("", 502))
    sandbox.path(sandbox.store("sub_cache")).unlink()
    sandbox.ok("-vv", "refresh")
    downloads = [request for request in panel.host.requests if not request.headers["Authorization"]
                 and request.method == "GET" and request.path != "/"]

    files = [path for path in sandbox.path("").rglob("*") if path.is_file()]
    seen = b"".join(path.read_bytes() for path in files).decode(errors="replace")
    assert "[login] 完成" in seen and "evt_usersub_added" in seen
    secrets = [*panel.secrets, panel.account.email, "t0ken"]
    if middleware:
        assert downloads
        secrets += [middleware.key[:4] + "…", *(request.path for request in downloads)]
    assert [secret for secret in secrets if secret in seen] == []
