"""Whatever the engine refuses beside good nodes is left out, one thing at a time, at a start as at
a reload, and the event log says what.

The generator screens every odd input found so far, so a start is shown with the stand-in, told to
refuse as the pinned engine words it; the pinned engine's own words are judged on documents made
for each kind of item that it names.
"""

import contextlib
import json
import re
import time

import pytest

from lab import Response, decrypt, driver, encrypt, seed_nodes, start_daemon, store_name, wait_until
from lab.panels import Node
from lab.proxy import route_of_newest_connection, stored_nodes
from lab.query import query
from lab.stores import run_log
from operator_site import publish_settings

LEFT_OUT = "evt_config_left_out"
LEFT_OUT_MORE = "evt_config_left_out_more"
UDP_GROUP_EMPTIED = "evt_config_udp_group_emptied"
ODD_SERVER = "198.51.100.99"


def odd_node(name):
    """A node that passes the generator's screens, on the server that the stand-in refuses."""
    return {"id": name, "name": name, "server": ODD_SERVER, "port": 8388,
            "protocol": {"type": "shadowsocks", "method": "aes-128-gcm", "password": "pw"}}


def refuse_the_second_proxy(lab):
    """Makes the stand-in refuse each document with an odd node in the place behind the good one."""
    lab.engine.script(refuse=ODD_SERVER, refusal=f"proxy 1: ss {ODD_SERVER}:8388 cipher: rc4 "
                                                 "initialize error: unknown method: rc4")


def left_out(lab):
    return [params for key, params in lab.events() if key == LEFT_OUT]


def proxies(lab):
    return lab.engine.api("/proxies").json["proxies"]


@pytest.mark.scripted_engine(reason="refuses the odd nodes on cue")
def test_a_start_and_a_reload_leave_out_each_odd_node_and_run_the_rest(lab):
    good, later = Node("good", "good.example.net"), Node("later", "later.example.net")
    odd = [odd_node("odd-a"), odd_node("odd-b")]
    refuse_the_second_proxy(lab)
    seed_nodes(lab, [good])
    lab.configure(nodes_json=stored_nodes([good]) + odd)
    start_daemon(lab)
    assert good.name in proxies(lab)
    # The node behind the one that the engine named waits to be judged, and then goes too.
    wait_until(lambda: len(left_out(lab)) == 2, "the waiting node's verdict")
    assert not {"odd-a", "odd-b"} & proxies(lab).keys()
    assert [what for what, _ in left_out(lab)] == ["节点「odd-a」", "节点「odd-b」"]
    assert all("unknown method" in reason for _, reason in left_out(lab))
    # Each document that the engine refused was given to it once: the whole one at the start, and
    # the one with the waiting node at the reload that brought it.
    assert len(lab.engine.events("refused")) == 2 and len(lab.engine.events("start")) == 2

    lab.configure(nodes_json=stored_nodes([later]) + [odd_node("odd-c")])
    wait_until(lambda: later.name in proxies(lab), "a reload with the good node")
    assert "odd-c" not in proxies(lab)
    wait_until(lambda: left_out(lab)[-1][0] == "节点「odd-c」", "the reload's events")
    assert len(lab.engine.events("start")) == 2


@pytest.mark.scripted_engine(reason="refuses the only node that carries UDP natively on cue")
def test_a_warp_exit_whose_udp_nodes_all_go_is_said_to_dial_through_the_main_group(lab):
    key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
    lab.write(store_name(lab.data_dir, "custom_exits"), encrypt(json.dumps({
        "list": [{"type": "wireguard", "server": "exit.example.net", "port": 2408,
                  "private_key": key, "peer_public_key": key, "local_address": ["172.16.0.2/32"]}],
        "selected": 0, "enabled": True})))
    good = Node("good", "good.example.net")
    udp = {"id": "hy2", "name": "hy2", "server": ODD_SERVER, "port": 443,
           "protocol": {"type": "hysteria2", "password": "pw"}}
    lab.engine.script(refuse=ODD_SERVER, refusal="proxy 1: unknown obfs type: gecko")
    seed_nodes(lab, [good])
    lab.configure(nodes_json=stored_nodes([good]) + [udp])
    start_daemon(lab)
    assert "hy2" not in proxies(lab) and "PROXY-UDP" not in proxies(lab)
    assert [what for what, _ in left_out(lab)] == ["节点「hy2」"]
    assert (UDP_GROUP_EMPTIED, []) in lab.events()


@pytest.mark.scripted_engine(reason="refuses a DNS server on cue")
def test_a_refusal_that_names_nothing_drops_one_layer_at_a_time_and_keeps_the_nodes(lab):
    dns = {"enabled": True, "servers": [{"address": "192.0.2.53"}]}
    lab.engine.script(refuse="192.0.2.53", refusal="invalid domain")
    seed_nodes(lab, dns_config_json=dns)
    start_daemon(lab)
    assert left_out(lab) == [["自定义 DNS 设置", "invalid domain"]]
    assert "192.0.2.53" not in json.dumps(lab.engine.config()["dns"])
    assert len(lab.engine.events("refused")) == 1


@pytest.mark.scripted_engine(reason="refuses every document on cue")
def test_the_proxy_stays_down_when_nothing_that_may_go_helps(lab):
    lab.engine.script(refuse="PROXY", refusal="something odd")
    seed_nodes(lab)
    daemon = lab.start(lab.executable, "start")
    wait_until(lambda: not daemon.running, "the start to fail")
    texts = [text["text"] for text in lab.engine.events("refused")]
    # Each document once: the whole, then without the sniffer, the one optional layer it holds.
    assert len(texts) == len(set(texts)) == 2
    assert "\nsniffer:" in texts[0] and "\nsniffer:" not in texts[1]
    assert left_out(lab) == []


@pytest.mark.scripted_engine(reason="refuses the main group on cue")
def test_a_refused_main_group_fails_the_start_and_tells_of_nothing_left_out(lab):
    lab.engine.script(refuse="PROXY", refusal="ProxyGroup PROXY: cannot parse 'interval' as int")
    seed_nodes(lab, [Node("good", "good.example.net"), Node("other", "other.example.net")])
    daemon = lab.start(lab.executable, "start")
    wait_until(lambda: not daemon.running, "the start to fail")
    assert daemon.stop() == 1 and not json.loads(daemon.stdout)["ok"]
    # Nothing ran, so nothing ran without anything.
    assert left_out(lab) == []
    assert len(lab.engine.events("refused")) == 1


def many_nodes(prefix, count, every=3):
    """Every `every`-th node, from the second, has a value that passes the generator's screens and
    that the pinned engine refuses (`proxy N: ss …: unknown udp over tcp protocol version: 9`)."""
    nodes = [odd_node(f"{prefix}{number}") for number in range(count)]
    for number, node in enumerate(nodes):
        node["server"] = "198.51.100.7"
        if every and (every == 1 or number % every == 1):
            node["extra"] = {"udp-over-tcp-version": 9}
    return nodes


def nodes_in_engine(lab):
    status = lab.ok("status")
    return status["nodes_running"], status["nodes_pending"]


def now_and_then(condition, seconds=5):
    """`condition`, looked at every few seconds: on a router at a router's pace, each look takes of
    its share."""

    def look():
        time.sleep(seconds)
        return condition()

    return look


def pending_nodes(lab):
    return [node["name"] for node in lab.ok("nodes")["nodes"] if node["pending"]]


@pytest.mark.engine_verdict
def test_a_start_and_a_refresh_with_a_third_of_3000_nodes_odd_run_the_rest(lab):
    good = Node("good", "good.example.net")
    page = lab.web_host("www.example.com", lambda _: route_of_newest_connection(lab))
    lab.serve_nodes([good])
    seed_nodes(lab, [good])
    lab.configure(nodes_json=stored_nodes([good]) + many_nodes("a", 3000))
    start_daemon(lab)
    assert lab.client.fetch(page.http_url).text == good.name
    wait_until(lambda: nodes_in_engine(lab) == (2001, 0), "the waiting nodes to join")
    running = proxies(lab)
    assert good.name in running and "a0" in running and "a2999" in running
    assert not any(f"a{number}" in running for number in range(1, 3000, 3))
    # The event log tells of the first few and counts the rest, and keeps what the start said: the
    # node that the engine named, then those that it refused of the nodes that waited.
    told = left_out(lab)
    assert len(told) == 11 and told[0][0] == "节点「a1」"
    assert all(what.startswith("节点「a") and "unknown udp over tcp protocol version: 9" in reason
               for what, reason in told)
    assert [params for key, params in lab.events() if key == LEFT_OUT_MORE] == [["989"]]
    assert "evt_core_found" in [key for key, _ in lab.events()]

    lab.configure(nodes_json=stored_nodes([good]) + many_nodes("b", 3000))
    wait_until(lambda: "b2999" in proxies(lab), "a refresh with the good nodes")
    running = proxies(lab)
    assert not any(f"b{number}" in running for number in range(1, 3000, 3))
    # The reload is told of once the engine has taken it.
    wait_until(lambda: left_out(lab)[-1][0].startswith("节点「b"), "the refresh's events")
    assert lab.client.fetch(page.http_url).text == good.name


@pytest.mark.engine_verdict
@pytest.mark.router_pace(0.1)
def test_a_start_at_a_routers_pace_pays_for_the_odd_nodes_and_not_for_the_list(lab):
    good = Node("good", "good.example.net")
    page = lab.web_host("www.example.com", lambda _: route_of_newest_connection(lab))
    lab.serve_nodes([good])
    seed_nodes(lab, [good])
    # 30 odd nodes, one in each hundred, among 3,000: at a tenth of a core, a judgement of the
    # whole list takes about 2.7 s, and one of a few nodes about 0.1 s.
    nodes = many_nodes("a", 3000)
    for number, node in enumerate(nodes):
        node.pop("extra", None)
        if number % 100 == 1:
            node["extra"] = {"udp-over-tcp-version": 9}
    lab.configure(nodes_json=stored_nodes([good]) + nodes)
    daemon = lab.start(lab.executable, "start")
    wait_until(lambda: not daemon.running or ("evt_proxy_started", []) in lab.events(),
               "the start to end", timeout=180)
    assert ("evt_proxy_started", []) in lab.events(), run_log(lab)[-3000:]
    assert lab.client.fetch(page.http_url).text == good.name
    # The good nodes behind the first odd one join once the engine has judged them.
    wait_until(now_and_then(lambda: "a2999" in proxies(lab)), "the good nodes to join",
               timeout=240)
    running = proxies(lab)
    assert "a0" in running
    assert not any(f"a{number}" in running for number in range(1, 3000, 100))
    # A judgement for each odd node behind the first, and a few where the workers' regions end,
    # at the start and in the judging of the rest together.
    rounds = re.findall(r"逐段判定引擎拒绝之后的节点 探测=\d+ 判定=(\d+) 拒绝=(\d+)", run_log(lab))
    judged, odd = (sum(int(round[n]) for round in rounds) for n in (0, 1))
    assert rounds and odd <= 30 and judged <= 30 + 8


GOOD = "{name: good, type: ss, server: 198.51.100.7, port: 8388, cipher: aes-128-gcm, password: pw}"

# A document with one odd item of each kind beside a good node, and what the settling leaves out
# with the pinned engine judging in the loop; it names no rule provider or fake-ip-filter entry, a DNS
# server by its count in a list of its own and a group by its count in an order of its own.
DOCUMENTS = [
    ("node", f"proxies: [{GOOD}, {{name: odd, type: ss, server: 198.51.100.7, port: 1, "
             "cipher: rc4, password: pw}]", ["节点「odd」"]),
    ("group-strategy", f"proxies: [{GOOD}]\nproxy-groups: [{{name: G, type: load-balance, "
                       "proxies: [good], strategy: bogus}]", ["策略组「G」"]),
    ("group-interval", f"proxies: [{GOOD}]\nproxy-groups: [{{name: H, type: select, proxies: "
                       "[good]}, {name: G, type: url-test, proxies: [good], url: 'http://a', "
                       "interval: 5m}]", ["策略组「G」"]),
    ("group-member", f"proxies: [{GOOD}]\nproxy-groups: [{{name: G, type: select, "
                     "proxies: [nosuch]}]", ["策略组「G」"]),
    ("rule", f"proxies: [{GOOD}]\nrules: ['DOMAIN,a.example,good', 'DSCP,64,DIRECT', "
             "'MATCH,good']", ["规则「DSCP,64,DIRECT」"]),
    ("sub-rule", f"proxies: [{GOOD}]\nsub-rules: {{list: ['MATCH,DIRECT', 'DSCP,64,DIRECT']}}\n"
                 "rules: ['SUB-RULE,(NETWORK,tcp),list']", ["规则「DSCP,64,DIRECT」"]),
    ("regexp2", f"proxies: [{GOOD}]\nrules: ['DOMAIN-REGEX,(?P<n>a),DIRECT', 'MATCH,good']",
     ["规则「DOMAIN-REGEX,(?P<n>a),DIRECT」"]),
    ("listener", f"proxies: [{GOOD}]\nlisteners: [{{name: in, type: mixed, port: bogus}}]",
     ["入站「in」"]),
    ("hosts", f"proxies: [{GOOD}]\nhosts: {{a.example: not-an-ip}}", ["hosts 条目「a.example」"]),
    ("dns-server", f"proxies: [{GOOD}]\ndns: {{enable: true, nameserver: [8.8.8.8, "
                   "'tls://1.1.1.1:abc'], default-nameserver: [1.0.0.1]}", ["DNS 服务器「tls://1.1.1.1:abc」"]),
    ("provider-key", f"proxies: [{GOOD}]\nrule-providers: {{p: {{type: http, behavior: domain, "
                     "url: 'http://a/p', path: ./p.yaml, header: {User-Agent: x, Accept: [y]}}}\n"
                     "rules: ['MATCH,good']", ["规则集的键「header[User-Agent]」"]),
    ("fake-ip-filter", f"proxies: [{GOOD}]\ndns: {{enable: true, enhanced-mode: fake-ip, "
                       "nameserver: [8.8.8.8], fake-ip-filter: ['a..b']}", ["自定义 DNS 设置"]),
    ("rule-provider", f"proxies: [{GOOD}]\nrule-providers: {{p: {{type: http, behavior: bogus, "
                      "url: 'http://a/p', path: ./p.yaml}, q: {type: http, behavior: domain, "
                      "url: 'http://a/q', path: ./q.yaml}}\nrules: ['RULE-SET,p,good', "
                      "'RULE-SET,q,good', 'MATCH,good']", ["规则集「p」"]),
    # Words that name nothing that the product can find: the item that the engine refuses alone.
    ("dns-rcode", f"proxies: [{GOOD}]\ndns: {{enable: true, nameserver: [8.8.8.8, "
                  "'rcode://bogus', 'tls://1.1.1.1']}", ["DNS 服务器「rcode://bogus」"]),
    ("group-filter", f"proxies: [{GOOD}]\nproxy-groups: [{{name: H, type: select, proxies: "
                     "[good]}, {name: G, type: select, proxies: [good], filter: '('}]",
     ["策略组「G」"]),
    ("provider-interval", f"proxies: [{GOOD}]\nrule-providers: {{p: {{type: http, behavior: "
                          "domain, url: 'http://a/p', path: ./p.yaml}, q: {type: http, behavior: "
                          "domain, url: 'http://a/q', path: ./q.yaml, interval: x}}",
     ["规则集「q」"]),
    ("good", f"proxies: [{GOOD}]\nrules: ['MATCH,good']", []),
]


def settle(sandbox, documents):
    sandbox.write("/tmp/mihomo/.keep", "")
    done = sandbox.run(driver("refusal_driver"), "/usr/bin/mihomo", stdin=json.dumps(documents))
    return json.loads(done.stdout)


@pytest.mark.engine_verdict
def test_the_pinned_engines_reasons_leave_out_what_they_name(sandbox):
    settled = settle(sandbox, [text for _, text, _ in DOCUMENTS])
    assert [answer["left_out"] for answer in settled] == [what for _, _, what in DOCUMENTS]
    assert all(answer["error"] is None for answer in settled)


def laid_out_as_generated(odd_group):
    """PROXY, a label group that uses a template group, the template group and GLOBAL, which the
    engine sorts by their dependencies, from a Go map, before it counts them."""
    groups = {
        "PROXY": {"type": "select", "proxies": ["香港", "good"]},
        "香港": {"type": "select", "proxies": ["TPL", "good"]},
        "TPL": {"type": "url-test", "proxies": ["good"], "url": "http://a/", "interval": 300},
        "GLOBAL": {"type": "select", "proxies": ["PROXY", "香港", "TPL", "good"]},
    }
    groups[odd_group] |= {"type": "load-balance", "strategy": "bogus"}
    return json.dumps({
        "proxies": [yaml_flow_to_json(GOOD)],
        "proxy-groups": [{"name": name} | group for name, group in groups.items()],
        "rules": ["DOMAIN,a.example,香港", "DOMAIN,b.example,TPL", "MATCH,PROXY"],
    }, ensure_ascii=False)


def yaml_flow_to_json(flow):
    pairs = (item.split(": ") for item in flow.strip("{}").split(", "))
    return {key: int(value) if value.isdigit() else value for key, value in pairs}


@pytest.mark.engine_verdict
def test_a_group_that_the_engine_counts_in_its_own_order_is_found_by_its_probe(sandbox):
    runs = 12
    settled = settle(sandbox, [laid_out_as_generated(odd) for odd in ("TPL", "香港")] * runs)
    assert [answer["left_out"] for answer in settled] == [["策略组「TPL」"], ["策略组「香港」"]] * runs
    assert all(answer["error"] is None for answer in settled)

    # What makes the proxy stays, and the settling ends with a reason that names it.
    refused = settle(sandbox, [laid_out_as_generated("PROXY")] * 4)
    assert all(answer["left_out"] == [] and "策略组「PROXY」" in answer["error"]
               for answer in refused)


@pytest.mark.engine_verdict
def test_every_odd_node_goes_and_every_good_one_stays(sandbox):
    nodes = [{"name": f"n{number}", "type": "ss", "server": "198.51.100.7", "port": 8388,
              "cipher": "rc4" if number % 3 == 1 else "aes-128-gcm", "password": "pw"}
             for number in range(300)]
    settled, = settle(sandbox, [json.dumps({"proxies": nodes, "rules": ["MATCH,n0"]})])
    assert settled["error"] is None
    assert settled["left_out"] == [f"节点「n{number}」" for number in range(1, 300, 3)]


@pytest.mark.engine_verdict
@pytest.mark.scripted_engine(reason="holds the probes past the settling's deadline")
def test_a_settling_whose_time_runs_out_says_so_and_keeps_what_the_engine_said(lab):
    good = Node("good", "good.example.net")
    seed_nodes(lab, [good])
    # The first node is odd, so that no node of the household is known good before the probes
    # answer, and the engine cannot start with some while the others wait.
    odd_first = many_nodes("a", 2, every=1)[:1]
    lab.configure(nodes_json=odd_first + stored_nodes([good]) + many_nodes("b", 30))
    # The probes write the nodes as JSON; the whole document is YAML.
    lab.engine.script(hang_holding='{"proxies":[')
    daemon = lab.start(lab.executable, "start")
    wait_until(lambda: not daemon.running, "the settling to end", timeout=90)
    assert daemon.stop() == 1
    assert "引擎 30s 内未能判定完配置" in json.loads(daemon.stdout)["error"]
    assert ("evt_proxy_started", []) not in lab.events()
    # Only the whole document was heard, and what it said holds: the odd node that it refused.
    # A probe cut off decided nothing.
    verdicts = list(json.loads(lab.path("engine_verdicts.json").read_text())["nodes"].values())
    assert len(verdicts) == 1
    assert "unknown udp over tcp protocol version: 9" in verdicts[0]


@pytest.mark.engine_verdict
def test_the_only_household_node_refused_beside_a_pre_proxy_fails_the_start(lab):
    publish_settings(lab, preProxy={"enabled": True, "nodes": [
        {"name": "front", "type": "ss", "server": "front.example.net", "port": 8388,
         "cipher": "aes-128-gcm", "password": "secret"}]})
    only, = many_nodes("only", 2)[1:]
    lab.configure(nodes_json=[only], selected_node=only["name"])
    daemon = lab.start(lab.executable, "start")
    wait_until(lambda: not daemon.running, "the start to fail")
    assert daemon.stop() == 1
    answer = json.loads(daemon.stdout)
    assert not answer["ok"]
    # The one who started it reads why.
    assert f"节点「{only['name']}」" in answer["error"]
    assert "unknown udp over tcp protocol version: 9" in answer["error"]
    # The engine never ran with the LAN sent direct.
    assert left_out(lab) == [] and "evt_proxy_started" not in [key for key, _ in lab.events()]


def restls_with_a_bogus_script(name):
    """A node that one engine refuses by its number and another panics on, naming nothing."""
    node = odd_node(name)
    node["server"] = "198.51.100.7"
    node["extra"] = {"plugin": "restls", "plugin-opts": {
        "host": "h.example.net", "password": "p", "version-hint": "tls13",
        "restls-script": "bogus"}}
    return node


@pytest.mark.engine_verdict
def test_a_node_that_the_engine_may_panic_on_goes_alone_at_a_start_and_at_a_refresh(lab):
    good, later = Node("good", "good.example.net"), Node("later", "later.example.net")
    page = lab.web_host("www.example.com", lambda _: route_of_newest_connection(lab))
    lab.serve_nodes([good])
    seed_nodes(lab, [good])
    lab.configure(nodes_json=stored_nodes([good]) + [restls_with_a_bogus_script("odd")])
    start_daemon(lab)
    assert lab.client.fetch(page.http_url).text == good.name
    assert "odd" not in proxies(lab)
    assert left_out(lab)[-1][0] == "节点「odd」"

    lab.configure(nodes_json=stored_nodes([good, later]) + [restls_with_a_bogus_script("odd2")])
    wait_until(lambda: later.name in proxies(lab), "a refresh with the new node")
    assert "odd2" not in proxies(lab)
    # The engine lists the new nodes while it still reloads, and drops connections until it is done.
    wait_until(lambda: "新节点已热重载进引擎" in run_log(lab), "the reload to end")
    assert lab.client.fetch(page.http_url).text == good.name


ODD_DNS = "https://9.9.9.9/%zz"


@pytest.mark.engine_verdict
def test_a_dns_server_that_the_engine_quotes_in_its_own_formatting_goes_alone(lab):
    servers = [{"address": ODD_DNS}, {"address": "tls://1.1.1.1"}]
    seed_nodes(lab, dns_config_json={"enabled": True, "servers": servers})
    start_daemon(lab)
    [(what, reason)] = left_out(lab)
    assert what.startswith(f"DNS 服务器「{ODD_DNS}") and "invalid URL escape" in reason
    dns = json.dumps(lab.engine_start_config()["dns"])
    assert "tls://1.1.1.1" in dns and "9.9.9.9" not in dns


@pytest.mark.engine_verdict
def test_the_users_own_dns_server_that_the_engine_quotes_goes_alone(lab):
    publish_settings(lab, dns={"allowUserCustomDns": True})
    lab.write("ui_prefs.json", encrypt(json.dumps({"custom_dns_url": ODD_DNS})))
    seed_nodes(lab, dns_config_json={"enabled": True, "servers": [{"address": "tls://1.1.1.1"}]})
    start_daemon(lab)
    [(what, reason)] = left_out(lab)
    assert what.startswith(f"DNS 服务器「{ODD_DNS}") and "invalid URL escape" in reason
    dns = json.dumps(lab.engine_start_config()["dns"])
    assert "tls://1.1.1.1" in dns and "9.9.9.9" not in dns


def chosen_node_and_page(lab):
    """The node that the LAN is to use, and a page that says which node carried it."""
    good = Node("good", "good.example.net")
    lab.serve_nodes([good])
    return good, lab.web_host("www.example.com", lambda _: route_of_newest_connection(lab))


def amid(nodes, good):
    """`nodes` with `good` in their middle, behind the first odd one."""
    return nodes[:len(nodes) // 2] + stored_nodes([good]) + nodes[len(nodes) // 2:]


def every_good_node_joins(lab, prefix, every):
    """Waits for the 3,000 nodes of `many_nodes` and the chosen one to be judged, and sees the
    engine run each good one."""
    good = 3001 - len(range(1, 3000, every))
    wait_until(now_and_then(lambda: nodes_in_engine(lab) == (good, 0)), "the waiting nodes to join",
               timeout=600)
    running = proxies(lab)
    assert len([name for name in running if name.startswith(prefix)]) == good - 1


def start_amid_100_odd_among_3000(lab):
    """Starts with the chosen node amid 3,000 of which every thirtieth from the second is odd, and
    returns the node, its page and the daemon."""
    good, page = chosen_node_and_page(lab)
    lab.configure(nodes_json=amid(many_nodes("a", 3000, every=30), good), selected_node=good.name)
    return good, page, start_daemon(lab)


# A tenth of one core on two CPUs: judging every node behind the first odd one would take longer
# than the start may, so the chosen node carries the LAN first, and the rest join once judged.
@pytest.mark.engine_verdict
@pytest.mark.router_pace(0.1)
def test_a_start_with_100_odd_among_3000_nodes_carries_the_lan_through_the_chosen_one(lab):
    good, page, _ = start_amid_100_odd_among_3000(lab)
    assert lab.client.fetch(page.http_url).text == good.name
    assert good.name in proxies(lab)
    # One engine judges the nodes that wait, quickly enough that they may have joined already.
    running, pending = nodes_in_engine(lab)
    assert (running, pending) == (2901, 0) or running + pending + 1 == 3001

    every_good_node_joins(lab, "a", every=30)
    assert "[mihomo] 判定引擎已就绪" in run_log(lab)
    assert pending_nodes(lab) == []
    assert lab.client.fetch(page.http_url).text == good.name


# 300 nodes, the chosen one amid them and every thirtieth from the second odd: 291 good.
ODD_OF_300 = range(1, 300, 30)


# The household's LAN comes first: on a router's processor the judging of the nodes that wait would
# hold up the firewall and dnsmasq. A standby daemon, which diverts nothing, judges them as it runs.
@pytest.mark.engine_verdict
@pytest.mark.parametrize("standby", [False, True], ids=["full", "standby"])
def test_the_nodes_that_wait_are_judged_once_the_daemon_has_brought_the_proxy_up(lab, standby):
    good, _ = chosen_node_and_page(lab)
    lab.configure(nodes_json=amid(many_nodes("a", 300, every=30), good), selected_node=good.name)
    if standby:
        daemon = lab.start(lab.executable, "start", "--standby")
        up = "standby：跳过 firewall / dnsmasq"
    else:
        daemon = start_daemon(lab)
        up = "dnsmasq 上游已重定向"
    joined = "待判定节点已判定，热重载加入引擎"
    wait_until(lambda: joined in run_log(lab), "the waiting nodes to join")
    log = run_log(lab)
    assert log.index(up) < log.index("开始判定待判定节点") < log.index(joined)
    assert daemon.stop() == 0


JUDGING = "开始判定待判定节点"


def threads_at_least_priority(process):
    """The names of the threads of `process` whose nice value is 19."""
    names = set()
    for task in (process.proc / "task").iterdir():
        with contextlib.suppress(OSError):
            # The fields after the name, which may hold anything, from the third on: nice is the 19th.
            if (task / "stat").read_text().rpartition(")")[2].split()[16] == "19":
                names.add((task / "comm").read_text().strip())
    return names


def stop_by_signal(lab, daemon):
    return daemon.stop()


def stop_by_command(lab, daemon):
    assert lab.ok("stop") == {"running": False}
    return daemon.wait()


STOP_STEPS = ("engine_stop 入口", "firewall teardown", "dnsmasq 已还原")


def steps_of_the_stop(log):
    """The daemon's steps of its orderly exit, and those of a stop command, each in their order."""
    lines = sorted(log.splitlines(), key=lambda line: line[:23])  # Each begins with its time.
    begun = next(i for i, line in enumerate(lines) if "daemon 退出" in line)
    daemon = [step for line in lines[begun:] if "openwrt_cmd{" not in line
              for step in STOP_STEPS if step in line]
    command = [step for line in lines if "openwrt_cmd{cmd=stop}" in line
               for step in STOP_STEPS if step in line]
    return daemon, command


# The judging at the least priority holds no lock of the engine's, and the reload that brings the
# nodes in gives way to a stop, which the daemon sees at any moment: the nodes never join an engine
# that is to stop. The daemon takes the diversion away itself, a stop command only what is left
# after it, and an engine that reads their document stops first: its work would be for nothing,
# and the router's processor is the clean-up's. So a stop waits for neither, nor kills the daemon.
@pytest.mark.engine_verdict
@pytest.mark.router_pace(0.1)
@pytest.mark.parametrize("stop", [stop_by_signal, stop_by_command], ids=["signal", "command"])
@pytest.mark.parametrize("moment", [JUDGING, "[engine_hot_reload] PUT"],
                         ids=["judged", "joining"])
def test_a_stop_while_the_nodes_wait_does_not_wait_for_them(lab, moment, stop):
    before = lab.network_state()
    _, _, daemon = start_amid_100_odd_among_3000(lab)
    # The judging's start, or the joining reload's request after it.
    wait_until(lambda: moment in "".join(run_log(lab).partition(JUDGING)[1:]),
               "the moment to stop at", timeout=300)
    assert threads_at_least_priority(daemon) <= ({"nimbo-judging"} if moment == JUDGING else set())
    assert stop(lab, daemon) == 0
    log = run_log(lab)
    assert "daemon 已停止" in log and "善后进程" not in log and "SIGKILL" not in log
    assert "待判定节点已判定，热重载加入引擎" not in log
    by_daemon, by_command = steps_of_the_stop(log)
    assert "dnsmasq 已还原" in by_daemon and "dnsmasq 已还原" not in by_command
    if moment != JUDGING:
        assert by_daemon.index("engine_stop 入口") < by_daemon.index("firewall teardown")
    assert lab.network_state() == before


def main_group(groups):
    """Where the groups come from, and how many members the main one has."""
    members = [len(group["all"]) for group in groups["groups"] if group["isMain"]]
    return groups["source"], sum(members)


# Once the nodes have joined, the groups are the engine's: the page kept while they waited is not
# shown for an engine that is slow to write thousands of them.
@pytest.mark.engine_verdict
@pytest.mark.router_pace(0.1)
def test_the_groups_after_the_nodes_join_are_the_engines(lab):
    start_amid_100_odd_among_3000(lab)
    window = query(lab, "groups")["data"]
    # Nothing lists the groups meanwhile.
    wait_until(lambda: "待判定节点已判定，热重载加入引擎" in run_log(lab), "the nodes to join",
               timeout=300)
    joined = main_group(query(lab, "groups")["data"])
    assert main_group(window)[1] < 2901 and joined == ("live", 2901)
    # The command of another process may find the engine too slow, and then says so.
    assert main_group(lab.ok("groups"))[1] in (0, 2901)


def start_holding_the_judging(lab):
    """Starts the proxy with 300 nodes, the chosen one amid them, and holds the judging of those
    that wait: the probes write the nodes as JSON, and the first of those that wait holds the last
    node. Returns the chosen node and the page that says which node carried it."""
    good, page = chosen_node_and_page(lab)
    lab.configure(nodes_json=amid(many_nodes("a", 300, every=30), good), selected_node=good.name)
    lab.engine.script(hang_holding='"name":"a299"')
    start_daemon(lab)
    return good, page


@pytest.mark.engine_verdict
@pytest.mark.scripted_engine(reason="holds the judging of the nodes that wait")
def test_while_the_nodes_that_wait_are_judged_status_and_the_node_list_say_what_runs(lab):
    good, page = start_holding_the_judging(lab)
    assert lab.client.fetch(page.http_url).text == good.name
    running, pending = nodes_in_engine(lab)
    assert running + pending + 1 == 301 and pending > 200
    # The daemon answers from what it holds, the command from what it keeps for others.
    assert query(lab, "status")["data"]["nodes_pending"] == pending
    assert "a299" in pending_nodes(lab) and "a299" not in proxies(lab)
    # Only the node that the engine named is its refusal, so far.
    assert [what for what, _ in left_out(lab)] == ["节点「a1」"]

    lab.engine.script(hang_holding=None)
    wait_until(lambda: nodes_in_engine(lab) == (291, 0), "the waiting nodes to join")
    assert pending_nodes(lab) == []
    assert not any(f"a{number}" in proxies(lab) for number in ODD_OF_300)
    # One engine, kept up, judged the documents of nodes: one for the start's chosen node, one for
    # those that waited.
    assert len(lab.engine.judge_starts()) == 2 and len(lab.engine.judged()) > len(ODD_OF_300)


@pytest.mark.engine_verdict
@pytest.mark.scripted_engine(reason="holds the judging of the nodes that wait")
def test_a_speed_test_of_a_node_that_waits_says_so_and_stores_nothing(lab):
    start_holding_the_judging(lab)
    assert "a299" in pending_nodes(lab)

    single = lab.ok("test-single", "a299")
    assert (single.get("pending"), single["ms"], single["text"]) == (True, None, "--")
    every = lab.ok("test")
    measured = dict(every["delays"])
    assert "a299" in every["pending"] and "a299" not in measured and "a0" in measured
    assert "a299" not in dict(json.loads(lab.settings()["node_delays"]))


@pytest.mark.engine_verdict
@pytest.mark.scripted_engine(reason="holds the judging of the nodes that wait")
def test_a_good_node_chosen_while_it_waits_joins_and_is_switched_to(lab):
    lab.web_host("www.gstatic.com", Response(status=204))
    start_holding_the_judging(lab)
    assert "a298" in pending_nodes(lab)
    told = left_out(lab)

    assert lab.ok("select", "a298") == {"node": "a298", "hot_switched": True, "unreachable": False}
    assert node_in_use(lab) == "a298"
    # The reload that brought it in tells only of what it found, not again of what the start did.
    assert left_out(lab)[:len(told)] == told
    assert not set(map(tuple, told)) & set(map(tuple, left_out(lab)[len(told):]))


# The groups page chooses the main group's member by the group's name: a node that waits is the same
# choice there, judged first and kept only when it carries the LAN.
@pytest.mark.engine_verdict
@pytest.mark.scripted_engine(reason="holds the judging of the nodes that wait")
def test_a_node_chosen_in_the_main_group_while_it_waits_is_judged_first(lab):
    lab.web_host("www.gstatic.com", Response(status=204))
    good, page = start_holding_the_judging(lab)
    lab.engine.script(delays={"a297": "fail"})
    assert {"a271", "a297", "a298"} <= set(pending_nodes(lab))

    refused = lab.nimbo("select", "a271", "--group", "PROXY")
    assert refused["error_code"] == "luci_node_refused" and refused["error_params"][0] == "a271"
    assert "unknown udp over tcp protocol version: 9" in refused["error_params"][1]
    assert lab.ok("select", "a297", "--group", "PROXY") == {
        "group": "PROXY", "main": True, "node": good.name, "requested": "a297",
        "rolled_back_to": good.name, "hot_switched": True, "unreachable": True}
    assert node_in_use(lab) == good.name and saved_choices(lab)["PROXY"] == good.name
    assert lab.client.fetch(page.http_url).text == good.name
    assert "evt_node_switched" not in [key for key, _ in lab.events()]

    assert lab.ok("select", "a298", "--group", "PROXY") == {
        "group": "PROXY", "main": True, "node": "a298", "hot_switched": True, "unreachable": False}
    assert lab.events()[-1] == ("evt_node_switched", ["group_label_main", "a298"])
    # Another group keeps the choice for the node's join, unjudged.
    assert lab.ok("select", "a296", "--group", "GLOBAL") == {
        "group": "GLOBAL", "main": False, "node": "a296", "hot_switched": False}
    lab.engine.script(hang_holding=None)
    wait_until(lambda: nodes_in_engine(lab) == (291, 0), "the waiting nodes to join")
    assert node_in_use(lab) == "a298" and saved_choices(lab)["PROXY"] == "a298"
    assert lab.engine.api("/proxies/GLOBAL").json["now"] == "a296"


def saved_choices(lab):
    return json.loads(decrypt(lab.read("group_selections.json")))


def node_in_use(lab):
    """The node that the engine carries the LAN through, which the settings must name."""
    settings, now = lab.settings(), lab.engine.api("/proxies/PROXY").json["now"]
    assert settings["selected_node"] == settings["runtime_node"] == now
    return now


# At a tenth of a core the nodes behind the first of a hundred odd ones wait for half a minute or
# more, the last three the longest. Each of them is chosen, or was, as a household would.
@pytest.mark.engine_verdict
@pytest.mark.router_pace(0.1)
@pytest.mark.parametrize("form", [(), ("--group", "PROXY")], ids=["node", "main-group"])
def test_a_node_chosen_while_it_waits_is_judged_first_and_switched_to_only_when_good(lab, form):
    good, page = chosen_node_and_page(lab)
    lab.web_host("www.gstatic.com", Response(status=204))
    later, dead, odd = many_nodes("z", 3, every=0)  # Their server never answers.
    odd["extra"] = {"udp-over-tcp-version": 9}
    later["name"], dead["name"], odd["name"] = "later", "dead", "odd"
    lab.engine.script(delays={"dead": "fail"})  # The stand-in, which reaches no server, too.
    lab.configure(nodes_json=amid(many_nodes("a", 3000, every=30), good) + [later, dead, odd],
                  selected_node=good.name)
    lab.write("group_selections.json", encrypt(json.dumps({"GLOBAL": "later"})))
    start_daemon(lab)
    # Work of the router's own at the normal priority: the judging of the rest, at the least, all
    # but stops while it lasts, however slow the product is, and the choices go ahead of it.
    busy = lab.start("sh", "-c", "while :; do :; done")
    assert {"later", "dead", "odd"} <= set(pending_nodes(lab))
    assert saved_choices(lab) == {"GLOBAL": "later", "PROXY": good.name}
    # A speed test of a node that waits says so, and stores nothing for it.
    single = lab.ok("test-single", "later")
    assert (single.get("pending"), single["ms"], single["text"]) == (True, None, "--")
    assert "later" not in dict(json.loads(lab.settings().get("node_delays") or "[]"))

    # The odd node first: its judgement takes no reload, and the rest wait on while it lasts.
    refused = lab.nimbo("select", "odd", *form)
    assert refused["error_code"] == "luci_node_refused"
    assert refused["error_params"][0] == "odd"
    assert "unknown udp over tcp protocol version: 9" in refused["error_params"][1]
    assert node_in_use(lab) == good.name
    # Through the main group's name, as the groups page chooses, the answer also names the group.
    in_group = {"group": "PROXY", "main": True} if form else {}
    assert lab.ok("select", "dead", *form) == {"node": good.name, "requested": "dead",
                                               "rolled_back_to": good.name, "hot_switched": True,
                                               "unreachable": True, **in_group}
    assert node_in_use(lab) == good.name
    assert lab.client.fetch(page.http_url).text == good.name

    assert "later" in pending_nodes(lab)  # All of it happened while the rest waited.
    busy.stop()
    wait_until(now_and_then(lambda: nodes_in_engine(lab) == (2903, 0)),
               "the waiting nodes to join", timeout=900)
    assert "odd" not in proxies(lab)
    assert lab.engine.api("/proxies/GLOBAL").json["now"] == "later"
    assert saved_choices(lab) == {"GLOBAL": "later", "PROXY": good.name}
    assert node_in_use(lab) == good.name


# A saved choice of another group whose node waits is kept through the start, and goes once the
# engine has refused that node: the replay after each later reload would only be refused too.
@pytest.mark.engine_verdict
def test_a_saved_choice_whose_node_waits_goes_when_the_engine_refuses_the_node(lab):
    good, _ = chosen_node_and_page(lab)
    lab.configure(nodes_json=amid(many_nodes("a", 300, every=30), good), selected_node=good.name)
    lab.write("group_selections.json", encrypt(json.dumps({"GLOBAL": "a31"})))
    start_daemon(lab)
    joined(lab)
    assert "a31" not in proxies(lab)
    assert saved_choices(lab) == {"PROXY": good.name}


@pytest.mark.engine_verdict
@pytest.mark.scripted_engine(reason="ends the judging engine partway")
def test_a_judging_engine_that_ends_partway_leaves_the_rest_to_the_engines_test(lab):
    good, page = chosen_node_and_page(lab)
    lab.configure(nodes_json=amid(many_nodes("a", 300, every=30), good), selected_node=good.name)
    lab.engine.script(judge_exit_after=3)
    start_daemon(lab)
    wait_until(lambda: nodes_in_engine(lab) == (291, 0), "the waiting nodes to join")
    running = proxies(lab)
    assert "a0" in running and "a299" in running
    assert not any(f"a{number}" in running for number in ODD_OF_300)
    assert "判定引擎已退出，其余节点逐份预检" in run_log(lab)
    assert lab.client.fetch(page.http_url).text == good.name


@pytest.mark.engine_verdict
@pytest.mark.router_pace(0.1)
def test_a_refresh_with_30_odd_among_3000_runs_the_good_nodes_known_at_once(lab):
    good, page = chosen_node_and_page(lab)
    lab.configure(nodes_json=amid(many_nodes("a", 3000, every=0), good), selected_node=good.name)
    start_daemon(lab)
    assert "a2999" in proxies(lab)

    lab.configure(nodes_json=amid(many_nodes("b", 3000, every=100), good))
    wait_until(now_and_then(lambda: "b0" in proxies(lab), 2), "the refresh's good nodes", timeout=300)
    assert good.name in proxies(lab) and "a0" not in proxies(lab)
    assert lab.client.fetch(page.http_url).text == good.name
    assert "evt_node_reload_failed" not in [key for key, _ in lab.events()]
    every_good_node_joins(lab, "b", every=100)
    assert "evt_node_reload_failed" not in [key for key, _ in lab.events()]


# However slow the router, a list with no node that the engine takes never runs.
@pytest.mark.engine_verdict
@pytest.mark.router_pace(0.1)
def test_a_list_of_odd_nodes_alone_fails_the_start_and_never_says_that_it_runs(lab):
    nodes = many_nodes("a", 300, every=1)
    lab.configure(nodes_json=nodes, selected_node="a5")
    daemon = lab.start(lab.executable, "start")
    wait_until(now_and_then(lambda: not daemon.running, 1), "the start to fail", timeout=300)
    assert daemon.stop() == 1
    envelope = json.loads(daemon.stdout)
    assert not envelope["ok"]
    assert "节点「a299」 是最后一个节点，不可略去: proxy 299: " in envelope["error"]
    assert "unknown udp over tcp protocol version: 9" in envelope["error"]
    assert "evt_proxy_started" not in [key for key, _ in lab.events()]
    assert not lab.ok("status")["running"]


WIREGUARD_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="


def warp_exit(lab, mode):
    lab.write(store_name(lab.data_dir, "custom_exits"), encrypt(json.dumps({
        "list": [{"type": "wireguard", "server": "exit.example.net", "port": 2408,
                  "private_key": WIREGUARD_KEY, "peer_public_key": WIREGUARD_KEY,
                  "local_address": ["172.16.0.2/32"]}],
        "selected": 0, "enabled": True, "warp_mode": mode})))


def joined(lab, timeout=300):
    """Until the nodes that waited run, as the commands see it: the daemon tells them at its next
    tick, which a router at its pace may reach a few seconds after the reload."""
    wait_until(now_and_then(lambda: "待判定节点已判定，热重载加入引擎" in run_log(lab)
                            and nodes_in_engine(lab)[1] == 0, 1),
               "the waiting nodes to join", timeout=timeout)


AT_FULL_SPEED_AND_A_TENTH = pytest.mark.parametrize(
    "pace", [None, pytest.param(0.1, marks=pytest.mark.router_pace(0.1))], ids=["full", "tenth"])


# Over WARP every node of the household dials through the exit, so a probe of nodes without it would
# refuse each of them for what the probe lacks.
@pytest.mark.engine_verdict
@AT_FULL_SPEED_AND_A_TENTH
def test_nodes_that_dial_through_a_warp_exit_are_judged_with_it(lab, pace):
    warp_exit(lab, "proxy_over_warp")
    good, _ = chosen_node_and_page(lab)
    lab.configure(nodes_json=amid(many_nodes("a", 300, every=30), good), selected_node=good.name)
    daemon = start_daemon(lab)
    joined(lab)
    assert nodes_in_engine(lab) == (291, 0)
    running = proxies(lab)
    assert "CUSTOM-EXIT-NODE" in running
    assert sorted(name for name in running if name.startswith("a")) == sorted(
        f"a{number}" for number in range(300) if number not in ODD_OF_300)
    assert all("dialer-proxy" not in reason for _, reason in left_out(lab))
    assert daemon.stop() == 0

    # What an earlier probe without the exit said of a node is no verdict: the next start runs
    # every good node at once.
    path = lab.path("engine_verdicts.json")
    stored = json.loads(path.read_text())
    stored["nodes"] = {key: verdict or "proxy [a152] dialer-proxy [CUSTOM-EXIT-NODE] not found"
                       for key, verdict in stored["nodes"].items()}
    path.write_text(json.dumps(stored))
    daemon = start_daemon(lab)
    wait_until(now_and_then(lambda: nodes_in_engine(lab) == (291, 0), 1), "every good node to run")
    assert daemon.stop() == 0


def chained(name, hop):
    """A good node of `many_nodes` that its subscription reaches through the node `hop`."""
    node, = many_nodes(name, 1, every=0)
    node["id"] = node["name"] = name
    node["extra"] = {"dialer-node": hop}
    return node


# The one odd node is second: a0 runs before it, and a150 waits with the node that dials through it.
@pytest.mark.engine_verdict
@AT_FULL_SPEED_AND_A_TENTH
def test_a_chained_node_behind_the_only_odd_one_runs_whether_its_hop_runs_or_waits(lab, pace):
    good, _ = chosen_node_and_page(lab)
    nodes = many_nodes("a", 300, every=0)
    nodes[1]["extra"] = {"udp-over-tcp-version": 9}
    chains = [chained("c-front", "a0"), chained("c-mid", "a150")]
    lab.configure(nodes_json=amid(nodes, good) + chains, selected_node=good.name)
    start_daemon(lab)
    joined(lab)
    assert nodes_in_engine(lab) == (302, 0)
    assert "c-front" in proxies(lab) and "c-mid" in proxies(lab)
    assert [what for what, _ in left_out(lab)] == ["节点「a1」"]

    # Without the odd node the engine takes the whole list at once, chains and all.
    reloaded = "Clash API 热重载成功"
    reloads = run_log(lab).count(reloaded)
    del nodes[1]
    lab.configure(nodes_json=amid(nodes, good) + chains)
    wait_until(lambda: run_log(lab).count(reloaded) > reloads, "the list without the odd node")
    assert nodes_in_engine(lab) == (302, 0)
    assert "c-front" in proxies(lab) and "c-mid" in proxies(lab)
