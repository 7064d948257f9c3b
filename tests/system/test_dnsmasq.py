"""Pointing a real dnsmasq at the engine and back, whatever goes wrong in between."""

import json
import signal
import socket

import pytest

from lab import dns, network
from router_driver import ROUTER_DRIVER, call

BACKUP = "/etc/openwrt/dnsmasq.bak.json"
SECTION = "dhcp.@dnsmasq[0]"
SERVERS = ["203.0.113.53", "/home.example/203.0.113.54 # Jo's office", "203.0.113.55#53"]


@pytest.fixture
def before(lab):
    """Gives the router's owner some settings to lose, and returns the state with them."""
    for server in SERVERS:
        lab.run("uci", "add_list", f"{SECTION}.server={server}")
    lab.run("uci", "commit", "dhcp")
    lab.run("/etc/init.d/dnsmasq", "restart")
    return lab.network_state()


def assert_reverts(lab, before):
    assert call(lab, "dnsmasq_revert") == "ok"
    assert lab.network_state() == before
    assert not lab.path(BACKUP).exists()


def test_queries_go_to_the_engine_until_the_revert(lab, before):
    engine = lab.router.listen("127.0.0.1", 1053, socket.SOCK_DGRAM)
    lab.add_name("www.example.com", network.PUBLIC)
    for _ in range(2):
        assert call(lab, "dnsmasq_apply") == "ok"
    question = dns.question("www.example.com")
    lab.client.connect(network.ROUTER, 53, socket.SOCK_DGRAM).send(question)
    assert question[12:] in engine.recv(512)

    saved = {"noresolv": None, "localuse": None, "cachesize": "1000", "filter_aaaa": None,
             "servers": SERVERS}
    assert lab.read(BACKUP) == json.dumps(saved, indent=2)
    assert lab.path(BACKUP).stat().st_mode & 0o777 == 0o600

    assert_reverts(lab, before)
    assert lab.client.resolve("www.example.com") == [network.PUBLIC]
    assert_reverts(lab, before)


def test_lan_off_reverts_all_but_what_the_owner_has_changed(lab):
    assert call(lab, "dnsmasq_apply") == "ok"
    lab.run("uci", "set", f"{SECTION}.cachesize=150")
    lab.configure(lan_enabled=False)
    assert call(lab, "dnsmasq_apply") == "ok"
    assert lab.network_state()["uci"] == [f"{SECTION}.cachesize='150'",
                                          f"{SECTION}.domainneeded='1'", f"{SECTION}=dnsmasq"]


def test_nothing_changes_without_a_true_backup(lab, before):
    error = call(lab, "dnsmasq_apply", env={"PATH": "/nowhere"})
    assert error.startswith(f"uci -q get {SECTION}.noresolv spawn 失败: ")
    with lab.intercept("uci", "-q get *.server", "kill -KILL $$"):
        assert call(lab, "dnsmasq_apply") == f"uci -q get {SECTION}.server failed: signal: 9"
    assert not lab.path(BACKUP).exists()

    lab.run("mount", "--mkdir", "-t", "tmpfs", "-o", "size=4k", "full", "/etc/openwrt")
    lab.write("filler", "x")
    assert call(lab, "dnsmasq_apply") == f"写 backup {BACKUP} 失败: No space left on device"
    assert [file.name for file in lab.path("").iterdir()] == ["filler"]
    assert lab.network_state() == before


@pytest.mark.parametrize("arguments", ["set *.cachesize=0", "add_list *", "commit dhcp"])
def test_an_apply_that_fails_or_is_killed_can_be_undone(lab, before, arguments):
    with lab.intercept("uci", arguments, "echo 'uci: I/O error' >&2; exit 1"):
        assert call(lab, "dnsmasq_apply").endswith(" failed: uci: I/O error")
    assert_reverts(lab, before)

    with lab.intercept("uci", arguments, "kill -KILL $PPID; exit"):
        assert lab.start(ROUTER_DRIVER, "dnsmasq_apply").wait() == -signal.SIGKILL
    assert_reverts(lab, before)


@pytest.mark.parametrize("arguments, action, result", [
    ("-q delete *.server", "kill -KILL $$", "ok"),
    ("add_list *.53", "exit 1", "ok"),
    ("-q get *.noresolv", "kill -KILL $$", "ok"),
    ("-q delete *.noresolv", "exit 1", "ok"),
    ("set *.cachesize=1000", "exit 1", "ok"),
    ("commit dhcp", "echo full; exit 1", "uci commit dhcp failed: full"),
])
def test_an_incomplete_revert_is_finished_by_the_next(lab, before, arguments, action, result):
    assert call(lab, "dnsmasq_apply") == "ok"
    with lab.intercept("uci", arguments, action):
        assert call(lab, "dnsmasq_revert") == result
    assert lab.network_state() != before
    assert_reverts(lab, before)


@pytest.mark.parametrize("damaged", ['{"noresolv": nu', '{"noresolv": "1"}'])
def test_a_damaged_backup_is_reported_and_kept(lab, damaged):
    before = lab.network_state()
    lab.write(BACKUP, damaged)
    assert call(lab, "firewall_apply") == call(lab, "dnsmasq_apply") == "ok"
    assert call(lab, "dnsmasq_revert").startswith(f"backup {BACKUP} 解析失败: ")
    assert lab.read(BACKUP) == damaged
    call(lab, "firewall_teardown")
    assert lab.network_state()["ruleset"] == before["ruleset"]
