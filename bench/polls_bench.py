"""What the web interface's polls cost, and the daemon that serves them, with 500 nodes."""

import re
import socket
import subprocess
import time

from lab import Lab, seed_nodes, start_daemon
from lab.panels import Node
from lab.query import query, reply_on, send_query
from measure import DO_NOTHING, Row, time_ratio

NODES = [Node(f"🇭🇰 香港 {number:03}", f"hk{number}.example.net") for number in range(500)]
IDLE_SECONDS = 20
POLLS = 10_000


def run(*argv):
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)


def command_rows(lab):
    """Without an engine, `status` makes no outside call but for a refused connection."""

    def ratio():
        return time_ratio(lambda: run(lab.executable, "status"), lambda: run(DO_NOTHING), 200)

    yield Row("status / a program that does nothing", lab.router.call(ratio), 6)
    peak = lab.run("/usr/bin/time", "-f", "%M", lab.executable, "status").stderr
    yield Row("status, peak memory", int(peak) / 1024, 8, "MB")


def socket_ratio(lab):
    def outside_calls():
        socket.create_connection(("127.0.0.1", 9090)).close()
        run("nft", "list", "table", "inet", "openwrt")

    def poll():
        with socket.socket(socket.AF_UNIX) as connection:
            connection.connect(f"{lab.data_dir}/query.sock")
            connection.sendall(b"status\n")
            assert b'"connected":true' in connection.recv(4096)

    return lab.router.call(lambda: time_ratio(poll, outside_calls, 100))


def anonymous_megabytes(process):
    return int(re.search(r"RssAnon:\s*(\d+)", (process.proc / "status").read_text())[1]) / 1024


def cpu_seconds(process):
    threads = (process.proc / "task").glob("*/schedstat")
    return sum(int(thread.read_text().split()[0]) for thread in threads) / 1e9


def poll_many(lab, count):
    requests = ["status", "stats", "log_tail"]
    for number in range(count):
        assert query(lab, f"lang=en {requests[number % len(requests)]}")["ok"]


def stored_files(lab):
    return {(path, path.stat().st_mtime_ns) for path in lab.path("").iterdir() if path.is_file()}


def log_bytes(lab):
    return sum(path.stat().st_size for path in lab.path("logs").iterdir())


def daemon_rows(lab):
    daemon = start_daemon(lab)
    yield Row("status on the socket / its outside calls", socket_ratio(lab), 1.5)

    poll_many(lab, 300)
    time.sleep(IDLE_SECONDS)  # Until the health check that follows a start is over.
    spent = cpu_seconds(daemon)
    time.sleep(IDLE_SECONDS)
    idle = (cpu_seconds(daemon) - spent) / IDLE_SECONDS
    yield Row("idle daemon, share of a core", idle * 100, 0.1, "%")

    memory, files, logged = anonymous_megabytes(daemon), stored_files(lab), log_bytes(lab)
    poll_many(lab, POLLS)
    yield Row("daemon, anonymous memory", anonymous_megabytes(daemon), 12, "MB")
    yield Row(f"daemon, growth over {POLLS:,} polls", anonymous_megabytes(daemon) - memory, 0.5, "MB")
    yield Row(f"daemon, stores written over {POLLS:,} polls", len(stored_files(lab) - files), 0, "")
    yield Row(f"daemon, log of {POLLS:,} polls", (log_bytes(lab) - logged) / 1024, None, "KB")

    clients = [send_query(lab, b"") for _ in range(200)]
    for client in clients:
        client.sendall(b"status\n")
    assert all(map(reply_on, clients))
    yield Row("daemon, anonymous memory after 200 at once", anonymous_megabytes(daemon), 12, "MB")


def rows():
    with Lab() as lab:
        seed_nodes(lab, NODES)
        yield from command_rows(lab)
        yield from daemon_rows(lab)
