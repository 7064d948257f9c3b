"""What documents from outside that would crowd the router's memory cost it before they are refused:
a rule source, the operator's settings and a panel's answer of 15 MiB of `[{},…]`, served to each
command that reads them and to the daemon that starts after."""

import json
import re

from lab import Lab, seed_nodes, start_daemon
from measure import Row

MIB = 1 << 20
FLOOD = "[" + "{}," * (15 * MIB // 3) + "{}]"
LIST = "ads.example\n192.0.2.0/24\n"


def peak_of(process):
    return int(re.search(r"VmHWM:\s*(\d+)", (process.proc / "status").read_text())[1]) / 1024


def rule_rows(lab):
    site = lab.web_host("rules.example.com")
    sound, outsized = site.serve("/ads", LIST), site.serve("/outsized", FLOOD)
    for action, url in [("add", outsized), ("preview", outsized), ("add", sound)]:
        envelope, megabytes = lab.nimbo_peak("remote-rule", action, "--url", url)
        if url == outsized:
            assert envelope.get("error_code") == "config_rule_too_large", envelope
            yield Row(f"remote-rule {action} of a 15 MiB rule list, peak memory", megabytes, 48,
                      "MB")
    site.serve("/ads", FLOOD)
    envelope, megabytes = lab.nimbo_peak("remote-rule", "refresh")
    assert envelope["data"]["success"] == 0, envelope
    yield Row("remote-rule refresh of a list grown to 15 MiB, peak memory", megabytes, 48, "MB")

    seed_nodes(lab)
    daemon = start_daemon(lab)
    yield Row("daemon start after that refresh, peak memory", peak_of(daemon), 48, "MB")
    daemon.stop()


def settings_rows(lab):
    site = lab.web_host("config.example.com")
    lab.env["NIMBO_CONFIG_URLS"] = site.serve("/app.json", FLOOD)
    for command in ["update-check", "status"]:
        envelope, megabytes = lab.nimbo_peak(command)
        assert envelope["ok"], envelope
        yield Row(f"{command} of 15 MiB settings, peak memory", megabytes, 48, "MB")

    section = lab.web_host("update.example.com", FLOOD)
    site.serve("/app.json", json.dumps({"apiSettings": {"urls": []},
                                        "updateInfo": {"url": section.http_url}}))
    envelope, megabytes = lab.nimbo_peak("update-check")
    assert envelope["ok"] and not envelope["data"]["latest"], envelope
    yield Row("update-check of 15 MiB update information over HTTP, peak memory", megabytes, 48,
              "MB")


def panel_rows(lab):
    panel = lab.panel()
    lab.write_store("oss_cache", {"panelType": panel.kind,
                                  "apiSettings": {"urls": [{"url": panel.url}]}})
    lab.configure(session_json=panel.session())
    for answer, label in [(FLOOD, "15 MiB"), ("[" + "{}," * MIB + "{}]", "3 MiB")]:
        panel.fail("*", answer)
        envelope, megabytes = lab.nimbo_peak("user-info")
        assert envelope.get("error_code") == "panel_bad_response", envelope
        yield Row(f"user-info of a panel answer of {label}, refused, peak memory", megabytes, 48,
                  "MB")


def rows():
    with Lab(wired=False) as lab:
        yield from rule_rows(lab)
    with Lab(wired=False) as lab:
        yield from settings_rows(lab)
    with Lab(wired=False) as lab:
        yield from panel_rows(lab)
