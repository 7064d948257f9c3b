"""`rules-update`, `asn-download` and `asn-status`, against HTTPS hosts under their real names."""

import itertools
import json
import threading
import time

import pytest

from lab import Response, cut_off, seed_nodes, start_daemon, stored_nodes, wait_until
from lab.geo_data import (DIR, DIRECT, FILES, MIB, MIRRORS, PATHS, WEB_PAGE, downloads, geo_host,
                          holds, manifest, names)
from lab.locations import RULE_DATA
from lab.panels.account import default_nodes

ASN_STATE = "/tmp/openwrt.asn_download"


class HeldBack:
    """An answer that is given only once it has been released."""

    def __init__(self, body):
        self.body, self.asked, self.released = body, threading.Event(), threading.Event()

    def __call__(self, request):
        self.asked.set()
        self.released.wait()
        return self.body


def asn_status(lab):
    data = lab.ok("asn-status")
    return data["present"], data["downloading"], data["error_code"]


def asn_outcome(lab):
    wait_until(lambda: json.loads(lab.read(ASN_STATE))["state"] != "downloading", "the worker")
    return asn_status(lab)


def write_asn_state(lab, path, minutes_ago):
    at_ms = int((time.time() - minutes_ago * 60) * 1000)
    lab.write(path, json.dumps({"at_ms": at_ms, "error_code": "", "state": "downloading"}))


@pytest.mark.scripted_engine(reason="reads which hosts the stand-in carried")
def test_an_update_goes_through_the_engine_and_outlasts_its_restart(lab, daemon):
    geo_host(lab, DIRECT)
    assert lab.ok("rules-update") == {
        "files": 3, "lastUpdateMs": manifest(lab)["assets"]["geoip.metadb"]["updated_at_ms"]}
    assert DIRECT in [each["host"] for each in lab.engine.events("connection")
                      if each["inbound"] == "HTTPS"]  # A CONNECT at the mixed port.
    daemon.stop()
    start_daemon(lab)
    assert all(holds(lab, name) for name in ("geosite-cn.mrs", "geoip-cn.mrs", "geoip.metadb"))


@pytest.mark.skipif(not RULE_DATA.is_dir(), reason="no public rule data beside the checkout")
def test_the_published_files_are_accepted(sandbox):
    files = {name: (RULE_DATA / name).read_bytes() for name in ("geosite-cn.mrs", "geoip-cn.mrs")}
    files["geoip.metadb"] = (RULE_DATA / "geoip.metadb").read_bytes().rjust(6 * MIB, b"\0")
    geo_host(sandbox, DIRECT, files)
    assert sandbox.ok("rules-update")["files"] == 3


@pytest.mark.parametrize("answer, error", [
    (WEB_PAGE, "engine_geo_data_failed"),  # Outranks the later mirrors' errors.
    (cut_off(FILES["geoip.metadb"]), "net_error"),
], ids=["web page", "cut off"])
def test_a_failed_update_keeps_the_old_file(sandbox, answer, error):
    site = geo_host(sandbox, DIRECT)
    sandbox.ok("rules-update")
    before = manifest(sandbox)["assets"]
    site.refuse()
    mirror = geo_host(sandbox, MIRRORS[3], {"geoip.metadb": answer})

    assert sandbox.nimbo("rules-update")["error_code"] == error
    assert len(downloads(mirror)) == 3 and holds(sandbox, "geoip.metadb")
    after = manifest(sandbox)["assets"]
    assert [name for name in after if after[name] == before[name]] == ["geoip.metadb"]
    assert not [name for name in names(sandbox) if "downloading" in name]


def test_a_full_disk_keeps_the_old_file(sandbox):
    sandbox.path(DIR).mkdir(parents=True)
    sandbox.run("mount", "-t", "tmpfs", "-o", "size=10m", "tmpfs", DIR)
    for name in *MIRRORS, DIRECT:
        geo_host(sandbox, name)
    sandbox.ok("rules-update")
    before = names(sandbox)

    assert sandbox.nimbo("rules-update")["error_code"] == "internal_io_failed"
    assert sandbox.nimbo("asn-download", "--blocking")["error_code"] == "internal_unexpected"
    assert holds(sandbox, "geoip.metadb") and names(sandbox) == before


def test_one_update_runs_at_a_time(sandbox):
    answer = HeldBack(FILES["geoip-cn.mrs"])
    geo_host(sandbox, DIRECT, {"geoip-cn.mrs": answer})
    first = sandbox.start(sandbox.executable, "rules-update")
    wait_until(answer.asked.is_set)
    assert sandbox.nimbo("rules-update")["error_code"] == "luci_rules_in_progress"

    answer.released.set()
    assert first.wait() == 0 and json.loads(first.stdout)["ok"]
    sandbox.ok("rules-update")


def test_the_asn_worker_outlives_the_call(sandbox):
    answer = HeldBack(FILES["ASN.mmdb"])
    site = geo_host(sandbox, DIRECT, {"ASN.mmdb": answer})
    assert asn_status(sandbox) == (False, False, "")

    assert sandbox.ok("asn-download") == {"present": False, "started": True}
    wait_until(answer.asked.is_set)
    assert asn_status(sandbox) == (False, True, "")
    assert sandbox.ok("asn-download") == {"present": False, "started": False, "running": True}

    answer.released.set()
    assert asn_outcome(sandbox) == (True, False, "") and holds(sandbox, "ASN.mmdb")
    assert json.loads(sandbox.read(ASN_STATE))["state"] == "done"
    assert sandbox.ok("asn-download") == {"present": True, "started": False}
    assert sandbox.ok("asn-download", "--blocking") == {"present": True}
    assert len(site.requests) == 1


def test_the_asn_download_passes_over_bad_sources(sandbox):
    def endless(request):
        return Response(itertools.repeat(bytes(MIB)))

    geo_host(sandbox, MIRRORS[0], {"ASN.mmdb": bytes(5 * MIB)})
    geo_host(sandbox, MIRRORS[3], {"ASN.mmdb": FILES["ASN.mmdb"][1:]})
    site = geo_host(sandbox, DIRECT)
    for answer, error in [
        (endless, "engine_asn_db_failed"),
        (WEB_PAGE, "engine_asn_db_failed"),
        (cut_off(FILES["ASN.mmdb"]), "net_error"),
        (Response(status=503), "luci_asn_download_failed"),  # Its own code needs a parameter.
    ]:
        site.serve(PATHS["ASN.mmdb"], answer)
        assert sandbox.ok("asn-download")["started"]
        assert asn_outcome(sandbox) == (False, False, error) and names(sandbox) == []


def test_a_killed_asn_worker_is_given_up_after_half_an_hour(sandbox):
    for minutes_ago, downloading in (29, True), (31, False):
        write_asn_state(sandbox, ASN_STATE, minutes_ago)
        assert asn_status(sandbox) == (False, downloading, "")
    assert sandbox.ok("asn-download")["started"]


def test_a_link_in_place_of_the_asn_state_is_not_followed(sandbox):
    write_asn_state(sandbox, "/etc/victim", 0)
    before = sandbox.read("/etc/victim")
    sandbox.run("ln", "-s", "/etc/victim", ASN_STATE)
    assert sandbox.ok("asn-download")["started"]
    assert asn_outcome(sandbox) == (False, False, "net_error")
    assert sandbox.read("/etc/victim") == before


def engine_has_the_asn_rule(lab):
    if lab.engine.events("start"):  # The stand-in keeps what it was given last.
        return "IP-ASN,64496,DIRECT" in lab.engine.config()["rules"]
    rule = {"type": "IPASN", "payload": "64496", "proxy": "DIRECT"}
    return any(rule.items() <= held.items() for held in lab.engine.api("/rules").json["rules"])


@pytest.mark.parametrize("served, at", [(True, "start"), (True, "reload"), (False, "start")],
                         ids=["at-start", "at-reload", "unreachable"])
def test_an_engine_is_given_the_asn_database_that_a_rule_needs(lab, served, at):
    site = geo_host(lab, MIRRORS[0]) if served else None
    rules = lab.web_host("rules.example.com").serve("/clash", {"rules": ["IP-ASN,64496,DIRECT"]})
    nodes = default_nodes()
    if at == "start":
        lab.nimbo("remote-rule", "add", f"--url={rules}")
    seed_nodes(lab, nodes)
    start_daemon(lab)
    if at == "reload":
        lab.nimbo("remote-rule", "add", f"--url={rules}")
        lab.configure(nodes_json=stored_nodes(nodes[:2]))
        wait_until(lambda: nodes[2].name not in lab.engine.api("/proxies").json["proxies"],
                   "a reload without the last node")
    if served:
        assert [request.path for request in downloads(site)] == [
            f"/https://{DIRECT}{PATHS['ASN.mmdb']}"]
        assert holds(lab, "ASN.mmdb") and engine_has_the_asn_rule(lab)
        return
    assert "IP-ASN" not in str(lab.engine_start_config()["rules"])
    assert not engine_has_the_asn_rule(lab)
    assert not lab.engine.events("refused")
