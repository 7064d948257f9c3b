"""Whatever has become of a store, every command still answers with one envelope."""

import os
import random
import re
import stat

import pytest

from lab import Lab, start_daemon, wait_until
from repertoire import COMMANDS, CONFIG, PROGRAM, Router, shares, strace

TRACE = "/run/lab/opened"
ENGINE_DIR = "mihomo"

DAMAGES = {
    "emptied": lambda content: b"",
    "cut": lambda content: content[:len(content) // 2],
    "garbage": lambda content: random.Random(1).randbytes(min(len(content), 4096)),
}


def stores_read_by(router, command, files):
    """No other store can make a difference to it."""
    router.run(command, under=strace(TRACE, "-b", "execve", "-e", "openat"))
    pattern = rf'"{Lab.data_dir}/([^"]+)", O_(?:RDONLY|RDWR)'
    opened = set(re.findall(pattern, router.lab.read(TRACE)))
    return sorted(name for name in opened - {PROGRAM} if files.get(name))


@pytest.mark.parametrize("commands", shares(COMMANDS, 8))
def test_every_command_answers(lab, commands):
    router = Router(lab).move_in()
    damaged = set()
    for command, files in router.each_afresh(commands):
        for store in stores_read_by(router, command, files):
            damaged.add(store)
            for how, damage in DAMAGES.items():
                print(f"{command}: {store} {how}")
                router.restore(files | {store: damage(files[store])})
                envelope = router.run(command)
                assert "error_code" in envelope or envelope["ok"], envelope
    assert CONFIG in damaged


def damaged_file(name, content, damage):
    """A rule file of the size that the router expects passes for whole, so this one's size changes.

    Without published rule data, the embedded files are small enough for garbage to keep their size.
    """
    return damage(content) + (b"!" if name.startswith(f"{ENGINE_DIR}/") else b"")


@pytest.mark.parametrize("damage", DAMAGES.values(), ids=DAMAGES)
def test_the_proxy_needs_only_its_settings_and_gives_the_network_back(lab, damage):
    before = lab.network_state()
    router = Router(lab).move_in()
    assert router.daemon.stop() == 0
    files = router.files()

    router.restore({name: damaged_file(name, content, damage) for name, content in files.items()}
                   | {CONFIG: files[CONFIG], "events.log": b""})
    daemon = start_daemon(lab)
    lab.write(CONFIG, damage(files[CONFIG]))
    router.ok("status")
    assert daemon.stop() == 0
    assert lab.network_state() == before


# In the place of a file, what an open or a read could wait on for ever.
ODD_FILES = {
    "FIFO": lambda path: os.mkfifo(path, 0o600),
    "device": lambda path: os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5)),  # /dev/zero
}
# A lock is no store: one that cannot be opened fails what needs it, as a planted link does.
LOCKS = ("config.lock", "user_rules.lock", "speedtest.lock", "geodata.lock", "network.lock",
         "diversion.lock")


@pytest.mark.parametrize("odd_file", ODD_FILES.values(), ids=ODD_FILES)
def test_a_store_that_is_no_file_counts_as_damaged_and_holds_nothing_up(lab, odd_file):
    router = Router(lab).move_in()
    assert router.daemon.stop() == 0
    locks = {lab.store(name).removeprefix(f"{Lab.data_dir}/") for name in LOCKS}
    # The engine's verdicts are kept only once it has refused something.
    for name in router.files().keys() - {CONFIG, "events.log", *locks} | {"engine_verdicts.json"}:
        if not name.endswith(".lock"):
            lab.path(name).unlink(missing_ok=True)
            odd_file(lab.path(name))

    started = lab.events().count(("evt_proxy_started", []))
    daemon = lab.start(lab.executable, "start")
    # Well before the start's own watchdog would tell of it.
    wait_until(lambda: lab.events().count(("evt_proxy_started", [])) > started,
               "the proxy to start", timeout=30)
    router.ok("status")
    assert daemon.stop() == 0
    engine_files = lab.path(ENGINE_DIR).rglob("*")
    assert [file.name for file in engine_files if not (file.is_file() or file.is_dir())] == []
