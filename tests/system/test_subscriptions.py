"""`login`, `refresh` and `logout`: from the panel's subscription to the stored node list."""

import json

import pytest

from lab import Response, cut_off, drop, hang, wait_until
from lab.panels import CHALLENGE_PAGE, PANELS, Middleware, Node
from lab.panels.account import link_document
from operator_site import log_in, publish_settings

ACCOUNT_FIELDS = ["session_json", "panel_url", "panel_type", "nodes_json", "node_delays",
                  "sub_urls", "selected_node", "runtime_node"]


def stored_nodes(lab):
    return json.loads(lab.settings().get("nodes_json") or "[]")


def stored_names(lab):
    return [node["name"] for node in stored_nodes(lab)]


def names(nodes):
    return [node.name for node in nodes]


def document(*node_names):
    return link_document([Node(name, f"{name.lower()}.example.net") for name in node_names])


def signed_in(lab, kind="xboard", middleware=None, **settings):
    panel = lab.panel(kind, middleware=middleware)
    publish_settings(lab, panel, **settings)
    assert log_in(lab, panel)["data"].keys() == {"logged_in", "nodes"}
    return panel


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
