"""How the operator's settings arrive over a network that refuses, hangs and lies."""

import json
import os

import pytest

from lab import driver, encrypt, hang

GOOD = json.dumps({"apiSettings": {"urls": []}})

FAULTS = {
    "refuse": lambda host: host.refuse(),
    "hang": lambda host: setattr(host, "answer", hang),
    "html": lambda host: setattr(host, "answer", "<!DOCTYPE html><title>Blocked</title>"),
    "garbage": lambda host: setattr(host, "answer", b"\xff\x00garbage"),
    "untrusted": lambda host: setattr(host, "trusted", False),
}


def drive(lab, *arguments):
    lab.path("").mkdir(exist_ok=True)
    return lab.run(driver("settings_driver"), lab.data_dir, *arguments).stdout.splitlines()


def document(**members):
    return json.dumps({"apiSettings": {"urls": []}, **members})


def let_an_hour_pass(lab):
    for file in lab.path("/tmp/nimbo-remote-cache").iterdir():
        os.utime(file, (file.stat().st_mtime - 3600,) * 2)


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.long
def test_the_configuration_comes_from_each_source_in_turn(sandbox, fault):
    first = sandbox.web_host("first.example.com", GOOD)
    second = sandbox.web_host("second.example.com", encrypt(GOOD))
    spare = sandbox.web_host("spare.example.com", GOOD)
    resolver = sandbox.web_host("doh.pub", {"Answer": [
        {"type": 5, "data": first.url},
        {"type": 16, "data": '"v=spf1"'},
        {"type": 16, "data": f'"{spare.url}/app.json"'},
    ]})

    def source():
        return drive(sandbox, "fetch", "config.example.com", first.url, second.url)[0]

    assert source() == "oss_1"
    for host, next_source in ((first, "oss_2"), (second, "dns_txt"), (spare, "config_fetch_failed")):
        FAULTS[fault](host)
        assert source() == next_source
        host.refuse()  # So that a host that hangs costs its time-out only once.
    assert resolver.requests[0].query == {"name": "config.example.com", "type": "TXT"}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_section_falls_back_to_its_cached_body_and_then_to_dns_over_https(sandbox, fault):
    host = sandbox.web_host("update.example.com", {"latestVersion": "from the address"})
    # Anyone on the path can answer plain DNS.
    sandbox.dns.txt("update.example.com", json.dumps({"latestVersion": "forged"}))
    published = encrypt(json.dumps(
        {"latestVersion": "from DNS", "releaseNotes": "longer than one string " * 12}))
    strings = " ".join(f'"{published[at:at + 255]}"' for at in range(0, len(published), 255))
    resolver = sandbox.web_host("doh.pub", {"Answer": [{"type": 16, "data": strings}]})
    settings = document(updateInfo={"url": host.url, "dns": "update.example.com"})
    assert drive(sandbox, "load", settings)[0] == "from the address"

    FAULTS[fault](host)
    let_an_hour_pass(sandbox)
    assert drive(sandbox, "load", settings)[0] == "from the address"
    assert drive(sandbox, "load", settings)[0] == "from the address"

    for file in sandbox.path("/tmp/nimbo-remote-cache").iterdir():
        file.unlink()
    assert drive(sandbox, "load", settings)[0] == "from DNS"
    assert resolver.requests[-1].query == {"name": "update.example.com", "type": "TXT"}
    resolver.trusted = False
    assert drive(sandbox, "load", settings)[0] == ""


def test_the_endpoint_race_passes_over_every_kind_of_bad_host(sandbox):
    hosts = [sandbox.web_host(f"{fault}.example.com") for fault in ("refuse", "hang", "untrusted")]
    for host in hosts:
        FAULTS[host.name.partition(".")[0]](host)
    good = sandbox.web_host("good.example.com")
    urls = [{"url": host.url} for host in (*hosts, good)]

    assert drive(sandbox, "load", document(apiSettings={"urls": urls}))[1] == good.url


@pytest.mark.scripted_engine(reason="reads which node the stand-in carried each request through")
def test_requests_travel_through_the_pre_proxy_and_its_engine_is_gone_afterwards(sandbox):
    sandbox.engine.script()
    site = sandbox.web_host("panel.example.com", "hello")
    nodes = [{"name": name, "type": "ss", "server": "192.0.2.9", "port": 8388, "password": "secret"}
             for name in ("a", "b")]
    settings = document(preProxy={"enabled": True, "nodes": nodes})

    assert drive(sandbox, "pre-proxy", settings, site.url) == ["hello", "hello"]

    # The generator gives an outbound's name a suffix of its own.
    carried = [(event["host"], event["node"].partition("-")[0])
               for event in sandbox.engine.events("connection")]
    assert carried == [(site.name, "a"), (site.name, "b")]
    assert not [words for words in sandbox.processes().values() if "mihomo" in " ".join(words)]
