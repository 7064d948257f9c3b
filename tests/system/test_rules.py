"""`rules`: the user's own rules, from the command to the engine."""

import json

import pytest

from lab import seed_nodes, start_daemon, stored_nodes, wait_until
from lab.panels.account import default_nodes
from lab.proxy import route_of_newest_connection

HK, JP, US = default_nodes()

# A rule of each type, as it is typed, and its line in the engine's configuration.
RULES = [
    ("domain_suffix", "a.example", "DOMAIN-SUFFIX,a.example,REJECT"),
    ("DOMAIN-KEYWORD", "-ads-", "DOMAIN-KEYWORD,-ads-,REJECT"),
    ("ip-cidr", "192.0.2.0/24", "IP-CIDR,192.0.2.0/24,REJECT,no-resolve"),
    ("ip-cidr", "2001:db8::/32", "IP-CIDR6,2001:db8::/32,REJECT,no-resolve"),
    ("DOMAIN", "b.example", "DOMAIN,b.example,REJECT"),
    ("GEOIP", "US", "GEOIP,US,REJECT,no-resolve"),
    ("DST-PORT", "6881-6889", "DST-PORT,6881-6889,REJECT"),
    ("IP-PORT", "192.0.2.1:25", "AND,((IP-CIDR,192.0.2.1/32),(DST-PORT,25)),REJECT"),
]


def rules(lab, action, **options):
    words = [f"--{name.replace('_', '-')}={value}" for name, value in options.items()]
    return lab.nimbo("rules", action, *words)


def listed(lab):
    return lab.ok("rules", "list")["rules"]


def add_one_of_each_type(lab):
    for rule_type, pattern, _ in RULES:
        assert rules(lab, "add", outbound="reject", rule_type=rule_type, pattern=pattern)["ok"]


def engine_rules(lab):
    return lab.engine.config()["rules"]


def test_a_fresh_router_lists_the_defaults(sandbox):
    data = sandbox.ok("rules", "list")
    assert data["rules"][0] == {"type": "protocol", "pattern": "dns", "outbound": "hijack-dns",
                                "is_system": True, "source": "system"}
    assert data["rules"][3] == {"type": "domain_suffix", "pattern": "openai.com", "label": "AI 服务",
                                "outbound": "proxy", "is_system": False, "source": "default"}
    assert [rule["pattern"] for rule in data["rules"] if rule["is_system"]] == [
        "dns", "Direct", "Global", "geosite-category-ads-all", "geosite-cn", "geoip-cn"]
    assert data["labelKeys"].keys() == {rule.get("label", "自定义") for rule in data["rules"]}
    assert not sandbox.path("user_rules.json").exists() and sandbox.events() == []


def test_only_known_labels_have_a_key(sandbox):
    keys = {" Direct ": "group_label_direct", "广告过滤": "group_label_ad_filter",
            "自定义": "group_label_custom", "Telegram": "group_label_telegram",
            "📲 Telegram": None, "Apple": None, "GLOBAL": None, "": None}
    sandbox.write("user_rules.json",
                  json.dumps({"rules": [{"_label": label, "domain": ["a"]} for label in keys]}))
    assert sandbox.ok("rules", "list")["labelKeys"] == {
        label: key for label, key in keys.items() if key}


def test_a_listed_rule_can_be_deleted_as_it_is_shown(sandbox):
    defaults = listed(sandbox)
    add_one_of_each_type(sandbox)
    added = [rule for rule in listed(sandbox) if rule not in defaults]
    assert len(added) == len(RULES)

    for rule in *added, defaults.pop(3):
        assert rules(sandbox, "del", label=rule["label"], outbound=rule["outbound"],
                     rule_type=rule["type"], pattern=rule["pattern"])["ok"]
    assert listed(sandbox) == defaults


def test_answers_and_events_show_the_pattern_as_typed(sandbox):
    for action in "add", "del":
        assert rules(sandbox, action, pattern=" a ")["data"] == {"action": action, "pattern": " a "}
        assert rules(sandbox, action, pattern=" ")["error_code"] == "engine_rule_pattern_empty"
        assert rules(sandbox, action, pattern="a", rule_type="rule_set")["error_params"] == ["RULE-SET"]
    assert rules(sandbox, "ADD", pattern="a")["error_code"] == "luci_unknown_action"
    assert sandbox.events() == [("evt_rule_added", [" a "]), ("evt_rule_deleted", [" a "])]


def test_only_a_reset_mends_a_damaged_file(sandbox):
    defaults = listed(sandbox)
    sandbox.write("user_rules.json", "{")
    for action in "list", "add", "del":
        assert rules(sandbox, action, pattern="a")["error_code"] == "internal_serialize_failed"
    for _ in range(2):
        assert sandbox.ok("rules", "reset") == {"action": "reset"}
    assert listed(sandbox) == defaults and sandbox.events() == [("evt_rules_reset", [])] * 2


def test_overlapping_commands_lose_no_change(sandbox):
    patterns = {f"{number}.example" for number in range(12)}
    calls = [sandbox.start(sandbox.executable, "rules", "add", "--pattern", pattern)
             for pattern in patterns]
    assert all(call.wait() == 0 for call in calls)
    assert {rule["pattern"] for rule in listed(sandbox)} >= patterns


def test_no_change_without_the_lock(sandbox):
    lock = sandbox.path(sandbox.store("user_rules.lock"))
    lock.parent.mkdir(exist_ok=True)
    lock.symlink_to("/nowhere/lock")
    assert rules(sandbox, "add", pattern="a")["error_code"] == "luci_rules_lock_failed"
    assert rules(sandbox, "list")["ok"]


def test_a_rule_steers_the_lan_from_the_next_start(lab):
    page = lab.web_host("www.example.com", lambda _: route_of_newest_connection(lab))
    lab.serve_nodes([HK, JP, US])
    seed_nodes(lab)
    daemon = start_daemon(lab)
    assert rules(lab, "add", outbound=" direct", pattern="example.com")["ok"]
    assert lab.client.fetch(page.http_url).text == HK.name

    daemon.stop()
    start_daemon(lab)
    assert lab.client.fetch(page.http_url).text == "DIRECT"


@pytest.mark.scripted_engine(reason="reads the rules of each reload, which only the stand-in keeps")
def test_a_reload_brings_rules_in_and_takes_them_out(lab, daemon):
    def reload(*nodes):
        earlier = len(lab.engine.events("config"))
        lab.configure(nodes_json=stored_nodes(nodes))
        wait_until(lambda: len(lab.engine.events("config")) > earlier, "a reload")
        return engine_rules(lab)

    before = engine_rules(lab)
    add_one_of_each_type(lab)
    lines = [line for *_, line in RULES]
    assert rules(lab, "add", label="Work", pattern="openai.com")["ok"]
    assert reload(HK, JP) == ["DOMAIN-SUFFIX,openai.com,📂 Work", *lines, *before]

    assert rules(lab, "del", label="Work", pattern="openai.com")["ok"]
    assert reload(HK, US) == [*lines, *before]
    lab.ok("rules", "reset")
    assert reload(HK, JP) == before


def test_a_bad_rule_never_reaches_the_engine(lab, daemon):
    before = lab.engine_start_config()["rules"]
    for options, error in [
        ({"pattern": "a\n  - MATCH"}, "internal_protocol"),
        ({"pattern": "a,DIRECT"}, "internal_protocol"),
        ({"pattern": "a", "label": "x,y"}, "internal_protocol"),
        ({"pattern": "a", "outbound": "Elsewhere"}, "engine_outbound_invalid"),
    ]:
        assert rules(lab, "add", **options)["error_code"] == error

    # A file that was edited by hand has passed no such check.
    assert not lab.path("user_rules.json").exists()
    lab.write("user_rules.json", json.dumps({"rules": [
        {"domain": ["a,DIRECT"], "port": ["1-2-3", "+80"], "ip_cidr": ["::/+1", "::/01"]},
        {"_label": "x,y", "domain": ["b"]},
        {"outbound": "Elsewhere", "domain": ["c"]},
    ]}))
    daemon.stop()
    start_daemon(lab)
    assert [line for line in lab.engine_start_config()["rules"] if line not in before] == [
        "DOMAIN,b,PROXY", "DOMAIN,c,PROXY"]
