"""Documents from outside that would crowd the router's memory are refused whole, at once, and
what the router had before stays in use."""

import json

import pytest
from lab import sanitizers, stores
from operator_site import publish_settings, signed_in

MIB = 1 << 20
BODY_CACHE = "b41d7e0c9a25.c3ec"
LIST = "ads.example\n192.0.2.0/24\n"


def flood(size):
    """`[{},{},…]` of about `size` bytes: a value for every three."""
    return "[" + "{}," * (size // 3) + "{}]"


def cached_bodies(lab):
    docs = json.loads(stores.decrypt(lab.read(BODY_CACHE)))["docs"]
    return {url: doc["body"] for url, doc in docs.items()}


@pytest.mark.parametrize("body", [
    pytest.param(flood(15 * MIB), id="15 MiB"),
    pytest.param(flood(3 * MIB), id="a million values in 3 MiB"),
    pytest.param("x.example\n" * 300_000, id="300,000 rules in 3 MiB"),
])
def test_an_outsized_rule_source_is_refused_and_the_last_good_body_stays(sandbox, body):
    site = sandbox.web_host("rules.example.com")
    sound = site.serve("/ads", LIST)
    assert sandbox.ok("remote-rule", "add", "--url", sound)["rule_count"] == 2
    outsized = site.serve("/outsized", body)
    for action in ["add", "preview"]:
        envelope = sandbox.nimbo("remote-rule", action, "--url", outsized)
        assert envelope["error_code"] == "config_rule_too_large", action

    site.serve("/ads", body)
    assert sandbox.ok("remote-rule", "refresh")["success"] == 0
    [entry] = sandbox.ok("remote-rule", "list")["entries"]
    assert (entry["url"], entry["rule_count"]) == (sound, 2)
    assert cached_bodies(sandbox) == {sound: LIST}


def test_an_outsized_body_that_an_older_version_cached_is_dropped(sandbox):
    site = sandbox.web_host("rules.example.com")
    outsized = {"fetchedMs": 1, "body": "a.example\n" * (900 * 1024)}
    sandbox.write(BODY_CACHE, json.dumps({"docs": {f"{site.url}/old": outsized}}))
    sound = site.serve("/ads", LIST)
    sandbox.ok("remote-rule", "add", "--url", sound)
    assert cached_bodies(sandbox) == {sound: LIST}


@pytest.mark.parametrize("document", [
    pytest.param(flood(15 * MIB), id="15 MiB"),
    pytest.param('{"apiSettings": {"urls": []}, "x": ' + flood(MIB) + "}", id="in 1 MiB"),
])
def test_outsized_settings_are_refused_and_the_cached_ones_stay(sandbox, document):
    site = publish_settings(sandbox, updateInfo={"latestVersion": "v2.10"})
    assert sandbox.ok("update-check")["latest"] == "v2.10"
    cached = sandbox.read_store("oss_cache")

    site.serve("/app.json", document)
    assert sandbox.ok("update-check")["stale"]
    assert sandbox.read_store("oss_cache") == cached
    assert sandbox.ok("status")

    # So too a section of them published on its own, which plain HTTP may bring.
    section = sandbox.web_host("update.example.com", document)
    for address in [section.url, section.http_url]:
        site.serve("/app.json", {"apiSettings": {"urls": []}, "updateInfo": {"url": address}})
        assert not sandbox.ok("update-check")["latest"], address


@pytest.mark.parametrize("answer", [
    pytest.param(flood(15 * MIB), id="15 MiB"),
    pytest.param(flood(3 * MIB), id="a million values in 3 MiB"),
])
def test_an_outsized_panel_answer_is_refused_and_the_login_stays(sandbox, answer):
    panel = signed_in(sandbox)
    assert sandbox.ok("user-info")
    session = sandbox.settings()["session_json"]

    panel.fail("*", answer)
    envelope, megabytes = sandbox.nimbo_peak("user-info")
    assert envelope["error_code"] == "panel_bad_response"
    if not sanitizers.built_in():  # They take memory of their own.
        assert megabytes < 32, megabytes
    panel.recover()
    assert sandbox.ok("user-info")
    assert sandbox.settings()["session_json"] == session
