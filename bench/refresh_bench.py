"""How a refresh grows with the subscription, an own subscription merged in."""

import json

from lab import Lab
from lab.panels.account import Node, clash_document
from measure import Row, time_ratio


def document(name, count):
    return clash_document(Node(f"{name} {n}", f"{name}{n}.example.net") for n in range(count))


def refresher(lab, count):
    """Signs in with `count` nodes. Returns what runs one refresh, under a wrapper if given one."""
    panel = lab.panel()
    panel.document = document("node", count - 1)
    lab.env["NIMBO_CONFIG_URLS"] = "https://config.example.com/app.json"
    lab.write_store("oss_cache", {"panelType": panel.kind, "userSubscription": {"enabled": True},
                                  "apiSettings": {"urls": [{"url": panel.url}]}})
    lab.configure(session_json=panel.session())
    lab.ok("user-sub", "accept")
    lab.ok("user-sub", "add", "--url", lab.web_host("own.example.com", document("own", 1)).url)

    def refresh(*wrapper):
        call = lab.run(*wrapper, lab.executable, "refresh")
        assert json.loads(call.stdout)["data"]["nodes"] == count
        return call

    return refresh


def rows():
    # Two routers, because a refresh also reads the list that it replaces.
    with Lab(wired=False) as large, Lab(wired=False) as small:
        refresh = refresher(large, 3000)
        ratio = time_ratio(refresh, refresher(small, 300), rounds=5)
        yield Row("refresh of 3,000 nodes / of 300", ratio, 12)

        peak = refresh("/usr/bin/time", "-f", "%M").stderr
        yield Row("refresh of 3,000 nodes, peak memory", int(peak) / 1024, 48, "MB")
