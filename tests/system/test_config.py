"""The commands that need no running proxy: `config` and `nodes`."""

import json


def test_values_are_normalised_and_read_back(sandbox):
    for key, value, read_key, expected in [
        ("run_mode", " FAKE-IP-TUN ", "run_mode", "tun"),
        ("run_mode", "redir-host-mix", "tun_enabled", True),
        ("tun", "perhaps", "run_mode", "redir-host"),
        ("mode", "Global", "mode", "global"),
        ("port", "8080", "mixed_port", 8080),
        ("node", "HK", "selected_node", "HK"),
        ("all", '{"node": null, "ipv6": true}', "node", None),
        ("dns_config", ' {"servers": []} ', "dns_config", '{"servers": []}'),
        ("all", '{"dns_config_json": null}', "dns_config", ""),
    ]:
        assert sandbox.ok("config", key, value) == {"applied": True, "key": key, "reloaded": False}
        assert sandbox.ok("config", read_key) == {"key": read_key, "value": expected}

    everything = sandbox.ok("config", "all")
    assert len(everything) == 11 and everything["ipv6_enabled"] and not everything["logged_in"]
    assert [params for _, params in sandbox.events()] == [
        ["ui_rm_tun"], ["ui_rm_mix"], ["ui_rm_redir_host"], ["ui_mode_global"]]


def test_a_refused_write_stores_nothing(sandbox):
    sandbox.ok("config", "mode", "rule")
    before = sandbox.settings()
    for key, value, error in [
        ("mode", " rule", "invalid mode:  rule"),
        ("", "1", "unknown config key: "),
        ("all", "[]", "batch config value must be a JSON object"),
        ("all", '{"lan": false, "redir_port": 0}', "port must be > 0"),
    ]:
        assert sandbox.nimbo("config", key, value) == {"ok": False, "error": error}

    conflict = sandbox.nimbo("config", "port", "9090")
    assert conflict["error_params"] == ["mixed_port", "api_port", "9090"]

    for server, code, detail in [
        ({"address": " "}, "addr_empty", []),
        ({"address": "2001:db8::1", "port": 53}, "ipv6_need_bracket", ["2001:db8::1:53"]),
        ({"address": "192.0.2.1", "port": 65589}, "bad_port", ["65589"]),
        ({"address": "a b", "proto": "tls"}, "addr_has_space", ["tls://a b"]),
    ]:
        answer = sandbox.nimbo("config", "dns_config", json.dumps({"servers": [server]}))
        assert answer["error_code"] == f"luci_dns_{code}"
        assert answer["error_params"] == ["luci_dns_field_server", *detail]
    # The engine takes only IPv4 for its fake addresses.
    for fake_range in ["fd00::/8", "198.18.0.0", "lan"]:
        answer = sandbox.nimbo("config", "dns_config", json.dumps({"fakeip_range": fake_range}))
        assert (answer["error_code"], answer["error_params"]) == (
            "luci_dns_fakeip_range_not_ipv4", [fake_range])
    assert sandbox.settings() == before
    sandbox.ok("config", "dns_config", json.dumps({"fakeip_range": "198.18.0.0/15"}))


def test_nodes_carry_their_labels_and_delays(sandbox):
    assert sandbox.nimbo("nodes")["error_code"] == "luci_no_nodes"
    sandbox.configure(
        nodes_json=[
            {"name": "香港 0.5x", "server": "hk.example", "protocol": {"type": "shadowsocks"}},
            {"name": "Japan", "type": "trojan", "rate": 2},
            {},
        ],
        node_delays=json.dumps([["香港 0.5x", 30], ["Japan", None]]),
        selected_node="香港 0.5x",
        runtime_node="Japan",
    )
    keys = ["name", "type", "flag", "rate_text", "rate_tier", "tone", "delay_text", "selected"]
    assert [[node[key] for key in keys] for node in sandbox.ok("nodes")["nodes"]] == [
        ["香港 0.5x", "shadowsocks", "hk", "0.5x", -1, "fast", "30 ms", False],
        ["Japan", "trojan", "jp", "2x", 1, "timeout", "timeout", True],
        ["unknown", "?", "", "", 0, "unmeasured", "--", False],
    ]
