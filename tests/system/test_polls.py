"""`status` and `stats`, as commands and on the daemon's query socket."""

import time

import pytest

from lab import hang, seed_nodes, start_daemon, stored_nodes, wait_until
from lab.panels import Node
from lab.panels.account import default_nodes
from lab.query import query, reply_on, send_query
from operator_site import publish_settings


def picked(data, *keys):
    return [data[key] for key in keys]


def test_status_follows_the_proxy(lab):
    def state():
        return picked(lab.ok("status"), "running", "connected", "node", "runtime_node", "node_count")

    assert state() == [False, False, None, None, 0]
    seed_nodes(lab, [Node("A", "a.example.net"), Node("B", "b.example.net")], runtime_node="B")
    assert state() == [False, False, "A", None, 2]
    start_daemon(lab)
    assert state() == [True, True, "A", "A", 2]
    lab.run("nft", "delete", "table", "inet", "openwrt")
    assert state() == [True, False, "A", "A", 2]


@pytest.mark.parametrize("nodes_json, count", [
    ('[1, [2, 3], {"a": [{}], "b": "]"}, null]', 4), ("[{}, {}", 0), ('{"a": [1]}', 0)])
def test_status_counts_only_the_elements_of_a_sound_list(sandbox, nodes_json, count):
    sandbox.configure(nodes_json=nodes_json)
    assert sandbox.ok("status")["node_count"] == count


def test_status_shows_what_the_operator_offers(sandbox):
    sandbox.env["NIMBO_CONFIG_URLS"] = "https://config.example.com/"
    sandbox.write_store("oss_cache", {
        "apiSettings": {"urls": [{"url": "https://panel.example.com"}]},
        "officialWebsites": [
            {"name": "hidden", "url": "https://a.example", "showInMenu": False},
            {"name": "blank", "url": " "},
            {"name": "home", "url": "https://b.example"},
        ],
    })
    assert picked(sandbox.ok("status"), "website", "websites") == [
        "https://b.example", [{"name": "home", "url": "https://b.example"}]]


def test_the_socket_answers_as_the_commands_do(lab, daemon):
    panel = lab.panel("xboard")
    query(lab, "status")  # What it remembers of this answer must not outlive the change.
    lab.configure(session_json=panel.session(), last_subscribe="yesterday")

    status = query(lab, "lang=en status and more")["data"]
    assert status == lab.ok("status")
    assert status["engine_version"] == lab.engine_version()
    assert status["logged_in"]
    assert query(lab, "stats")["data"].keys() == lab.ok("stats").keys()
    assert query(lab, "groups") == lab.nimbo("groups")
    assert query(lab, "user_info") == lab.nimbo("user-info")
    assert query(lab, "log_tail +2") == lab.nimbo("log-tail", "-n", "2")
    assert query(lab, "log_tail -2") == query(lab, "log_tail") == lab.nimbo("log-tail")
    for request, name in [("", ""), (" STATUS ", "STATUS"), ("lang= status", "lang=")]:
        assert query(lab, request) == {"ok": False, "error": f"unknown query: {name}"}


@pytest.mark.scripted_engine(reason="prints its version without a leading v")
def test_a_version_printed_without_a_leading_v_is_reported_alike_everywhere(lab):
    lab.engine.script(version="1.10.0")  # As a build without a version stamp prints it.
    seed_nodes(lab)
    start_daemon(lab)
    assert lab.engine_version() == "v1.10.0"
    assert query(lab, "status")["data"]["engine_version"] == lab.engine_version()
    assert lab.ok("status")["engine_version"] == lab.engine_version()
    assert lab.ok("update-check")["engine_version"] == lab.engine_version()


def test_the_socket_follows_settings_that_were_stored_during_the_start(lab):
    def store(website):
        lab.write_store("oss_cache", {
            "apiSettings": {"urls": [{"url": "https://panel.example.com"}]},
            "officialWebsites": [{"name": "home", "url": website}]})

    lab.env["NIMBO_CONFIG_URLS"] = "https://config.example.com/"
    seed_nodes(lab)
    store("https://old.example")
    with lab.intercept("nft", "-f *", "touch /tmp/held; until [ -e /tmp/go ]; do sleep .05; done"):
        lab.start(lab.executable, "start")
        wait_until(lab.path("/tmp/held").exists)
        store("https://new.example")
        lab.write("/tmp/go", "")
        wait_until(lab.path("query.sock").exists)
    wait_until(lambda: query(lab, "status")["data"]["website"] == "https://new.example")


def hold_a_reload_on_a_rule_source(lab):
    site = lab.web_host("rules.example.com", hang)
    publish_settings(lab, clashRulesUrls=[{"url": site.url}])
    return lambda: len(site.requests) > 1  # The start has asked once and given up.


def hold_a_reload_on_the_engine(lab):
    lab.engine.script(answers=[{"request": "PUT /configs", "delay_ms": 8000}])
    return lambda: any(request["method"] == "PUT" and request["path"] == "/configs"
                       for request in lab.engine.events("request"))


@pytest.mark.scripted_engine(reason="holds a reload in the engine, and counts its reloads")
@pytest.mark.parametrize("hold", [hold_a_reload_on_a_rule_source, hold_a_reload_on_the_engine])
@pytest.mark.long
def test_polls_answer_at_once_while_a_reload_is_held(lab, hold):
    seed_nodes(lab)
    held = hold(lab)
    start_daemon(lab)
    configs = len(lab.engine.events("config"))
    lab.configure(nodes_json=stored_nodes(default_nodes()[:2]))
    wait_until(held, "a reload that waits")

    answered, given_up = 0, time.monotonic() + 60
    while len(lab.engine.events("config")) == configs:
        assert time.monotonic() < given_up, "the reload never ends"
        for request in ["status", "groups", "stats", "log_tail", "user_info"]:
            began = time.monotonic()
            reply = query(lab, request)
            assert time.monotonic() - began < 1, f"{request} after {answered} answers"
            assert reply["ok"] != (request == "user_info"), reply  # Nobody is signed in.
            if request in ("status", "groups"):
                assert reply["data"]["running"]
            answered += 1
    assert answered > 10


def test_a_requests_language_reaches_the_panel(lab, daemon):
    panel = lab.panel("xboard")
    lab.configure(session_json=panel.session())
    for request, tag in [("lang=en user_info lang=zh_tw", "zh-TW"), ("user_info", None)]:
        asked = len(panel.host.requests)
        # Polls in quick succession share one answer.
        wait_until(lambda: query(lab, request)["ok"] and len(panel.host.requests) > asked)
        assert panel.host.requests[-1].headers.get("Accept-Language") == tag


def test_polls_rewrite_no_store(lab, daemon):
    def files():
        found = lab.path("").iterdir()
        return {path: path.stat().st_mtime_ns for path in found if path.is_file()}

    def polls_leave_no_trace():
        before = files()
        for request in ["status", "stats", "log_tail"]:
            assert query(lab, f"lang=en {request}")["ok"]
        assert lab.ok("status")
        return files() == before

    wait_until(polls_leave_no_trace)  # The start has its own last words.


def test_bad_clients_neither_stall_the_daemon_nor_stay(lab, daemon):
    def descriptors():
        return len(list((daemon.proc / "fd").iterdir()))

    query(lab, "status")
    before = descriptors()
    stalled = [send_query(lab, request) for request in [b"", b"sta"] * 100]
    refused = [send_query(lab, request) for request in [b"x" * 9000, b"\xff\xfe\n"] * 100]
    for _ in range(20):
        send_query(lab, b"status\n").close()

    assert query(lab, "status")["data"]["connected"]
    assert {reply_on(client) for client in refused + stalled} == {b""}
    wait_until(lambda: descriptors() <= before)
    with send_query(lab, b""):
        assert daemon.stop() == 0


@pytest.mark.scripted_engine(reason="scripts the traffic totals that the controller reports")
def test_stats_measure_against_the_previous_command(lab, daemon):
    def report(down):
        body = {"downloadTotal": down, "uploadTotal": 1536, "connections": [{"id": "1"}]}
        lab.engine.script(answers=[{"request": "GET /connections", "status": 200, "body": body}])

    report(0)
    first = lab.ok("stats")
    assert picked(first, "running", "engine", "connections", "up_total", "down") == [
        True, "mihomo", 1, "2 KB", "0 B/s"]
    assert first["mem"].endswith(" MB") and first["cpu"].isdigit() and first["load_avg"].isdigit()

    report(1 << 40)
    second = wait_until(lambda: (data := lab.ok("stats"))["down"] != "0 B/s" and data)
    assert picked(second, "down_total", "up") == ["1.00 TB", "0 B/s"]

    daemon.stop()
    assert picked(lab.ok("stats"), "running", "engine", "mem", "cpu", "down_total") == [
        False, None, "0 KB", "0", "0 B"]
    assert not lab.path("/tmp/openwrt-stats/traffic.sample").exists()


def test_stats_keep_out_of_a_directory_that_is_not_private(lab, daemon):
    lab.path("/tmp/openwrt-stats").mkdir()
    lab.path("/tmp/openwrt-stats").chmod(0o755)
    assert lab.ok("stats")["running"]
    assert not any(lab.path("/tmp/openwrt-stats").iterdir())


def test_a_status_poll_asks_the_engine_for_its_version_only_when_it_changed(sandbox):
    def engine(version):
        sandbox.write("/usr/bin/mihomo",
                      f"#!/bin/sh\necho asked >>/run/asked\necho 'Mihomo Meta {version} linux'\n",
                      mode=0o755)

    engine("v1.19.30")
    assert [sandbox.ok("status")["engine_version"] for _ in range(3)] == ["v1.19.30"] * 3
    engine("v1.19.31")  # Another file, as an update leaves it.
    assert sandbox.ok("status")["engine_version"] == "v1.19.31"
    assert sandbox.read("/run/asked").count("asked") == 2
