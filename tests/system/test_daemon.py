"""The daemon's life: a LAN client's packets while it runs, and the router after each way out."""

import contextlib
import hashlib
import ipaddress
import json
import signal
import socket

import pytest

from lab import (Response, certificates, encrypt, network, seed_nodes, start_daemon, store_name,
                 stored_nodes, wait_until, wardens)
from lab.dns import query
from lab.panels import Node
from lab.panels.account import default_nodes
from lab.proxy import DIRECTLY, route_of_newest_connection
from lab.stores import run_log
from operator_site import log_in, publish_settings
from uplinks import UPLINKS, name_uplink

HK, JP, US = NODES = default_nodes()
PAGE = "www.example.com"


class Household:
    """A lab with nodes that carry traffic, and a page that tells the client how it came."""

    def __init__(self, lab):
        self.lab = lab
        self.page = lab.web_host(PAGE, lambda _: route_of_newest_connection(lab))
        lab.web_host("www.gstatic.com", Response(status=204))
        lab.serve_nodes(NODES)
        self.before = lab.network_state()

    def route(self):
        return self.lab.client.fetch(self.page.http_url).text

    def engines(self):
        return engines(self.lab)

    def kill_engine(self, how):
        self.lab.run("kill", how, *self.engines())

    def log_in(self):
        panel = self.lab.panel()
        publish_settings(self.lab, panel)
        assert log_in(self.lab, panel)["ok"]
        self.lab.ok("config", "node", HK.name)
        return panel

    def assert_untouched(self):
        assert self.lab.network_state() == self.before
        assert self.lab.client.resolve(PAGE) == [self.page.address]
        assert self.route() == DIRECTLY
        assert self.engines() == []
        assert self.lab.settings().get("runtime_node") is None


def engines(lab):
    return [pid for pid, words in lab.processes().items()
            if words[:4] == ["/usr/bin/mihomo", "-f", "-", "-d"]]


# Programs that only name the engine's file, in their arguments or in a script.
BYSTANDERS = [
    ("sh", "-c", "sleep 1000 # /usr/bin/mihomo"),
    ("sh", "-c", "sleep 1000; :", "/usr/bin/mihomo.bak"),
    ("sh", "-c", "sleep 1000; :", "/usr/bin/mihomo", "-f", "-", "-d", "/etc/nimbo"),
    ("tail", "-f", "/usr/bin/mihomo"),
]


def start_bystanders(lab):
    return [lab.start(*argv) for argv in BYSTANDERS]


def ended(bystanders):
    return [str(each) for each in bystanders if not each.running]


@pytest.fixture
def home(lab):
    return Household(lab)


def event_keys(lab):
    return [key for key, _ in lab.events()]


def failure_of(daemon):
    """The error that `start` prints. A signal cuts short the pause that follows."""
    answer = json.loads(wait_until(lambda: daemon.stdout))
    assert daemon.stop() == 1 and answer.keys() == {"error", "ok"} and not answer["ok"]
    return answer["error"]


@pytest.mark.parametrize("run_mode, ending", [
    ("redir-host", signal.SIGTERM),
    ("fake-ip", signal.SIGINT),
    ("tun", signal.SIGHUP),
    ("fake-ip-mix", signal.SIGTERM),
])
def test_each_run_mode_carries_the_lan_until_a_signal(lab, home, run_mode, ending):
    home.log_in()
    lab.ok("config", "run_mode", run_mode)
    earlier = len(lab.events())
    daemon = start_daemon(lab)

    assert event_keys(lab)[earlier:earlier + 7] == [
        "evt_proxy_starting", "evt_core_found", "evt_config_ready", "evt_core_ready",
        "evt_netrules_applying", "evt_netrules_applied_v4", "evt_proxy_started"]
    assert lab.client.resolve(PAGE)[0].startswith("198.18.") == run_mode.startswith("fake-ip")
    if lab.engine.events("start"):  # Only the stand-in keeps a record.
        assert PAGE in [query["host"] for query in lab.engine.events("dns")]
    assert home.route() == HK.name
    assert lab.ok("status")["connected"]

    assert daemon.stop(ending) == 0 and daemon.stdout == ""
    assert not lab.path("query.sock").exists()
    home.assert_untouched()


def test_fake_addresses_inside_a_private_network_still_reach_the_engine(lab, home):
    fake_range = ipaddress.ip_network("10.200.0.0/16")  # inside 10.0.0.0/8, which is let pass
    home.log_in()
    lab.ok("config", "run_mode", "fake-ip")
    lab.ok("config", "dns_config", json.dumps({"enabled": True, "fakeip_range": str(fake_range)}))
    daemon = start_daemon(lab)

    assert ipaddress.ip_address(lab.client.resolve(PAGE)[0]) in fake_range
    assert home.route() == HK.name
    assert daemon.stop() == 0


@pytest.mark.parametrize("run_mode, how", [("fake-ip", "-TERM"), ("tun", "-KILL")])
def test_the_engines_death_gives_the_network_back(lab, home, run_mode, how):
    seed_nodes(lab, run_mode=run_mode)
    daemon = start_daemon(lab)
    home.kill_engine(how)

    assert failure_of(daemon).startswith("引擎异常退出: engine_")
    assert "evt_engine_died" in event_keys(lab)
    home.assert_untouched()


@pytest.mark.parametrize("daemon_state", [None, signal.SIGSTOP], ids=["alive", "frozen"])
def test_stop_ends_the_daemon_and_its_engine(lab, home, daemon, daemon_state):
    if daemon_state:
        daemon.send_signal(daemon_state)
    assert lab.ok("stop") == {"running": False}
    daemon.wait()
    wait_until(lambda: not home.engines())
    home.assert_untouched()


def fetched_directly(lab):
    """Whether the client finds the page and has it, directly, each within a second."""
    with contextlib.suppress(OSError, ValueError):
        with lab.client.new_socket(kind=socket.SOCK_DGRAM) as channel:
            channel.settimeout(1)
            channel.connect((network.ROUTER, 53))
            [address] = query(channel, PAGE, "A")
        with lab.client.new_socket() as channel:
            channel.settimeout(1)
            channel.connect((address, 80))
            channel.sendall(f"GET / HTTP/1.1\r\nHost: {PAGE}\r\nConnection: close\r\n\r\n".encode())
            return channel.makefile("rb").read().endswith(DIRECTLY.encode())
    return False


@pytest.mark.parametrize("run_mode", ["redir-host", "fake-ip", "tun"])
def test_a_killed_daemon_soon_leaves_the_lan_its_web(lab, home, run_mode):
    seed_nodes(lab, run_mode=run_mode)
    start_daemon(lab).stop(signal.SIGKILL)

    wait_until(lambda: fetched_directly(lab), "the LAN's web", timeout=5)
    wait_until(lambda: not wardens(lab), "the proxy to be undone")
    home.assert_untouched()


def test_a_reapply_while_the_daemon_leaves_puts_nothing_back(lab, home):
    """fw4 reloads just as the daemon gives the network back: the leaving daemon's word holds."""
    seed_nodes(lab, run_mode="tun")
    daemon = start_daemon(lab)
    held, go = "/run/revert-held", "/run/revert-go"
    with lab.intercept("uci", "commit dhcp", f"touch {held}; until [ -e {go} ]; do sleep .05; done"):
        daemon.send_signal(signal.SIGTERM)
        wait_until(lambda: lab.path(held).exists(), "the daemon to give the network back")
        reapply = lab.start(lab.executable, "firewall-reapply")
        with contextlib.suppress(TimeoutError):
            reapply.wait(timeout=2)
        lab.write(go, "")
        assert daemon.wait() == 0
    assert reapply.wait() == 0 and json.loads(reapply.stdout)["data"] == {"active": False}
    home.assert_untouched()


def test_a_reapply_that_found_the_proxy_down_leaves_a_starting_daemon_its_diversion(lab):
    """The re-apply is held at its teardown while a daemon starts beside it."""
    seed_nodes(lab)
    held, go = "/run/teardown-held", "/run/teardown-go"
    hold_once = f"[ -e {held} ] || {{ touch {held}; until [ -e {go} ]; do sleep .05; done; }}"
    with lab.intercept("nft", "-a list ruleset", hold_once):  # The teardown's look at the rules.
        reapply = lab.start(lab.executable, "firewall-reapply")
        wait_until(lambda: lab.path(held).exists(), "the re-apply to tear down")
        daemon = lab.start(lab.executable, "start")
        wait_until(lambda: ("evt_core_ready", []) in lab.events(), "the engine")
        with contextlib.suppress(TimeoutError):  # Time to divert, were it free to.
            wait_until(lambda: ("evt_proxy_started", []) in lab.events(), timeout=1)
        lab.write(go, "")
        assert reapply.wait() == 0 and json.loads(reapply.stdout)["data"] == {"active": False}
    wait_until(lambda: ("evt_proxy_started", []) in lab.events(), "the proxy to start")
    assert lab.run("nft", "list", "table", "inet", "openwrt", check=False).returncode == 0
    assert daemon.stop() == 0


@pytest.mark.parametrize("at_once", [False, True], ids=["beside a proxy", "two at once"])
def test_a_start_that_refuses_to_run_beside_another_touches_nothing(lab, home, at_once):
    seed_nodes(lab, run_mode="tun")
    starts = [] if at_once else [start_daemon(lab)]
    calls = "/run/tool-calls"
    with contextlib.ExitStack() as intercepts:
        for tool in "nft", "ip", "uci", "kill":
            intercepts.enter_context(lab.intercept(tool, "*", f'echo "$PPID" >>{calls}'))
        starts += [lab.start(lab.executable, "start") for _ in range(2 - len(starts))]
        pids = [start.pid for start in starts]
        [refused] = wait_until(lambda: [start for start in starts if not start.running])
    wait_until(lambda: ("evt_proxy_started", []) in lab.events(), "the proxy to start")

    assert "拒绝" in failure_of(refused)
    callers = lab.read(calls).split() if lab.path(calls).exists() else []
    assert str(pids[starts.index(refused)]) not in callers
    assert home.route() == HK.name and len(home.engines()) == 1
    [running] = [start for start in starts if start.running]
    assert running.stop() == 0
    home.assert_untouched()


def test_the_next_start_cleans_up_after_a_killed_daemon(lab, home):
    seed_nodes(lab, run_mode="tun")
    start_daemon(lab).stop(signal.SIGKILL)
    orphans = home.engines()
    bystanders = start_bystanders(lab)

    lab.configure(run_mode="redir-host")
    daemon = start_daemon(lab)
    assert len(home.engines()) == 1 and home.engines() != orphans
    assert home.route() == HK.name
    assert daemon.stop() == 0
    home.assert_untouched()
    assert ended(bystanders) == []


@pytest.mark.parametrize("run_mode", ["redir-host", "tun"])
def test_a_start_on_a_clean_router_has_nothing_to_undo_and_undoes_nothing(lab, home, run_mode):
    seed_nodes(lab, run_mode=run_mode)
    record = 'echo "$0 $*" >>/run/undone'
    with lab.intercept("nft", "*delete *", record), lab.intercept("ip", "*del*|*flush*", record):
        daemon = start_daemon(lab)
        assert not lab.path("/run/undone").exists(), lab.read("/run/undone")
    assert home.route() == HK.name
    assert daemon.stop() == 0
    home.assert_untouched()


def test_stop_cleans_up_after_a_killed_daemon(lab, home):
    seed_nodes(lab, run_mode="tun")
    start_daemon(lab).stop(signal.SIGKILL)
    bystanders = start_bystanders(lab)
    lab.ok("stop")
    wait_until(lambda: not home.engines())
    home.assert_untouched()
    assert ended(bystanders) == []


@pytest.mark.parametrize("program, arguments, last_event", [
    ("ip", "rule show", "evt_core_found"),
    pytest.param(None, None, "evt_core_found", id="while the engine starts",
                 marks=pytest.mark.scripted_engine(reason="holds the engine before it listens")),
    # The first load is the loopback guard's, before the engine starts; the second the diversion's.
    ("nft", "-f *", "evt_netrules_applied_v4"),
])
def test_a_signal_during_the_start_is_honoured(lab, home, program, arguments, last_event):
    seed_nodes(lab)
    if program:
        second_load = "[ -e /run/loaded ] && kill $PPID; : >/run/loaded"
        with lab.intercept(program, arguments, second_load if program == "nft" else "kill $PPID"):
            assert lab.start(lab.executable, "start").wait() == 0
    else:
        lab.engine.script(hang="before_listen")
        daemon = lab.start(lab.executable, "start")
        wait_until(lambda: lab.engine.events("start"))
        daemon.send_signal(signal.SIGTERM)
        lab.engine.script(hang=None)
        assert daemon.wait() == 0
    assert event_keys(lab)[-1] == last_event
    home.assert_untouched()


@pytest.mark.parametrize("program, arguments, error", [
    ("nft", "-f *", "loopback 防护安装失败: "),  # The engine may not listen unguarded.
    ("ip", "rule add *", "firewall apply 失败: "),
    ("uci", "add_list *127.0.0.1#*", "dnsmasq 配置失败: "),
])
def test_a_half_made_diversion_is_undone(lab, home, program, arguments, error):
    seed_nodes(lab)
    with lab.intercept(program, arguments, "exit 1"):
        daemon = lab.start(lab.executable, "start")
        assert daemon.wait() == 1
    assert json.loads(daemon.stdout)["error"].startswith(error)
    home.assert_untouched()


def test_an_engine_that_dies_while_starting_leaves_no_routing_rules(lab, home):
    seed_nodes(lab, run_mode="tun")
    lab.write("/usr/bin/mihomo", """#!/bin/sh
        [ "$1" = -f ] && ip rule add pref 9001 iif nimbo_tun lookup 2022
        exit 1""", mode=0o755)
    assert lab.start(lab.executable, "start").wait() == 1
    home.assert_untouched()


def test_a_start_that_cannot_succeed_says_why(sandbox):
    def error():
        return failure_of(sandbox.start(sandbox.executable, "start"))

    assert error() == "无缓存节点，请先登录 / refresh"
    sandbox.configure(nodes_json="{}")
    assert error() == "节点列表为空"
    seed_nodes(sandbox)
    sandbox.write("/usr/bin/mihomo", "#!/bin/sh\nexit 1\n", mode=0o755)
    assert error().startswith("engine_start 失败: ")
    sandbox.path("/usr/bin/mihomo").unlink()
    assert error() == "找不到 mihomo 二进制"


def test_a_router_that_waits_for_its_login_tells_the_flash_once(sandbox):
    def wait_for_login():
        daemon = sandbox.start(sandbox.executable, "start")
        assert failure_of(daemon) == "无缓存节点，请先登录 / refresh"
        return daemon.stderr

    def run_log_bytes():
        return sum(file.stat().st_size for file in sandbox.path("logs").glob("*"))

    wait_for_login()
    written = run_log_bytes()
    said = [wait_for_login() for _ in range(4)]
    assert run_log_bytes() == written
    assert run_log(sandbox).count("daemon 未配置") == 1
    # The system log, which lives in memory, hears of every try.
    assert all("daemon 未配置" in text for text in said)

    # Once it has been configured, the next wait is a first one again.
    seed_nodes(sandbox)
    sandbox.write("/usr/bin/mihomo", "#!/bin/sh\nexit 1\n", mode=0o755)
    assert failure_of(sandbox.start(sandbox.executable, "start")).startswith("engine_start 失败")
    sandbox.configure(nodes_json="[]")
    wait_for_login()
    assert run_log(sandbox).count("daemon 未配置") == 2


@pytest.mark.scripted_engine(reason="ends the engine's first start with the status of a crash")
@pytest.mark.parametrize("stage, status, set_aside", [
    ("running", 2, True), ("before_listen", 2, False), ("running", 1, False),
], ids=["crash-after-taking-the-document", "crash-while-reading-it", "refusal"])
def test_an_engine_that_crashes_at_its_start_is_retried_without_its_cache(lab, home, stage, status,
                                                                          set_aside):
    seed_nodes(lab)
    lab.write("mihomo/cache.db", "damaged")
    lab.engine.script(starts=[{"exit": stage, "exit_code": status}])
    start_daemon(lab)
    assert lab.path("mihomo/cache.db.damaged").exists() == set_aside
    assert home.route() == HK.name


@pytest.mark.scripted_engine(reason="panics on the document at its start, as on a group's filter")
def test_a_document_that_the_engine_panics_on_at_its_start_is_refused_untried_again(sandbox):
    panic = "panic: invalid script 'x'"
    seed_nodes(sandbox)
    sandbox.write("mihomo/cache.db", "choices")
    sandbox.engine.script(exit="before_listen", exit_code=2, last_words=[
        panic, "", "goroutine 1 [running]:", "main.main()"])
    assert failure_of(sandbox.start(sandbox.executable, "start")).startswith("engine_start 失败")
    # As its test would have: no document started twice, the last words its reason, and the
    # choices not set aside, for the engine never read them.
    log = run_log(sandbox)
    assert sandbox.engine.events("start") and "次重试启动" not in log
    assert f"reason={panic}" in log
    assert not sandbox.path("mihomo/cache.db.damaged").exists()


def test_a_custom_exit_that_cannot_be_written_is_left_out_and_the_nodes_carry_the_lan(lab, home):
    seed_nodes(lab)
    lab.write(store_name(lab.data_dir, "custom_exits"), encrypt(json.dumps({
        "list": [{"type": "wireguard", "server": "exit.example.net", "port": 2408,
                  "private_key": "not Base64", "local_address": ["172.16.0.2/32"]}],
        "selected": 0, "enabled": True})))
    start_daemon(lab)
    assert home.route() == HK.name
    assert "自定义出口无法写出，已略去" in run_log(lab)


HOLDER = ("import socket, sys, time\n"
          "held = [socket.create_server(('0.0.0.0', int(port))) for port in sys.argv[1:]]\n"
          "time.sleep(600)")


def hold(lab, *ports):
    """A program that is not the engine, listening on `ports`."""
    holder = lab.start("python3", "-c", HOLDER, *map(str, ports))
    wait_until(lambda: all(lab.router.port_open(port) for port in ports), "the holder to listen")
    return holder


def test_redirect_and_dns_ports_that_another_program_holds_move_and_the_lan_follows(lab, home):
    seed_nodes(lab, run_mode="redir-host")
    holder = hold(lab, 7892, 1053)
    start_daemon(lab)
    assert home.route() == HK.name
    assert "redirect to :7893" in lab.run("nft", "list", "ruleset").stdout
    # A reapply after the firewall's reload reads the stored settings.
    assert lab.ok("firewall-reapply") == {"active": True}
    assert home.route() == HK.name
    assert holder.running


def test_controller_and_mixed_ports_that_another_program_holds_move_and_the_commands_follow(
        lab, home):
    seed_nodes(lab)
    holder = hold(lab, 9090, 7890)
    start_daemon(lab)
    assert (lab.settings()["api_port"], lab.settings()["mixed_port"]) == (9091, 7891)

    lab.ok("mode", "global")
    assert lab.engine.api("/configs", port=9091).json["mode"] == "global"
    assert lab.ok("select", JP.name)["hot_switched"]
    assert lab.engine.api("/proxies/PROXY", port=9091).json["now"] == JP.name
    assert [group["now"] for group in lab.ok("groups")["groups"] if group["name"] == "PROXY"] == [
        JP.name]
    status = lab.ok("status")
    assert status["connected"] and status["runtime_node"] == JP.name
    assert holder.running


UDP_HOLDER = ("import os, socket, sys, time\n"
              "held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "held.bind(('0.0.0.0', int(sys.argv[1])))\n"
              "os.setgid(65534), os.setuid(65534)\n"
              "print('bound', flush=True)\n"
              "time.sleep(600)")


# Each of the engine's listeners but its controller binds UDP as well as TCP.
@pytest.mark.parametrize("run_mode, port, listener", [
    ("redir-host", 7890, "mixed-port"),
    ("redir-host", 7892, "redir-port"),
    ("fake-ip", 7895, "tproxy-port"),
    ("fake-ip", 1053, "dns"),
])
def test_a_port_that_another_user_holds_for_udp_alone_moves(lab, home, run_mode, port, listener):
    seed_nodes(lab, run_mode=run_mode)
    holder = lab.start("python3", "-c", UDP_HOLDER, str(port))
    wait_until(lambda: holder.stdout, "the holder to bind")
    start_daemon(lab)
    config = lab.engine_start_config()
    assert (config["dns"]["listen"] if listener == "dns" else config[listener]) in (
        port + 1, f"0.0.0.0:{port + 1}")
    assert home.route() == HK.name
    assert lab.client.resolve(PAGE)  # In fake-ip mode, a fake address.
    assert holder.running


def test_a_pre_proxy_port_that_another_program_holds_moves(lab):
    publish_settings(lab, preProxy={"enabled": True, "nodes": [
        {"name": "front", "type": "trojan", "server": "front.example.net", "port": 443,
         "password": "secret"}]})
    seed_nodes(lab, mode="direct")
    holder = hold(lab, 2091)
    start_daemon(lab)
    (listener,) = lab.engine_start_config()["listeners"]
    assert listener["port"] == 2092 and lab.router.port_open(2092)
    assert "前置代理监听端口 2091 被占，本次改用 2092" in run_log(lab)
    assert holder.running


LISTENER = "import socket, sys, time; s = socket.create_server(('127.0.0.1', 7890)); time.sleep(600)"


@pytest.mark.scripted_engine(reason="delays the engine's listening for a stranger to come first")
def test_a_port_taken_while_the_engine_starts_fails_the_start_without_lsof(sandbox):
    seed_nodes(sandbox)
    sandbox.run("mount", "--bind", "/dev/null", "/usr/bin/lsof")  # Stock OpenWrt has none.
    sandbox.engine.script(start_delay_ms=1500)
    daemon = sandbox.start(sandbox.executable, "start")
    wait_until(lambda: sandbox.engine.events("start"), "the engine to be spawned")
    stranger = sandbox.start("python3", "-c", LISTENER)
    wait_until(lambda: sandbox.router.port_open(7890), "the stranger to listen")
    assert failure_of(daemon) == "engine_start 失败: engine_start_failed"
    assert f"port_owned_by_other(port=7890, owner_pids=[{stranger.pid}]" in run_log(sandbox)
    assert stranger.running


@pytest.mark.parametrize("total, given, limit", [
    ("131072 kB", None, "48MiB"),
    ("1000000 kB", None, "244MiB"),
    ("4194304 kB", None, "256MiB"),
    ("abc kB", None, None),
    ("131072 kB", "", ""),
])
def test_the_engine_inherits_a_memory_limit(sandbox, total, given, limit):
    seed_nodes(sandbox)
    sandbox.write("/tmp/meminfo", f"MemFree: 1 kB\nMemTotal:   {total}\n")
    sandbox.run("mount", "--bind", "/tmp/meminfo", "/proc/meminfo")
    sandbox.start(sandbox.executable, "start", "--standby", env={"GOMEMLIMIT": given})

    def environment():
        # The lab's launcher forks for a moment before the engine runs, and a child may be gone
        # before it is read; each has the engine's environment.
        for engine in engines(sandbox):
            with contextlib.suppress(OSError):
                if text := sandbox.read(f"/proc/{engine}/environ"):
                    return dict(entry.partition("=")[::2] for entry in text.split("\0"))
        return None

    assert wait_until(environment).get("GOMEMLIMIT") == limit


def test_a_standby_daemon_leaves_the_router_to_the_full_one(lab, home):
    seed_nodes(lab)
    standby = lab.start(lab.executable, "start", "--standby")
    wait_until(lambda: lab.settings().get("binary_path"))
    assert lab.network_state() == home.before and lab.events() == []
    assert lab.router.port_open(9090) and not lab.router.port_open(7895)

    start_daemon(lab)
    diverted = lab.network_state()
    assert standby.stop() == 0
    assert lab.network_state() == diverted and lab.path("query.sock").exists()
    assert lab.ok("status")["connected"] and home.route() == HK.name

    late = lab.run(lab.executable, "start", "--standby", check=False)
    assert late.returncode == 1 and "standby 拒绝启动" in late.stdout
    assert home.route() == HK.name


def test_firewall_reapply_restores_flushed_rules(lab, home):
    seed_nodes(lab, run_mode="tun")
    start_daemon(lab)
    diverted = lab.network_state()
    lab.run("nft", "flush", "ruleset")
    lab.run("nft", "-f", "/etc/fw4.nft")

    assert lab.ok("firewall-reapply") == {"active": True}
    assert lab.network_state() == diverted and home.route() == HK.name


@pytest.mark.parametrize("lan_masquerades", [False, True], ids=["routed", "masquerading"])
def test_a_side_router_diverts_its_lan(lab, home, lan_masquerades):
    # Its default route leaves by the LAN, to the household's own router; the uplink stays.
    lab.run("ip", "route", "add", "default", "via", network.CLIENT, "dev", "lan0", "metric", "500")
    if lan_masquerades:
        lab.run("uci", "set", "firewall.@zone[0].masq=1")
        lab.run("uci", "commit", "firewall")
    seed_nodes(lab)
    start_daemon(lab)
    assert home.route() == HK.name


BACKUP, BACKUP_PEER = "203.0.113.1", "203.0.113.2"


def raise_backup_uplink(lab, device="wan1", link_settings=""):
    """A second uplink to the same internet, `device`, without a default route. A port forward on
    it has fw4 accept whatever was redirected there."""
    lab.run("ip", "link", "add", device, "index", "30", "type", "veth", "peer", "name", "eth1",
            "index", "31", "netns", "wan")
    lab.run("ip", "-batch", "-", stdin=f"address add {BACKUP}/24 dev {device}\n"
            f"link set {device} up\n{link_settings}")
    lab.wan.run("ip", "-batch", "-", stdin=f"address add {BACKUP_PEER}/24 dev eth1\n"
                f"link set eth1 up\nroute add {BACKUP} dev eth1 table local\n")
    lab.run("nft", "-f", "-", stdin=f"""
        add chain inet fw4 dstnat {{ type nat hook prerouting priority dstnat; }}
        add rule inet fw4 dstnat iifname "{device}" tcp dport 8080 dnat ip to {network.CLIENT}:4433
        insert rule inet fw4 input iifname "{device}" ct status dnat accept
        insert rule inet fw4 forward iifname "{device}" ct status dnat accept
    """)


def name_backup_uplink(lab):
    for assignment in ("network.wanb=interface", "network.wanb.device=wan1",
                       "network.wanb.proto=dhcp"):
        lab.run("uci", "set", assignment)
    lab.run("uci", "add_list", "firewall.@zone[1].network=wanb")
    lab.run("uci", "commit")


def answered_on_backup_uplink(lab):
    """Whether a WAN host that asks the router for a name there has a reply, empty or not."""
    with lab.wan.connect(BACKUP, 53, socket.SOCK_DGRAM) as channel:
        channel.settimeout(1)
        try:
            query(channel, PAGE, "A")
        except (TimeoutError, ConnectionRefusedError):
            return False
        return True


# The uplink is named in the firewall's settings, and its device raised, before or after the start.
# In these modes the engine's DNS answers whatever is redirected to it, a WAN host's query too.
@pytest.mark.parametrize("run_mode", ["redir-host", "fake-ip-mix"])
@pytest.mark.parametrize("named_late, raised_late", [(False, False), (False, True), (True, True)],
                         ids=["backup", "late device", "late uplink"])
def test_a_wan_device_without_a_default_route_is_left_alone(lab, home, named_late, raised_late,
                                                            run_mode):
    steps = [name_backup_uplink, raise_backup_uplink]
    early = [step for step, late in zip(steps, (named_late, raised_late)) if not late]
    for step in early:
        step(lab)
    seed_nodes(lab, run_mode=run_mode)
    start_daemon(lab)
    for step in steps:
        if step not in early:
            step(lab)

    # From its first packet, for the rules take only what arrives on the LAN side.
    assert not answered_on_backup_uplink(lab)
    assert home.route() == HK.name


def table(lab):
    return lab.run("nft", "list", "table", "inet", "openwrt", check=False).stdout


def add_uplink(lab, kind):
    device, link_settings = name_uplink(lab, kind)
    raise_backup_uplink(lab, device, link_settings)
    return device


def name_guest_network(lab):
    """A guest network on a port of its own, in a zone of its own: the LAN side grows."""
    for assignment in ("network.guest=interface", "network.guest.device=lan1",
                       "network.guest.proto=static", "firewall.guest=zone",
                       "firewall.guest.name=guest", "firewall.guest.network=guest"):
        lab.run("uci", "set", assignment)
    lab.run("uci", "commit")


def raise_guest_port(lab):
    lab.run("ip", "link", "add", "lan1", "type", "veth", "peer", "name", "lan1p")


@pytest.mark.parametrize("run_mode", ["redir-host", "tun"])
@pytest.mark.parametrize("late", [False, True], ids=["at the start", "later"])
@pytest.mark.parametrize("uplink", UPLINKS)
def test_an_uplink_that_only_netifd_names_is_left_alone(lab, home, uplink, late, run_mode):
    if not late:
        add_uplink(lab, uplink)
    seed_nodes(lab, run_mode=run_mode)
    start_daemon(lab)
    if late:
        add_uplink(lab, uplink)

    assert not answered_on_backup_uplink(lab)
    assert home.route() == HK.name


HOTSPOT = """
config wifi-iface 'hotspot_radio0'
\toption device 'radio0'
\toption mode 'ap'
\toption network 'hotspot'
"""


def add_hotspot(lab):
    """An access point in a zone of its own, whose device only netifd names."""
    lab.write("/etc/config/wireless", lab.read("/etc/config/wireless") + HOTSPOT)
    for assignment in ("network.hotspot=interface", "network.hotspot.proto=static",
                       "firewall.hotspot=zone", "firewall.hotspot.name=hotspot",
                       "firewall.hotspot.network=hotspot"):
        lab.run("uci", "set", assignment)
    lab.run("uci", "commit")
    lab.run("ip", "link", "add", "phy0-ap1", "type", "veth", "peer", "name", "ap1")
    return '"phy0-ap1"'


# netifd is busy while the rules are applied again: by the daemon, for a LAN port that comes up, or by
# `firewall-reapply`, a process of its own, after fw4 reloads. What only netifd names stays as it was,
# on either side.
@pytest.mark.parametrize("reapplier", ["daemon", "fw4 reload"])
@pytest.mark.parametrize("netifd", ["sleep 10", """echo '{"interface": []}'; exit"""],
                         ids=["hanging", "empty"])
def test_what_only_netifd_names_stays_as_it_was_while_netifd_is_busy(lab, home, netifd, reapplier):
    add_uplink(lab, "Wi-Fi client")
    access_point = add_hotspot(lab)
    seed_nodes(lab, run_mode="redir-host")
    start_daemon(lab)
    assert access_point in table(lab)
    name_guest_network(lab)
    applied = table(lab)
    with lab.intercept("ubus", "*", netifd):
        if reapplier == "daemon":
            raise_guest_port(lab)
            wait_until(lambda: table(lab) not in ("", applied), "the rules to be applied again")
            assert '"lan1"' in table(lab)
        else:
            assert lab.ok("firewall-reapply") == {"active": True}
        assert not answered_on_backup_uplink(lab)
        assert access_point in table(lab)
    assert home.route() == HK.name


def test_a_new_lan_port_amid_steady_link_events_is_soon_diverted(lab, home):
    seed_nodes(lab, run_mode="redir-host")
    start_daemon(lab)
    # A flapping link, as a bad cable or a port that renegotiates makes one.
    lab.run("ip", "link", "add", "flap0", "type", "veth", "peer", "name", "flap1")
    lab.start("sh", "-c", "while :; do ip link set flap0 up; sleep 0.1; "
              "ip link set flap0 down; sleep 0.1; done")
    name_guest_network(lab)
    raise_guest_port(lab)

    wait_until(lambda: '"lan1"' in table(lab), "the rules to take the new port", timeout=5)


def test_an_apply_that_fails_after_a_lan_change_is_tried_again(lab, home):
    seed_nodes(lab, run_mode="redir-host")
    start_daemon(lab)
    name_guest_network(lab)

    with lab.intercept("nft", "-f -", "echo denied >&2; exit 2"):
        raise_guest_port(lab)
        # The rules in place do not know the new port, so they are taken away, and nothing is
        # diverted. The loopback stays guarded while the engine runs.
        wait_until(lambda: table(lab) == "", "the failed apply to be undone")
        assert lab.run("nft", "list", "table", "inet", "openwrt_loopback", check=False).stdout
    wait_until(lambda: '"lan1"' in table(lab), "the apply to be tried again")
    assert home.route() == HK.name


def await_node(lab, name):
    wait_until(lambda: name in lab.engine.api("/proxies").json["proxies"], f"a reload with {name}")


@pytest.mark.parametrize("mode, route", [("global", HK.name), ("direct", "DIRECT")])
def test_node_and_mode_survive_a_refresh_and_a_restart(lab, home, mode, route):
    panel = home.log_in()
    daemon = start_daemon(lab)
    engines = home.engines()
    lab.ok("mode", mode)
    assert home.route() == route

    def as_chosen():
        # A real engine resets the connections that are open while it reloads.
        with contextlib.suppress(ConnectionResetError):
            return lab.engine.api("/configs").json["mode"] == mode and home.route() == route

    panel.nodes.insert(0, Node("新加坡", "sg.example.net"))
    lab.ok("refresh")
    await_node(lab, "新加坡")
    wait_until(as_chosen)
    assert home.engines() == engines

    assert daemon.stop() == 0
    start_daemon(lab)
    assert as_chosen()


def test_a_reload_that_drops_the_node_in_use_leaves_the_proxy_connected(lab, home, daemon):
    lab.configure(nodes_json=stored_nodes([JP, US]))
    wait_until(lambda: lab.settings()["selected_node"] is None)

    assert lab.settings()["runtime_node"] == lab.engine.api("/proxies/PROXY").json["now"]
    assert lab.ok("status")["connected"]
    assert lab.ok("firewall-reapply") == {"active": True}
    assert home.route() in (JP.name, US.name)


# The daemon writes the settings only where a new list dropped a node that they name: a write of its
# own would take the place of one that another process made meanwhile, and costs a router's flash
# and processor the whole list each time.
def test_a_new_list_that_drops_no_chosen_node_leaves_the_settings_as_they_were_written(lab, daemon):
    lab.configure(nodes_json=stored_nodes([*NODES, Node("新加坡", "sg.example.net")]))
    written = lab.path(lab.store("config")).stat()
    wait_until(lambda: lab.ok("status")["nodes_running"] == 4, "the new list to run")
    now = lab.path(lab.store("config")).stat()
    assert (now.st_ino, now.st_mtime_ns) == (written.st_ino, written.st_mtime_ns)


@pytest.mark.scripted_engine(reason="refuses a node list on cue")
def test_a_refused_node_list_is_given_up_and_the_next_one_taken(lab, home, daemon):
    lab.engine.script(refuse="poison")
    lab.configure(nodes_json=stored_nodes([HK, Node("poison", "poison.example.net")]))
    wait_until(lambda: ("evt_node_reload_failed", ["1"]) in lab.events())
    assert home.route() == HK.name

    lab.configure(nodes_json=stored_nodes([HK, Node("新加坡", "sg.example.net")]))
    await_node(lab, "新加坡")
    # The engine would refuse the same document again.
    refused = [event["text"] for event in lab.engine.events("refused")]
    assert 0 < len(refused) == len(set(refused))
    assert [params for key, params in lab.events() if key == "evt_node_reload_failed"] == [["1"]]


@pytest.mark.scripted_engine(reason="drops every reload on cue")
def test_a_node_list_whose_reload_the_engine_drops_is_sent_once(lab, home, daemon):
    lab.engine.script(answers=[{"request": "PUT /configs", "status": None}])
    lab.configure(nodes_json=stored_nodes([HK, Node("韩国", "kr.example.net")]))
    wait_until(lambda: "evt_node_reload_failed" in event_keys(lab))
    # The engine's test took the document that its controller drops: it would drop it again.
    assert [params for key, params in lab.events() if key == "evt_node_reload_failed"] == [["1"]]
    assert len(reloads(lab)) == 1
    assert home.route() == HK.name

    lab.engine.script(answers=None)
    lab.configure(nodes_json=stored_nodes([HK, Node("新加坡", "sg.example.net")]))
    await_node(lab, "新加坡")
    assert len(reloads(lab)) == 2


def reloads(lab):
    return [request for request in lab.engine.events("request")
            if request["method"] == "PUT" and request["path"] == "/configs"]


def test_config_restarts_the_proxy_and_undoes_a_change_that_it_cannot_start_with(lab, home):
    seed_nodes(lab)
    lab.run("/etc/init.d/openwrt", "start")
    wait_until(lambda: "evt_proxy_started" in event_keys(lab))

    assert lab.ok("config", "run_mode", "fake-ip-mix")["reloaded"]
    wait_until(lambda: event_keys(lab).count("evt_proxy_started") == 2)
    assert "redirect to :7892" in lab.run("nft", "list", "ruleset").stdout
    assert home.route() == HK.name

    lab.write("/etc/init.d/openwrt", "#!/bin/sh\nexit 1\n", mode=0o755)
    assert not lab.nimbo("config", "tun", "false")["ok"]
    assert lab.settings()["run_mode"] == "fake-ip-mix"


def test_a_config_change_right_after_a_restart_is_applied_too(lab, home):
    seed_nodes(lab)
    lab.run("/etc/init.d/openwrt", "start")
    wait_until(lambda: "evt_proxy_started" in event_keys(lab))

    assert lab.ok("config", "run_mode", "redir-host")["reloaded"]
    assert lab.ok("config", "ipv6", "on")["reloaded"]
    wait_until(lambda: "evt_netrules_applied_dual" in event_keys(lab))
    assert lab.ok("status")["ipv6_enabled"]
    assert lab.engine_start_config()["ipv6"] is True
    assert "addr-unreachable" not in lab.run("nft", "list", "ruleset").stdout
    assert home.route() == HK.name


def test_the_labs_nodes_speak_trojan(lab, home):
    if not lab.nodes_speak_protocols:
        pytest.skip("needs a real engine to serve the nodes; script/engine builds the pinned one")

    def page_through(node, password):
        address = lab.client.resolve(node.server)[0]
        with certificates.client_context().wrap_socket(
                lab.client.connect(address, node.port), server_hostname=node.server) as channel:
            channel.sendall(b"%s\r\n\1\3%c%s\0\x50\r\nGET / HTTP/1.1\r\n\r\n" % (
                hashlib.sha224(password.encode()).hexdigest().encode(), len(PAGE), PAGE.encode()))
            return channel.makefile("rb").read()

    assert page_through(HK, HK.password).startswith(b"HTTP/1.1 200")
    assert page_through(HK, "wrong") == b""


@pytest.mark.parametrize("server", [
    {"address": "9.9.9.9", "proto": "tls"},
    {"address": "dns.example.org", "proto": "https"},
])
def test_the_users_own_resolver_answers_through_the_node(lab, home, server):
    resolver = lab.dns.serve_securely(server["address"])
    home.log_in()
    lab.ok("config", "run_mode", "redir-host")
    lab.ok("config", "dns_config", json.dumps({"enabled": True, "servers": [server]}))
    daemon = start_daemon(lab)

    assert lab.client.resolve(PAGE) == [home.page.address]
    if not lab.engine.events("start"):  # The stand-in asks plain name servers alone.
        assert PAGE in resolver.queries  # Its foreign answer outranks the domestic resolvers'.
    assert home.route() == HK.name
    assert daemon.stop() == 0


def test_a_pre_proxy_node_goes_to_the_engine_with_its_plugin_and_engine_keys(lab):
    obfs = {"mode": "http", "host": "cdn.example.net"}
    publish_settings(lab, preProxy={"enabled": True, "nodes": [
        {"name": "front", "type": "ss", "server": "front.example.net", "port": 8388,
         "cipher": "aes-128-gcm", "password": "secret", "plugin": "obfs", "plugin-opts": obfs,
         "udp-over-tcp": True}]})
    seed_nodes(lab)
    start_daemon(lab)

    front = next(proxy for proxy in lab.engine_start_config()["proxies"]
                 if proxy["name"].startswith("PreProxy-front"))
    assert (front["plugin"], front["plugin-opts"], front["udp-over-tcp"]) == ("obfs", obfs, True)
