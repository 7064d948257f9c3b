"""`remote-rule`: rule sources on the web, from the command to the engine."""

import json
import time

import pytest

from lab import Response, cut_off, dripping, hang, seed_nodes, start_daemon, stored_nodes, stores, wait_until
from lab.geo_data import rule_set, rule_set_asking_for
from lab.locations import RULE_DATA
from lab.panels.account import default_nodes
from lab.proxy import route_of_newest_connection
from operator_site import publish_settings

HK, JP, US = default_nodes()
BODY_CACHE = "b41d7e0c9a25.c3ec"
LIST = "# Advertising\nads.example\n192.0.2.0/24\n"
MIB = 1 << 20


def remote_rule(lab, action, **options):
    return lab.nimbo("remote-rule", action, *(f"--{name}={text}" for name, text in options.items()))


def add(lab, url, **options):
    return remote_rule(lab, "add", url=url, **options)["data"]["id"]


def listing(lab):
    return lab.ok("remote-rule", "list")


def cached_bodies(lab):
    docs = json.loads(stores.decrypt(lab.read(BODY_CACHE)))["docs"]
    return {url: doc["body"] for url, doc in docs.items()}


def cache_long_ago(lab, url, body):
    lab.write(BODY_CACHE, json.dumps({"docs": {url: {"fetchedMs": 1, "body": body}}}))


def engine_rules(lab):
    return lab.engine.config()["rules"]


def reload(lab, *nodes):
    earlier = len(lab.engine.events("config"))
    lab.configure(nodes_json=stored_nodes(nodes))
    wait_until(lambda: len(lab.engine.events("config")) > earlier, "a reload")
    return engine_rules(lab)


def test_a_source_from_its_addition_to_its_removal(sandbox):
    empty = {"entries": [], "strategy": "merge", "strategy_oss_default": "merge",
             "strategy_from_oss_default": True, "has_entry": False, "disabled_reason": ""}
    assert listing(sandbox) == empty

    url = sandbox.web_host("rules.example.com").serve("/ads", LIST)
    added = sandbox.ok("remote-rule", "add", "--url-stdin", "--outbound=Block", stdin=f" {url} \n")
    key = added["id"]
    assert added == {"id": key, "rule_count": 2, "format": "plainList"}
    [entry] = listing(sandbox)["entries"]
    assert entry == {"id": key, "url": url, "name": "", "display_name": "rules.example.com",
                     "outbound": "reject", "format": "plainList", "behavior": "", "strategy": "",
                     "rule_count": 2, "last_updated_ms": pytest.approx(time.time() * 1000, abs=6e5)}

    assert remote_rule(sandbox, "rename", id=key, name=" No  ads")["data"] == {"id": key}
    assert remote_rule(sandbox, "entry_strategy", id=key, strategy=" MERGE")["data"] == {
        "id": key, "strategy": "MERGE"}
    assert remote_rule(sandbox, "strategy", strategy=" replaceAll ")["data"] == {
        "strategy": "replaceAll"}
    assert listing(sandbox)["entries"] == [
        entry | {"name": "No ads", "display_name": "No ads", "strategy": "merge"}]

    assert remote_rule(sandbox, "del", id=key)["data"] == {"id": key}
    assert listing(sandbox) == empty | {"strategy": "replaceAll", "strategy_from_oss_default": False}
    assert sandbox.events() == [("evt_rrule_added", []),
                                ("evt_rrule_strategy", ["ui_strategy_replace_short"]),
                                ("evt_rrule_deleted", [])]


def test_a_refused_action_changes_nothing(sandbox):
    site = sandbox.web_host("rules.example.com")
    url = site.serve("/ads", LIST)
    key = add(sandbox, url)
    before = listing(sandbox), sandbox.events()
    for action, options, error in [
        ("List", {}, "luci_unknown_action"),
        ("add", {"url": " "}, "luci_rrule_url_empty"),
        ("add", {"url": "HTTPS://rules.example.com/ads"}, "config_rule_url_invalid"),
        ("add", {"url": url, "outbound": "deny"}, "config_rule_outbound_invalid"),
        ("add", {"url": url}, "config_rule_exists"),
        ("add", {"url": site.serve("/page", f"<html>\n{LIST}")}, "config_rule_no_rules"),
        ("add", {"url": site.serve("/dns", "dns: {enable: true}")}, "config_rule_no_rules"),
        ("add", {"url": site.serve("/text.MRS", LIST)}, "config_rule_mrs_invalid"),
        ("add", {"url": site.serve("/cut", cut_off(LIST))}, "net_error"),
        ("add", {"url": site.serve("/slow", dripping(LIST * 10))}, "net_timeout"),
        ("add", {"url": f"{site.url}/missing.mrs"}, "net_http_status"),
        ("preview", {}, "luci_rrule_url_empty"),
        ("preview", {"url": "file:///etc/passwd"}, "config_rule_url_invalid"),
        ("preview", {"url": f"{site.url}/missing"}, "net_http_status"),
        ("del", {"id": " "}, "luci_rrule_id_empty"),
        ("del", {"id": f" {key}"}, "config_rule_not_found"),
        ("rename", {"id": "other"}, "config_rule_not_found"),
        ("strategy", {"strategy": "replace"}, "config_rule_strategy_invalid"),
        ("entry_strategy", {"id": key, "strategy": "x"}, "config_rule_strategy_invalid"),
    ]:
        assert remote_rule(sandbox, action, **options)["error_code"] == error, (action, options)
    assert (listing(sandbox), sandbox.events()) == before


def test_a_preview_stores_nothing(sandbox):
    body = "mode: rule\nrules:\n  - IP-ASN,64496,DIRECT"
    url = sandbox.web_host("rules.example.com").serve("/clash", body)
    assert remote_rule(sandbox, "preview", url=url)["data"] == {
        "top_keys": ["mode", "rules"], "rules_count": 1, "has_rules_section": True,
        "format": "clashConfig", "carries_policy": True, "behavior": "", "requires_asn": True,
        "asn_db_present": False, "content": body}
    assert not sandbox.path(BODY_CACHE).exists() and not listing(sandbox)["has_entry"]


@pytest.mark.skipif(not RULE_DATA.is_dir(), reason="no public rule data beside the checkout")
@pytest.mark.parametrize("name, behavior, count", [("geoip-cn", "ipcidr", 5711),
                                                   ("geosite-category-ads-all", "domain", 895)])
def test_published_rule_sets_are_accepted(sandbox, name, behavior, count):
    site = sandbox.web_host("rules.example.com")
    url = site.serve("/set.mrs", (RULE_DATA / f"{name}.mrs").read_bytes())
    add(sandbox, url)
    [entry] = listing(sandbox)["entries"]
    assert (entry["format"], entry["behavior"], entry["rule_count"]) == (
        "mrsRuleSet", behavior, count)

    shown = set(remote_rule(sandbox, "preview", url=url)["data"]["content"].split("\n"))
    assert shown <= set((RULE_DATA / f"text/{name}.list").read_text().split())
    assert len(shown) == min(count - 1, 3000)  # One of the domains is implied by another.


def test_a_rule_set_that_asks_for_too_much_memory_to_unpack_is_refused(sandbox):
    site = sandbox.web_host("rules.example.com")
    most = 32 * MIB - 100  # Unpacked, it is just under the cap.
    wide = site.serve("/wide.mrs", rule_set_asking_for(16 * MIB, most))
    for action in ["preview", "add"]:
        refused = remote_rule(sandbox, action, url=wide)
        assert (refused["error_code"], refused["error_raw"]) == (
            "config_rule_mrs_invalid", "zstd 窗口超过 8 MiB 上限"), refused
    narrow = site.serve("/narrow.mrs", rule_set_asking_for(8 * MIB, most))
    assert remote_rule(sandbox, "preview", url=narrow)["data"]["content"] == "192.0.2.0/24"
    assert not listing(sandbox)["has_entry"]


def test_a_refresh_takes_only_good_answers(sandbox):
    site = sandbox.web_host("rules.example.com")
    late = f"{site.url}/late"
    add(sandbox, late)
    bad = {"/empty": "", "/page": "<html>", "/error": Response(LIST, 500), "/cut": cut_off(LIST)}
    for path in bad:
        add(sandbox, site.serve(path, LIST))
    unreached, *others = listing(sandbox)["entries"]
    assert (unreached["rule_count"], unreached["format"], unreached["last_updated_ms"]) == (0, "", 0)

    site.routes = bad | {"/late": "payload: [a.example]"}
    data = sandbox.ok("remote-rule", "refresh")
    assert (data["success"], data["total"], data["entries"][1:]) == (1, 5, others)
    assert data["entries"][0]["format"] == "rulePayload"
    assert cached_bodies(sandbox) == {late: "payload: [a.example]",
                                      **{site.url + path: LIST for path in bad}}
    assert sandbox.events()[-1] == ("evt_rrule_refreshed", [])


def test_overlapping_commands_lose_no_change(sandbox):
    site = sandbox.web_host("rules.example.com", LIST)
    urls = {f"{site.http_url}/{number}" for number in range(12)}
    calls = [sandbox.start(sandbox.executable, "remote-rule", "add", "--url", url) for url in urls]
    assert all(call.wait() == 0 for call in calls)
    assert {entry["url"] for entry in listing(sandbox)["entries"]} == urls
    assert cached_bodies(sandbox).keys() == urls


@pytest.mark.parametrize("command", ["entry_strategy", "test"])
def test_no_command_drops_the_operators_cached_body(sandbox, command):
    operators = "https://down.example.com/clash"
    publish_settings(sandbox, clashRulesUrls=[{"url": operators}])
    cache_long_ago(sandbox, operators, "rules: ['DOMAIN,a.example,DIRECT']")
    key = add(sandbox, sandbox.web_host("rules.example.com").serve("/ads", LIST))
    if command == "test":  # Its standby engine is given a configuration too.
        seed_nodes(sandbox)
        sandbox.ok("test")
    else:
        assert remote_rule(sandbox, command, id=key, strategy="merge")["ok"]
    assert operators in cached_bodies(sandbox)


def test_a_source_steers_the_lan(lab):
    page = lab.web_host("www.example.com", lambda _: route_of_newest_connection(lab))
    add(lab, lab.web_host("rules.example.com").serve("/home", "example.com"), outbound="direct")
    seed_nodes(lab)
    start_daemon(lab)
    assert lab.client.fetch(page.http_url).text == "DIRECT"


@pytest.mark.scripted_engine(reason="reads the rules of each reload, which only the stand-in keeps")
def test_a_reload_brings_sources_in_and_takes_them_out(lab):
    site = lab.web_host("rules.example.com")
    template = """
        rule-providers: {extra: {type: http, behavior: domain, url: "https://a.example/extra"}}
        rules: ["DOMAIN,operator.example,DIRECT", "RULE-SET,extra,DIRECT"]
    """
    publish_settings(lab, clashRulesUrls=[{"url": site.serve("/operator", template)}])
    seed_nodes(lab)
    start_daemon(lab)
    before = engine_rules(lab)
    after_operators = before.index("DOMAIN,operator.example,DIRECT") + 1
    assert "extra" not in str(before)

    sets = [site.serve(f"/{folder}/set.mrs", rule_set(100)) for folder in "ab"]
    keys = [add(lab, url, outbound="reject") for url in [site.serve("/ads", LIST), *sets]]
    lab.ok("rules", "add", "--outbound=direct", "--pattern=mine.example")
    rules = reload(lab, HK, JP)
    providers = {each.get("url"): name for name, each in lab.engine.config()["rule-providers"].items()}
    assert rules == [
        "DOMAIN-SUFFIX,mine.example,DIRECT",
        *before[:after_operators],
        "DOMAIN-SUFFIX,ads.example,REJECT",
        "IP-CIDR,192.0.2.0/24,REJECT,no-resolve",
        *(f"RULE-SET,{providers[url]},REJECT" for url in sets),
        *before[after_operators:],
    ]

    for key in keys:
        assert remote_rule(lab, "del", id=key)["ok"]
    lab.ok("rules", "reset")
    assert reload(lab, HK, US) == before
    assert cached_bodies(lab).keys() == {f"{site.url}/operator"}


@pytest.mark.scripted_engine(reason="reads the rules of a reload, which only the stand-in keeps")
def test_a_bad_line_adds_no_rule_and_stops_no_engine(lab, daemon):
    before = engine_rules(lab)
    lines = ["DOMAIN,a.example\n  - MATCH,REJECT", "DOMAIN,,b.example,DIRECT", "IP-CIDR,x,DIRECT",
             "RULE-SET,missing,DIRECT", "DOMAIN,c.example,Elsewhere", "DOMAIN,good.example,DIRECT"]
    add(lab, lab.web_host("rules.example.com").serve("/clash", {"rules": lines}))
    assert [line for line in reload(lab, HK, JP) if line not in before] == [lines[-1]]
    assert not lab.engine.events("refused")


@pytest.mark.scripted_engine(reason="refuses a source on cue")
def test_the_router_comes_up_without_a_source_that_the_engine_refuses(lab):
    def reason():
        return listing(lab)["disabled_reason"]

    add(lab, lab.web_host("rules.example.com").serve("/ads", LIST))
    lab.engine.script(refuse="ads.example")
    seed_nodes(lab)
    daemon = start_daemon(lab)
    assert "ads.example" not in str(engine_rules(lab))
    assert reason() == "ui_rrule_reason_engine_reject"

    lab.ok("remote-rule", "refresh")  # It resets its own breaker, not the daemon's.
    assert reason() == "ui_rrule_reason_engine_reject"
    daemon.stop()
    assert reason() == ""

    lab.engine.script(refuse=None)
    start_daemon(lab)
    assert "ads.example" in str(engine_rules(lab))
    wait_until(lambda: not lab.path(lab.store("remote_rules_disabled")).exists())


@pytest.mark.scripted_engine(reason="refuses a source on cue")
def test_a_source_refused_at_a_reload_is_left_out_of_it_and_the_engine_runs_on(lab, daemon):
    add(lab, lab.web_host("rules.example.com").serve("/ads", LIST))
    lab.engine.script(refuse="ads.example")
    lab.configure(nodes_json=stored_nodes([HK]))
    left_out = ("evt_config_left_out", ["远程规则与规则集", "cannot use ads.example"])
    wait_until(lambda: left_out in lab.events(), "a reload without the source")
    wait_until(lambda: JP.name not in lab.engine.api("/proxies").json["proxies"], "the reload")
    assert "ads.example" not in str(engine_rules(lab))
    assert len(lab.engine.events("start")) == 1 and daemon.running


def test_a_hanging_source_is_served_from_the_cache(lab):
    site = lab.web_host("rules.example.com", hang)
    publish_settings(lab, clashRulesUrls=[{"url": site.url}])
    cache_long_ago(lab, site.url, "rules: ['DOMAIN,operator.example,DIRECT']")
    seed_nodes(lab)
    start_daemon(lab)
    assert len(site.requests) == 1
    assert "DOMAIN,operator.example,DIRECT" in lab.engine_start_config()["rules"]


def test_no_token_reaches_the_log(sandbox):
    sandbox.env["NIMBO_LOG_PLAINTEXT"] = 1
    site = sandbox.web_host("rules.example.com")
    site.serve("/ads", LIST)
    site.serve("/page", "<html>")
    for url in (f"{site.url}/ads", f"{site.url}/ads", f"{site.url}/page", f"{site.url}/none.mrs",
                "https://down.example.com/", "https://down.example.com/a.mrs"):
        remote_rule(sandbox, "add", url=f"{url}?key=s3cret")
    sandbox.ok("remote-rule", "refresh")
    remote_rule(sandbox, "entry_strategy", id=listing(sandbox)["entries"][0]["id"], strategy="merge")
    log = "".join(file.read_text() for file in sandbox.path("logs").iterdir())
    assert "拉取失败且无缓存" in log and "s3cret" not in log
