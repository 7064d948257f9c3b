"""The settings file and the event log under crowds, kills and a full disk."""

import signal
from datetime import datetime, timedelta, timezone

from lab import driver, wait_until

STORE_DRIVER = driver("store_driver")


def test_fifty_writers_lose_nothing(sandbox):
    sandbox.configure(redir_port=0)
    # So close to its limit that the log is trimmed while they write.
    sandbox.write("events.log", '\t{"k":"old","p":[]}\n' * 3100)

    writers = [sandbox.start(STORE_DRIVER, sandbox.data_dir, 3) for _ in range(50)]
    assert [writer.wait() for writer in writers] == [0] * 50

    assert sandbox.settings()["redir_port"] == 150
    events = sandbox.events()
    assert len(events) < 350
    assert sorted(int(params[0]) for key, params in events if key != "old") == [*range(1, 151)]


def test_a_killed_writer_leaves_a_whole_file(sandbox):
    nodes = [{"name": "x" * 200_000}]
    sandbox.configure(redir_port=0, nodes_json=nodes)
    expected = sandbox.settings()["nodes_json"]

    for _ in range(20):
        count = sandbox.settings()["redir_port"]
        writer = sandbox.start(STORE_DRIVER, sandbox.data_dir, 1000)
        wait_until(lambda: sandbox.settings()["redir_port"] > count)
        writer.stop(signal.SIGKILL)
        assert sandbox.settings()["nodes_json"] == expected


def test_a_full_disk_fails_the_save_and_no_poll(sandbox):
    sandbox.run("mkdir", "-p", sandbox.data_dir)
    sandbox.run("mount", "-t", "tmpfs", "-o", "size=64k", "small", sandbox.data_dir)
    sandbox.configure(redir_port=7)
    sandbox.run("sh", "-c", f"cat /dev/zero > {sandbox.data_dir}/ballast", check=False)

    call = sandbox.run(STORE_DRIVER, sandbox.data_dir, 1, check=False)
    assert call.stdout == "write config failed: No space left on device\n"
    assert sandbox.settings()["redir_port"] == 7
    assert not list(sandbox.path("").glob("*.tmp*"))
    assert sandbox.ok("log-tail") == {"lines": []}


def test_events_are_timed_in_china_whatever_the_zone(sandbox):
    def now():
        return f"{datetime.now(timezone(timedelta(hours=8))):%Y-%m-%d %H:%M:%S}"

    sandbox.configure()
    before = now()
    sandbox.run(STORE_DRIVER, sandbox.data_dir, 1, env={"TZ": "EST5"})
    assert before <= sandbox.ok("log-tail")["lines"][0][:19] <= now()
