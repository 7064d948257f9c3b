"""The operator's side of a test: the settings, the login, and the nodes that come of them."""

import json

from lab.panels.account import Node, link_document


def publish_settings(lab, panel=None, host="config.example.com", **settings):
    """Serves settings that name `panel`, and lets the router have them cached already."""
    document = {"apiSettings": {"urls": []}, **settings}
    if panel:
        api = {"urls": [{"url": panel.url}], **settings.get("apiSettings", {})}
        if panel.middleware:
            api |= {"key": panel.middleware.key, "path": panel.middleware.path}
        document = {"panelType": panel.kind, **settings, "apiSettings": api}
    site = lab.web_host(host)
    lab.env["NIMBO_CONFIG_URLS"] = site.serve("/app.json", json.dumps(document))
    lab.write_store("oss_cache", document)
    return site


def log_in(lab, panel):
    """The envelope of `login` with the panel's one account."""
    account = panel.account
    return lab.nimbo("login", "-e", account.email, "--password-stdin",
                     stdin=account.password + "\n")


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
