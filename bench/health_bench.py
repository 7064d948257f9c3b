"""How a speed test and the listing of groups cope with many nodes."""

from lab import Lab, seed_nodes, start_daemon
from lab.panels import Node
from measure import Row, seconds_of, time_ratio

CONCURRENCY = 10
DELAY_MS = 100


def connect(lab, count):
    seed_nodes(lab, [Node(f"🇭🇰 香港 {number:04}", "192.0.2.1") for number in range(count)])
    start_daemon(lab)


def speed_test_ratio(lab, count):
    def test():
        assert [delay for _, delay in lab.ok("test")["delays"]] == [DELAY_MS] * count

    lab.engine.script(default_delay=DELAY_MS, wait_delays=True)
    return min(seconds_of(test) for _ in range(2)) / (count / CONCURRENCY * DELAY_MS / 1000)


def list_groups(lab):
    assert '"source":"live"' in lab.run(lab.executable, "groups").stdout


def rows():
    with Lab() as few, Lab() as many:
        connect(few, 500)
        connect(many, 5000)
        # Before the test, whose delays only the smaller router would then list.
        groups = time_ratio(lambda: list_groups(many), lambda: list_groups(few))
        yield Row("test of 500 nodes / the least that its concurrency allows",
                  speed_test_ratio(few, 500), 1.2)
        yield Row("groups with 5,000 nodes / with 500", groups, 12)
