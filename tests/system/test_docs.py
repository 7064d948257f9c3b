"""The pages that the web interface and a router's owner are written from keep up with the executable."""

import json
import re

import pytest

from lab import REPOSITORY

PAGE = (REPOSITORY / "docs/commands.md").read_text()
GUIDES = ["install.md", "settings.md", "troubleshooting.md"]
SETTINGS = (REPOSITORY / "docs/settings.md").read_text()

# A line of an example that runs the executable on the router, perhaps after a pipe or variables.
EXECUTABLE_LINE = re.compile(r"^    ((?:.* \| )?(?:[A-Z_]+=\S* )*nimbo-openwrt (.*))$", re.M)


def test_the_page_has_a_row_for_every_command(sandbox):
    usage = sandbox.run(sandbox.executable, "--help").stdout
    commands = set(re.findall(r"^  ([a-z][\w-]*)", usage, re.M)) - {"help"}
    assert commands and not commands - set(re.findall(r"^\| `([\w-]+)", PAGE, re.M))


def test_the_page_and_the_source_have_the_same_keys():
    source = "".join(file.read_text() for file in (REPOSITORY / "src").rglob("*.cc"))
    in_source = set(re.findall(r'"(\w+)"', source))
    on_page = set(re.findall(r"`([a-z]+_\w+)`", PAGE))
    assert not on_page - in_source
    assert not {key for key in in_source if key.startswith("luci_")} - on_page


def executable_lines(page):
    text = (REPOSITORY / "docs" / page).read_text()
    # The daemon runs until it is stopped; its line is the one that starts the service.
    return [m[1] for m in EXECUTABLE_LINE.finditer(text) if m[2].split()[-1] != "start"]


@pytest.mark.parametrize("page", GUIDES)
def test_each_command_that_a_guide_shows_runs(sandbox, page):
    lines = executable_lines(page)
    assert lines
    for line in lines:
        call = sandbox.run("sh", "-c", line, check=False)
        assert call.returncode == 0 and "ok" in json.loads(call.stdout), f"{line}: {call}"


def test_the_settings_page_has_a_row_for_every_key_and_no_other(sandbox):
    table = SETTINGS.split("## The keys")[1].split("\n## ")[0]
    on_page = re.findall(r"^\| `(\w+)` \| (?:`(\w+)` )?\|", table, re.M)
    names = {name for row in on_page for name in row if name}
    stored = json.loads(sandbox.run(sandbox.executable, "config", "all").stdout)["data"]
    assert set(stored) - {"logged_in"} | {"tun"} <= names
    for name in names:
        assert sandbox.ok("config", name)["key"] == name


def test_the_settings_page_has_a_row_for_every_member_of_the_dns_document():
    source = (REPOSITORY / "src/config/document/dns_section.cc").read_text()
    read = r'(?:text_at|texts_at|member|is_on)\((?:settings|server|entry), "(\w+)"'
    members = set(re.findall(read, source)) - {"address", "proto", "port", "group", "pattern",
                                               "server", "domain", "ip"}
    rows = set(re.findall(r"^\| `(\w+)` \|", SETTINGS.split("## `dns_config`")[1], re.M))
    assert members and members == rows
