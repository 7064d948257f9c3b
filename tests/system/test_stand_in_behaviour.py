"""What the stand-in engine does as the real one does, beyond single answers: rules that consult
rule data, UDP's own way through the rules, its DNS and the hosts files, and choices that outlive
a reload and a restart. Under `--engine` the real engine shows the unmarked ones to be true."""

import json
import socket

import pytest

from lab import network, wait_until
from lab.engine.config import read_config
from lab.engine_view import CONFIG_COPY
from lab.geo_data import minimal_rule_data as rule_data_writer
from lab.engine.relay import Flow
from lab.engine.routing import Routing
from lab.engine.rules import Context, matches, split_rule
from lab.engine.script import Script
from lab.proxy import socks_udp
from lab.verdicts import stopped, wait_for_controller

stand_in_only = pytest.mark.scripted_engine(
    reason="it tests the stand-in's own rule matcher, or reads what the stand-in saw")


def minimal_rule_data(directory):
    rule_data_writer().main(directory)


def proxy(name, kind="socks5", **fields):
    return {"name": name, "type": kind, "server": "192.0.2.9", "port": 1080, **fields}


PROXIES = [proxy("SOCKS"), proxy("SOCKS-UDP", udp=True), proxy("WEB", "http")]
PROVIDERS = {"cn": {"type": "file", "behavior": "domain", "format": "mrs",
                    "path": "geosite-cn.mrs"},
             "cn-ip": {"type": "file", "behavior": "ipcidr", "format": "mrs",
                       "path": "geoip-cn.mrs"},
             "listed": {"type": "file", "behavior": "classical", "format": "text",
                        "path": "listed.txt"}}


def flow(host="", address="", port=443, network="tcp"):
    made = Flow.__new__(Flow)
    made.host, made.address, made.port, made.network, made.source = host, address, port, network, ""
    return made


@stand_in_only
@pytest.mark.parametrize("rule, connection, node", [
    ("GEOIP,cn,SOCKS", flow(address="223.5.5.5"), "SOCKS"),
    ("GEOIP,cn,SOCKS", flow(address="198.51.100.10"), "DIRECT"),
    ("GEOIP,private,SOCKS,no-resolve", flow(address="192.168.1.100"), "SOCKS"),
    ("GEOIP,private,SOCKS,no-resolve", flow(address="203.0.113.7"), "DIRECT"),
    ("GEOSITE,cn,SOCKS", flow("www.example.cn"), "SOCKS"),
    ("GEOSITE,cn,SOCKS", flow("www.example.com"), "DIRECT"),
    ("RULE-SET,cn,SOCKS", flow("a.b.cn"), "SOCKS"),
    ("RULE-SET,cn,SOCKS", flow("cn.example.com"), "DIRECT"),
    ("RULE-SET,cn-ip,SOCKS", flow(address="223.5.5.9"), "SOCKS"),
    ("RULE-SET,cn-ip,SOCKS", flow(address="223.5.6.1"), "DIRECT"),
    ("RULE-SET,listed,SOCKS", flow("x.listed.example"), "SOCKS"),
    ("RULE-SET,listed,SOCKS", flow(address="192.0.2.200"), "SOCKS"),
    ("RULE-SET,listed,SOCKS", flow("listed.example.net"), "DIRECT"),
    ("AND,((DOMAIN-SUFFIX,example.com),(DST-PORT,80)),SOCKS", flow("a.example.com"), "DIRECT"),
    ("AND,((DOMAIN-SUFFIX,example.com),(DST-PORT,80)),SOCKS", flow("a.example.com", port=80),
     "SOCKS"),
    ("OR,((NETWORK,udp),(GEOIP,cn)),SOCKS", flow(address="223.5.5.5"), "SOCKS"),
    ("OR,((NETWORK,udp),(GEOIP,cn)),SOCKS", flow(address="8.8.8.8"), "DIRECT"),
    ("NOT,((DOMAIN,a.example.com)),SOCKS", flow("b.example.com"), "SOCKS"),
    # UDP passes over what cannot carry it, and what no rule takes goes direct.
    ("MATCH,SOCKS", flow("a.example.com", network="udp"), "DIRECT"),
    ("MATCH,WEB", flow("a.example.com", network="udp"), "DIRECT"),
    ("MATCH,SOCKS-UDP", flow("a.example.com", network="udp"), "SOCKS-UDP"),
    ("MATCH,GROUP", flow("a.example.com", network="udp"), "DIRECT"),
    ("MATCH,GROUP", flow("a.example.com"), "WEB"),
    ("NETWORK,udp,SOCKS-UDP", flow("a.example.com", network="udp"), "SOCKS-UDP"),
])
def test_rules_consult_the_work_directory(tmp_path, rule, connection, node):
    minimal_rule_data(tmp_path)
    (tmp_path / "listed.txt").write_text("DOMAIN-SUFFIX,listed.example\nIP-CIDR,192.0.2.0/24\n")
    config = read_config(json.dumps({
        "proxies": PROXIES, "rule-providers": PROVIDERS,
        "proxy-groups": [{"name": "GROUP", "type": "select", "proxies": ["WEB", "SOCKS-UDP"]}],
        "rules": [rule]}))
    routing = Routing(config, Script(tmp_path), tmp_path)
    assert routing.route(connection)[1][0] == node


@stand_in_only
def test_logical_rules_nest(tmp_path):
    minimal_rule_data(tmp_path)
    rule = split_rule("OR,((NETWORK,udp),(AND,((GEOIP,cn),(NOT,((DST-PORT,80)))))),SOCKS")
    cases = [(flow(address="223.5.5.5"), True), (flow(address="223.5.5.5", port=80), False),
             (flow(address="8.8.8.8", network="udp"), True), (flow(address="8.8.8.8"), False)]
    for connection, taken in cases:
        assert matches(rule, connection, Context(tmp_path, {}, {})) == taken


CONFIG = {
    "mixed-port": 7890,
    "external-controller": "127.0.0.1:9090",
    "secret": "s3cret",  # `lab.engine.api` sends it.
    "proxies": PROXIES,
    "proxy-groups": [{"name": "Sel", "type": "select", "proxies": ["SOCKS", "SOCKS-UDP"]},
                     {"name": "Auto", "type": "url-test", "proxies": ["SOCKS", "SOCKS-UDP"]}],
    "rules": ["MATCH,Sel"],
}


def start(lab, document):
    engine = lab.start("/usr/bin/mihomo", "-f", "-", "-d", "/tmp", stdin=json.dumps(document))
    return wait_for_controller(lab, engine, 9090)


@pytest.mark.scripted_engine(
    reason="v1.19.30 now and then starts again without the choices it held, one run in eight")
def test_choices_and_pins_outlive_a_reload_and_a_restart(sandbox):
    api = sandbox.engine.api

    def held():
        return api("/proxies/Sel").json["now"], api("/proxies/Auto").json["fixed"]

    engine = start(sandbox, CONFIG)
    # The lab keeps a copy of what an engine read, for the secret of a real engine.
    assert json.loads(sandbox.read(CONFIG_COPY)) == CONFIG
    assert held() == ("SOCKS", "")
    assert api("/proxies/Sel", "PUT", {"name": "SOCKS-UDP"}).status == 204
    assert api("/proxies/Auto", "PUT", {"name": "SOCKS-UDP"}).status == 204
    assert api("/configs?force=true", "PUT", {"payload": json.dumps(CONFIG)}).status == 204
    assert held() == ("SOCKS-UDP", "SOCKS-UDP")
    assert stopped(engine)
    engine = start(sandbox, CONFIG)
    assert held() == ("SOCKS-UDP", "SOCKS-UDP")
    assert api("/proxies/Auto", "DELETE").status == 204
    assert stopped(engine)

    engine = start(sandbox, CONFIG | {"profile": {"store-selected": False}})
    assert held() == ("SOCKS", "")
    assert stopped(engine)
    engine = start(sandbox, CONFIG)
    assert held() == ("SOCKS-UDP", "")


@stand_in_only
def test_the_engine_sees_the_lab_s_internet_as_public(sandbox):
    # Real rule data counts the documentation networks as private; the lab lays its own over it.
    private = rule_data_writer().maxmind_database({"private": ["198.51.100.0/24"]})
    sandbox.write("/tmp/geoip.metadb", private)
    start(sandbox, CONFIG | {"rules": ["GEOIP,private,DIRECT,no-resolve", "MATCH,SOCKS"]})
    for count, (address, node) in enumerate([("198.51.100.10", "SOCKS"),
                                             ("192.168.1.100", "DIRECT")], 1):
        with sandbox.router.connect("127.0.0.1", 7890) as channel:
            channel.sendall(f"CONNECT {address}:80 HTTP/1.1\r\n\r\n".encode())
            channel.recv(100)
            wait_until(lambda: len(sandbox.engine.events("connection")) == count)
        assert sandbox.engine.events("connection")[-1]["node"] == node


def test_names_in_the_hosts_get_their_address_in_fake_ip_mode(sandbox):
    sandbox.add_name("listed.example.com", "198.51.100.77")
    dns = {"enable": True, "listen": "127.0.0.1:1053", "enhanced-mode": "fake-ip"}
    start(sandbox, CONFIG | {"dns": dns, "hosts": {"own.example.com": "198.51.100.78"}})
    for name, address in [("listed.example.com", "198.51.100.77"),
                          ("own.example.com", "198.51.100.78"),
                          ("other.example.com", "198.18.0.4")]:
        assert sandbox.router.resolve(name, port=1053) == [address], name


UDP_DIVERSION = """
table inet test {
  chain mangle {
    type filter hook prerouting priority mangle
    iifname lan0 udp dport 5000 meta mark set 1 tproxy ip to 127.0.0.1:7895
  }
}
"""


@stand_in_only
@pytest.mark.parametrize("rule, node", [("MATCH,SOCKS", "DIRECT"), ("MATCH,SOCKS-UDP", "SOCKS-UDP"),
                                        ("MATCH,REJECT", "REJECT")])
def test_udp_through_tproxy(lab, rule, node):
    echo = lab.wan.listen(network.PUBLIC, 5000, socket.SOCK_DGRAM)
    start(lab, CONFIG | {"tproxy-port": 7895, "rules": [rule]})
    lab.run("nft", "-f", "-", stdin=UDP_DIVERSION)
    lab.run("ip", "-batch", "-", stdin="rule add fwmark 1 table 1\n"
                                       "route add local default dev lo table 1\n")
    with lab.client.connect(network.PUBLIC, 5000, socket.SOCK_DGRAM) as channel:
        channel.send(b"ping")
        wait_until(lambda: lab.engine.events("connection"))
        if node != "REJECT":
            data, peer = echo.recvfrom(100)
            echo.sendto(data.upper(), peer)
            assert channel.recv(100) == b"PING"
    (event,) = lab.engine.events("connection")
    assert event | {"node": node, "network": "udp", "inbound": "TProxy", "carried": node != "REJECT",
                    "address": network.PUBLIC, "port": 5000} == event


@stand_in_only
def test_udp_through_a_socks_association(sandbox):
    echo = sandbox.router.listen("127.0.0.1", 5001, socket.SOCK_DGRAM)
    start(sandbox, CONFIG | {"rules": ["DST-PORT,5001,WEB", "MATCH,SOCKS-UDP"]})
    header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + (5001).to_bytes(2, "big")
    with socks_udp(sandbox.router) as channel:
        channel.send(header + b"ping")
        data, peer = echo.recvfrom(100)
        echo.sendto(data.upper(), peer)
        assert channel.recv(100) == header + b"PING"
    (event,) = sandbox.engine.events("connection")
    # The HTTP proxy cannot carry UDP: the next rule takes it.
    assert (event["network"], event["inbound"], event["node"]) == ("udp", "Socks5", "SOCKS-UDP")


@pytest.mark.scripted_engine(reason="it scripts how long the stand-in's controller runs alone")
def test_the_controller_answers_before_the_ports_open(sandbox):
    sandbox.engine.script(controller_lead_ms=1000)
    engine = sandbox.start("/usr/bin/mihomo", "-f", "-", "-d", "/tmp", stdin=json.dumps(CONFIG))
    wait_until(lambda: sandbox.router.port_open(9090))
    assert sandbox.engine.api("/version").status == 200 and not sandbox.router.port_open(7890)
    wait_until(lambda: sandbox.router.port_open(7890))
    assert engine.running
