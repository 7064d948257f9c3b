"""The stand-in engine, its reader and what an engine refuses: one that accepts anything proves
nothing."""

import json
import os
import re
import signal
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote

import pytest

from lab import network, wait_until
from lab.verdicts import reason_of_test_run
from lab.engine.config import read_config
from lab.engine.document import Unreadable

stand_in_only = pytest.mark.scripted_engine(
    reason="it tests the stand-in's own reader, scripts the stand-in or reads what it saw")

ODD_NAME = "🇭🇰 a/b?c#d%e"


def node(name, **fields):
    return {"name": name, "type": "trojan", "server": "a", "port": 443, "password": "p"} | fields


def group(name, *members, kind="select"):
    return {"name": name, "type": kind, "proxies": members}


def config(**changes):
    document = {
        "mixed-port": 7890,
        "allow-lan": True,
        "external-controller": "127.0.0.1:9090",
        "proxies": [node("A"), node(ODD_NAME)],
        "proxy-groups": [group("PROXY", "A", ODD_NAME), group("AUTO", "A", kind="fallback")],
        "rules": ["DOMAIN-SUFFIX,direct.example.com,DIRECT", "MATCH,PROXY"],
    }
    changes = {key.replace("_", "-"): value for key, value in changes.items()}
    return json.dumps(document | changes, ensure_ascii=False)


def start(lab, text):
    engine = lab.start("/usr/bin/mihomo", "-f", "-", "-d", "/tmp", stdin=text)
    wait_until(lambda: "configuration complete" in engine.stdout or not engine.running)
    return engine


@pytest.mark.parametrize("changes, reason", [
    ({"proxies": [node("A"), node("A")]}, "^proxy A is the duplicate name$"),
    ({"proxies": [node("PASS")]}, "^proxy PASS is the duplicate name$"),
    ({"proxy_groups": [group("A", "DIRECT")]}, "^proxy group A: the duplicate name$"),
    ({"proxy_groups": [group("G", "A", "B")]}, "'B' not found$"),
    ({"proxy_groups": [group("G")]}, "`use` or `proxies` missing$"),
    ({"proxy_groups": [group("G", "H"), group("H", "A", "G")]}, "^loop is detected in ProxyGroup"),
    ({"rules": ["MATCH,B"]}, r"^rules\[0\] \[MATCH,B\] error: proxy \[B\] not found$"),
    ({"rules": ["MATCH,A", "RULE-SET,x,A"]}, r"^rules\[1\] .* error: rule set \[x\] not found$"),
    ({"rules": ["AND,((NETWORK,udp),(RULE-SET,x)),A"]}, r"rule set \[x\] not found$"),
    ({"rules": ["SUB-RULE,(NETWORK,tcp),x"]}, r"sub-rule \[x\] not found$"),
    ({"rules": ["FINAL,A"]}, r"^rules\[0\] \[FINAL,A\] error: format invalid$"),
    ({"rules": ["FINAL,x,A"]}, "unsupported rule type: FINAL$"),
    ({"rules": ["IP-CIDR,192.0.2.1,A"]}, "payloadRule error$"),
    ({"rules": ["DST-PORT,1-2-3,A"]}, "payloadRule error, invalid range: 1-2-3$"),
    ({"dns": {"nameserver-policy": {"rule-set:x": "192.0.2.1"}}}, "^not found rule-set: x$"),
    ({"proxies": [node("A", port="x"), node(ODD_NAME)]}, "^proxy 0: cannot parse 'port' as int"),
    ({"proxies": [node("A", udp="yes"), node(ODD_NAME)]}, "^proxy 0: 'udp' expected type 'bool'"),
    ({"log_level": "trace"}, "^invalid log-level$"),
    ({"mixed_port": "7890"}, "^yaml: unmarshal errors:\n  line 1: .* !!str `7890` into int$"),
])
@pytest.mark.engine_verdict
def test_an_engine_refuses(sandbox, changes, reason):
    run = sandbox.run("mihomo", "-t", "-f", "-", stdin=config(**changes), check=False)
    assert run.returncode == 1 and re.search(reason, reason_of_test_run(run.stdout)), run.stdout


@stand_in_only
def test_reader_reads_yaml_as_the_engine_does():
    assert read_config("a: off\nb: 1e3\nc: '1'").document == {"a": "off", "b": 1000, "c": "1"}
    with pytest.raises(Unreadable, match="already defined"):
        read_config("mode: rule\nmode: global")


@stand_in_only
def test_looks_like_the_engine_from_outside(sandbox):
    assert sandbox.run("mihomo", "-v").stdout.startswith("Mihomo Meta v1.19.2 linux amd64 with go")
    sandbox.engine.script(refuse="MATCH,B", refusal="rules[0] [MATCH,B] error: proxy [B] not found")
    refused = start(sandbox, config(rules=["MATCH,B"]))
    assert refused.wait() == 1 and 'level=fatal msg="Parse config error: rules[0]' in refused.stdout
    sandbox.engine.script(refuse=None, refusal=None)

    sandbox.router.listen("127.0.0.1", 7892)
    engine = start(sandbox, config(redir_port=7892))
    assert "Redir server error: listen tcp :7892: bind: address already in use" in engine.stdout
    assert (engine.proc / "comm").read_text() == "mihomo\n"
    assert sandbox.processes()[engine.pid] == ["/usr/bin/mihomo", "-f", "-", "-d", "/tmp"]
    assert sandbox.run("lsof", "-ti", "tcp:7890", "-sTCP:LISTEN").stdout == f"{engine.pid}\n"
    sandbox.run("pkill", "-f", "^/usr/bin/mihomo( |$)")
    assert engine.wait() == 0


@stand_in_only
def test_a_listener_without_a_port_leaves_the_others_open(sandbox):
    listeners = [{"name": "bare", "type": "mixed"}, {"name": "in", "type": "mixed", "port": 7899}]
    engine = start(sandbox, config(listeners=listeners))
    assert engine.running, engine.stderr
    assert sandbox.run("lsof", "-ti", "tcp:7899", "-sTCP:LISTEN").stdout == f"{engine.pid}\n"
    sandbox.web_host("far.example.com", "far")
    curl = sandbox.run("curl", "-sS", "-x", "socks5h://127.0.0.1:7899", "http://far.example.com")
    assert curl.stdout == "far"


@stand_in_only
def test_controller(sandbox):
    start(sandbox, config())
    api = sandbox.engine.api

    def failure(*request):
        answer = api(*request)
        return answer.status, answer.json["message"]

    proxies = api("/proxies").json["proxies"]
    assert {"DIRECT", "PASS", "GLOBAL", ODD_NAME} <= proxies.keys()
    assert (proxies["PROXY"]["now"], proxies["PROXY"]["all"]) == ("A", ["A", ODD_NAME])
    assert api("/proxies/PROXY", "PUT", {"name": ODD_NAME}).status == 204
    assert api("/proxies/PROXY").json["now"] == ODD_NAME
    assert failure("/proxies/B/delay") == (404, "Resource not found")
    assert failure("/proxies/A", "PUT", {"name": "A"}) == (400, "Must be a Selector")
    assert "proxy not exist" in failure("/proxies/PROXY", "PUT", {"name": "B"})[1]

    assert api("/configs", "PATCH", {"mode": "Global"}).status == 204
    sandbox.engine.script(refuse="MATCH,B", refusal="rules[0] [MATCH,B] error: proxy [B] not found")
    refused = failure("/configs?force=true", "PUT", {"payload": config(rules=["MATCH,B"])})
    assert refused == (400, "rules[0] [MATCH,B] error: proxy [B] not found")
    assert api("/configs").json["mode"] == "global"
    assert api("/configs?force=true", "PUT", {"payload": config(mixed_port=7891)}).status == 204
    assert sandbox.engine.config()["mixed-port"] == 7891
    assert sandbox.router.port_open(7891) and not sandbox.router.port_open(7890)

    sandbox.engine.script(answers=[{"request": "GET /vers.*", "status": 503, "times": 1}])
    assert [api("/version").status for _ in range(2)] == [503, 200]


@stand_in_only
def test_delays(sandbox):
    start(sandbox, config())
    sandbox.engine.script(delays={ODD_NAME: ["fail", "timeout", 5001, 120]})

    def delay(name, timeout=5000):
        return sandbox.engine.api(f"/proxies/{quote(name, safe='')}/delay?timeout={timeout}")

    assert [delay(ODD_NAME).status for _ in range(3)] == [503, 504, 504]
    assert delay(ODD_NAME).json == {"delay": 120}
    assert delay("A", timeout=32768).status == 400
    with ThreadPoolExecutor(200) as pool:
        assert {answer.status for answer in pool.map(delay, ["A"] * 200)} == {200}


@stand_in_only
def test_scripted_life(sandbox):
    sandbox.engine.script(starts=[{"exit": "before_read", "exit_code": 3}], ignore_sigterm=True)
    assert start(sandbox, config()).wait() == 3
    engine = start(sandbox, config())
    engine.send_signal(signal.SIGTERM)
    wait_until(lambda: sandbox.engine.events("signal"))
    sandbox.engine.script(exit="running", exit_code=-signal.SIGKILL, last_words=["panic"])
    assert engine.wait() == -signal.SIGKILL and engine.stderr == "panic\n"


@stand_in_only
def test_a_stop_signal_ends_the_engine_in_the_middle_of_a_reload(sandbox):
    engine = start(sandbox, config())
    sandbox.engine.script(hang="reload")
    with ThreadPoolExecutor(1) as pool:
        reload = pool.submit(sandbox.engine.api, "/configs", "PUT", {"payload": config()})
        wait_until(lambda: any(e["path"] == "/configs" for e in sandbox.engine.events("request")))
        engine.send_signal(signal.SIGTERM)
        assert engine.wait() == 0
        with pytest.raises(OSError):
            reload.result()


@stand_in_only
def test_mixed_port_follows_rules_and_selections(sandbox):
    for name in "direct.example.com", "far.example.com":
        sandbox.web_host(name, name)
    listener = {"name": "in", "type": "mixed", "port": 7899, "proxy": "AUTO"}
    start(sandbox, config(listeners=[listener]))
    sandbox.engine.api("/proxies/PROXY", "PUT", {"name": ODD_NAME})
    for proxy, url, chain in [
        ("http://127.0.0.1:7890", "http://direct.example.com", ["DIRECT"]),
        ("http://127.0.0.1:7890", "https://far.example.com", [ODD_NAME, "PROXY"]),
        ("socks5h://127.0.0.1:7899", "https://direct.example.com", ["A", "AUTO"]),
    ]:
        assert url.endswith("//" + sandbox.run("curl", "-sS", "-x", proxy, url).stdout)
        assert sandbox.engine.events("connection")[-1]["chain"] == chain

    held = sandbox.router.connect("127.0.0.1", 7890)
    held.sendall(b"CONNECT far.example.com:80 HTTP/1.1\r\n\r\n")
    held.recv(100)
    wait_until(lambda: len(sandbox.engine.events("connection")) == 4)
    wait_until(lambda: sandbox.engine.api("/connections").json["connections"])
    sandbox.engine.api("/connections", "DELETE")
    assert held.recv(1) == b""

    sandbox.engine.script(delays={ODD_NAME: "fail"})
    curl = sandbox.run("curl", "-x", "127.0.0.1:7890", "https://far.example.com", check=False)
    assert curl.returncode != 0


FAKE_IP = {"enable": True, "listen": "0.0.0.0:1053", "enhanced-mode": "fake-ip",
           "fake-ip-filter": ["+.direct.example.com"]}
DIVERSION = """
table inet test {
  chain nat {
    type nat hook prerouting priority dstnat
    udp dport 53 redirect to :1053
    tcp dport 80 redirect to :7892
  }
  chain mangle {
    type filter hook prerouting priority mangle
    iifname lan0 tcp dport 443 meta mark set 1 tproxy ip to 127.0.0.1:7895
  }
}
"""


@stand_in_only
def test_diverted_traffic(lab):
    site = lab.web_host("far.example.com", "far")
    direct = lab.web_host("direct.example.com")
    site6 = lab.web_host(network.PUBLIC6, "six")
    start(lab, config(redir_port=7892, tproxy_port=7895, dns=FAKE_IP))
    lab.run("nft", "-f", "-", stdin=DIVERSION)
    lab.run("ip", "-batch", "-", stdin="rule add fwmark 1 table 1\n"
                                       "route add local default dev lo table 1\n")
    assert lab.client.resolve(site.name) == ["198.18.0.4"]
    assert lab.client.resolve(direct.name, server=network.PUBLIC6) == [direct.address]
    assert [lab.client.fetch(url).text for url in (site.http_url, site.url, site6.http_url)] == [
        "far", "far", "six"]
    assert [(c["inbound"], c["host"] or c["address"]) for c in lab.engine.events("connection")] == [
        ("Redir", site.name), ("TProxy", site.name), ("Redir", network.PUBLIC6)]


@stand_in_only
@pytest.mark.skipif(not os.access("/dev/net/tun", os.W_OK), reason="needs a TUN device")
def test_tun(lab):
    site = lab.web_host("far.example.com", "far" * 100_000)
    lab.run("nft", "flush", "ruleset")
    before = lab.network_state()
    tun = {"enable": True, "device": "t0", "auto-route": True}
    engine = start(lab, config(dns=FAKE_IP, tun=tun))
    assert lab.engine.api("/configs").json["tun"]["enable"]
    (fake,) = lab.client.resolve(site.name, server=network.PUBLIC)
    for host, address in (lab.client, fake), (lab.router, site.address):
        assert host.fetch(f"http://{address}/").text == site.answer
    assert [c["inbound"] for c in lab.engine.events("connection")] == ["Tun", "Tun"]
    assert engine.stop() == 0 and lab.network_state() == before
