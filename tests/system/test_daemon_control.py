"""Finding, ending and restarting daemons. The driver plays both the command and the daemon."""

import json
import os
import signal
from pathlib import Path

import pytest

from lab import wait_until
from router_driver import ROUTER_DRIVER, call

DAEMON = ["/usr/bin/nimbo-openwrt", "--data-dir", "/etc/openwrt", "start"]
API_PORT = 9090


@pytest.fixture
def router(sandbox):
    sandbox.write(sandbox.executable, Path(ROUTER_DRIVER).read_bytes(), mode=0o755)
    return sandbox


def command(router, *arguments):
    return router.run(router.executable, *arguments).stdout


def daemons(router):
    pids = json.loads(call(router, "find_all_daemon_pids"))
    return {pid: words for pid, words in router.processes().items() if pid in pids}


def start_daemon(router, *words):
    daemon = router.start(*DAEMON, *words)
    wait_until(lambda: router.router.port_open(API_PORT))
    return daemon


def test_only_daemons_are_ended(router):
    router.run("ln", "-s", router.executable, "/usr/bin/nimbo-openwrt-helper")
    bystanders = [router.start("nimbo-openwrt-helper", "start"),
                  router.start("nimbo-openwrt", "select", "start")]
    full, standby = router.start(*DAEMON), router.start(*DAEMON, "--standby")
    deaf = router.start("sh", "-c", "trap '' TERM; exec nimbo-openwrt start")
    wait_until(lambda: list(daemons(router)) == [full.pid, standby.pid, deaf.pid])

    call(router, "kill_standby_daemons")
    assert standby.wait() == -signal.SIGTERM and full.running

    call(router, "kill_all_daemons")
    assert (full.wait(), deaf.wait()) == (-signal.SIGTERM, -signal.SIGKILL)
    assert all(process.running for process in bystanders)


def test_restart_goes_through_the_init_script_while_traffic_is_diverted(router):
    router.run("/etc/init.d/openwrt", "start")
    old = wait_until(lambda: daemons(router))
    assert call(router, "firewall_apply") == "ok"
    assert command(router, "restart_daemon") == "ok"
    [(pid, words)] = daemons(router).items()
    assert pid not in old and words == DAEMON
    assert router.read("/run/openwrt.calls") == "start\nrestart\n"


@pytest.mark.parametrize("script, error", [
    ("exit 1", "luci_restart_initd_failed"),
    ("sleep 1000 &", "luci_restart_api_timeout"),  # The old engine's port proves nothing.
])
def test_a_restart_that_did_not_happen_is_a_failure(router, script, error):
    start_daemon(router)
    assert call(router, "firewall_apply") == "ok"
    router.write("/etc/init.d/openwrt", f"#!/bin/sh\n{script}\n", mode=0o755)
    assert command(router, "restart_daemon", 1) == error


def test_without_an_init_script_the_daemon_comes_back_as_what_it_was(router):
    old = start_daemon(router, "--standby")
    assert command(router, "restart_daemon") == "ok"
    assert not old.running and list(daemons(router).values()) == [DAEMON + ["--standby"]]

    router.path("/etc/init.d/openwrt").unlink()
    assert call(router, "firewall_apply") == "ok"
    with router.intercept("kill", "-TERM *", "nft delete table inet openwrt"):
        assert command(router, "restart_daemon") == "ok"
    assert list(daemons(router).values()) == [DAEMON]


def test_restart_after_the_executable_was_replaced_or_removed(router):
    replace = f"cp {router.executable} /usr/bin/new; mv /usr/bin/new {router.executable}"
    with router.intercept("nft", "list *", replace):
        assert command(router, "restart_daemon") == "ok"
    assert list(daemons(router).values()) == [DAEMON + ["--standby"]]

    with router.intercept("nft", "list *", f"rm {router.executable}"):
        assert command(router, "restart_daemon") == "luci_restart_spawn_failed"


def test_warmup_spawns_a_standby_only_when_one_is_needed(router):
    assert command(router, "cmd_standby_warmup") == "false"
    router.configure(nodes_json=[{"name": "a"}])
    full = start_daemon(router)
    assert command(router, "cmd_standby_warmup") == "false"
    router.configure(api_port=API_PORT + 1)
    assert command(router, "cmd_standby_warmup") == "false"
    full.stop()

    holding_a_lock = f"echo $$; exec {router.executable} cmd_standby_warmup 9>/tmp/lock"
    caller_session, spawned = router.run("sh", "-c", holding_a_lock).stdout.split()
    assert spawned == "true"
    assert router.router.port_open(API_PORT + 1)
    [pid] = daemons(router)
    assert router.read(f"/proc/{pid}/stat").split()[5] != caller_session
    held = {os.readlink(link) for link in router.path(f"/proc/{pid}/fd").iterdir()}
    assert {target for target in held if not target.startswith("socket:")} == {"/dev/null"}


def test_clear_runtime(sandbox):
    sandbox.configure(runtime_node="a", selected_node="a")
    assert call(sandbox, "clear_runtime") == "ok"
    assert sandbox.settings().items() >= {"runtime_node": None, "selected_node": "a"}.items()

    lock = sandbox.path(sandbox.store("config.lock"))
    lock.unlink()
    lock.symlink_to(lock.name)
    error = call(sandbox, "clear_runtime")
    assert error.startswith("open config.lock lock failed: ")
    assert sandbox.events() == [("evt_runtime_clear_failed", [error])]
