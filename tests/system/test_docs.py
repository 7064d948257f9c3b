"""The page that the web interface is written from keeps up with the executable."""

import re

from lab import REPOSITORY

PAGE = (REPOSITORY / "docs/commands.md").read_text()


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
