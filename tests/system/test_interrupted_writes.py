"""Commands that are killed, or find the disk full or read-only, leave each store old or new.

`pytest --kills N` says how often to kill.
"""

import collections
import itertools
import json
import math
import os
import random
import re
import signal
import zlib

import pytest

from lab import Lab, decrypt, seed_nodes, start_daemon, store_name
from lab.stores import convert_settings
from repertoire import CONFIG, PROGRAM, WRITERS, Router, shares, strace

TRACE = "/run/lab/calls"
ENGINE_STORE = pytest.mark.scripted_engine(reason="reads the engine's cache.db as JSON, as the "
                                                  "stand-in writes it")
DISK_CALLS = "/^(openat|write|fchmod|fsync|(rename|link|unlink)(at2?)?)$"

TEMPORARY = re.compile(r"\.(tmp|stage|writing|downloading)\b")
APPENDED = re.compile(r"logs/|events\.log$")
LOCKS = [store_name(Lab.data_dir, f"{name}.lock")
         for name in ("config", "speedtest", "geodata", "user_rules", "network", "diversion")]
# Times, ids, fingerprints, session tokens and secrets are not the same in any two runs.
FRESH = re.compile(r"\b(\d{10,13}|[\d-]{10} [\d:]{8}|[0-9a-f-]{16,64})\b")


def stores_in(files):
    """{"file:member:…": value}. By member, as a command may save a store more than once."""
    stores = {}
    for name, content in files.items():
        if not (TEMPORARY.search(name) or APPENDED.match(name) or is_lock(name)):
            stores.update(members(name, value_of(name, content)))
    return stores


def is_lock(name):
    return name in LOCKS or name.endswith(".lock")


def value_of(name, content):
    if name == CONFIG:
        return convert_settings(json.loads(content), decrypt)
    if name == "group_data_cache.json":  # It follows the engine, which is not set back.
        return [group["name"] for group in json.loads(decrypt(content))]
    if name in (".install_id", ".controller_secret"):
        return content.decode()
    if name == PROGRAM or name.endswith((".mrs", ".dat", ".metadb", ".mmdb")):
        return f"{zlib.crc32(content):08x}"  # In decimal it could pass for a time.
    return json.loads(content if content.startswith(b"{") else decrypt(content))


def members(path, value):
    if isinstance(value, (dict, list)):
        for key, member in value.items() if isinstance(value, dict) else enumerate(value):
            yield from members(f"{path}:{key}", member)
    else:
        yield path, FRESH.sub("", json.dumps(value))


class Change:
    """What one command does to the stores when nothing disturbs it."""

    def __init__(self, router, command, files):
        self.router, self.command, self.files = router, command, files
        envelope = router.run(command, under=strace(TRACE, "-b", "execve", "-y", "-e", DISK_CALLS))
        assert envelope["ok"], f"{command}: {envelope}"
        self.old, self.new = stores_in(files), stores_in(router.files())
        changed = [member for member, _ in self.old.items() ^ self.new.items()]
        for store in command.stores:
            assert any(member.startswith(store) for member in changed), f"{command} left {store}"
        self.moments = list(moments_in(router.lab.read(TRACE)))

    def undo(self):
        self.router.restore(self.files)

    def check(self, circumstance, claims_success):
        now = stores_in(self.router.files())
        for member in {*now, *self.old, *self.new}:
            promised = claims_success and member.startswith(tuple(self.command.stores))
            allowed = [self.new.get(member)] + ([] if promised else [self.old.get(member)])
            assert now.get(member) in allowed, f"{self.command}, {circumstance}: {member}"


def moments_in(trace):
    """Each call that changes a store, as (its name, its number among those of its thread)."""
    counts = collections.Counter()
    for thread, call, arguments in re.findall(r"^(\d+) +(\w+)\((.*)", trace, re.MULTILINE):
        counts[thread, call] += 1
        if Lab.data_dir in arguments and not re.search("O_RDONLY|O_PATH|/logs/.*~", arguments):
            yield call, counts[thread, call]


def killer(call, number):
    return strace("/dev/null", "-e", call, "-e", f"inject={call}:signal=KILL:when={number}",
                  "-b", "execve")


def leftovers(router):
    return [name for name in router.files() if TEMPORARY.search(name)]


@ENGINE_STORE
@pytest.mark.parametrize("commands", shares(WRITERS, 6))
def test_killed(lab, commands, pytestconfig):
    rounds = math.ceil(pytestconfig.getoption("kills") / len(WRITERS))
    router = Router(lab).move_in()
    for command, files in router.each_afresh(commands):
        change = Change(router, command, files)
        random.Random(command.line).shuffle(change.moments)
        # A download comes in more or fewer pieces, so a moment may fail to come again.
        moments = itertools.islice(itertools.cycle(change.moments), 10 * rounds)
        kills = 0
        for call, number in moments:
            change.undo()
            killed = router.start(command, under=killer(call, number)).wait() == -signal.SIGKILL
            change.check(f"killed at {call} number {number}", claims_success=False)
            if leftovers(router):
                router.restore(files | {name: b"" for name in leftovers(router)})
                router.run(command)
                assert not leftovers(router), f"{command} does not clean up after itself"
            kills += killed
            if kills == rounds:
                break
        assert kills == rounds, command


# Each file is synced, and then its directory: these are the last moments before the renames.
@pytest.mark.parametrize("sync", range(1, 20, 2))
def test_a_killed_start_keeps_the_settings_and_the_next_one_works(lab, sync):
    before = lab.network_state()
    seed_nodes(lab)
    nodes = lab.settings()["nodes_json"]
    # Under another name, or the tracer would pass for a daemon.
    lab.path("/tmp/program").symlink_to(lab.executable)
    assert lab.start(*killer("fsync", sync), "/tmp/program", "start").wait() == -signal.SIGKILL

    assert lab.settings()["nodes_json"] == nodes
    assert start_daemon(lab).stop() == 0
    assert lab.network_state() == before
    assert not list(lab.path("").glob("*.tmp*"))


@ENGINE_STORE
@pytest.mark.parametrize("commands", shares(WRITERS, 3))
def test_on_a_full_and_on_a_read_only_disk(lab, commands):
    # In a mount namespace of its own, since the daemon holds its log open for writing.
    read_only = ["unshare", "--mount", "sh", "-c", 'mount -o bind,ro "$0" "$0" && exec "$@"',
                 lab.data_dir]
    router = Router(lab).move_in()
    for command, files in router.each_afresh(commands):
        change = Change(router, command, files)

        change.undo()
        change.check("read-only", router.run(command, under=read_only)["ok"])

        disk = os.statvfs(lab.path(""))
        resize(lab, (disk.f_blocks - disk.f_bfree) * disk.f_frsize)
        change.check("full", router.run(command)["ok"])
        assert not leftovers(router), command
        resize(lab, disk.f_blocks * disk.f_frsize)


def resize(lab, size):
    lab.run("mount", "-o", f"remount,size={size}", "flash", lab.data_dir)
