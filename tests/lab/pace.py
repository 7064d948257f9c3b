"""A router's processor: two CPUs and a share of one core, in cgroups of the lab's own.

A router has two to four cores, each several times slower than this machine's, shared with Wi-Fi
and NAT. Whatever bounds time or fans work out is tried with the router's processes (the product,
its engine, dnsmasq: all that the router host starts) confined so, while the harness and the other
hosts run outside and take none of the share. cgroup v1's `cpu` and `cpuset` controllers do it.
"""

import contextlib
import os
import threading
from pathlib import Path

CGROUPS = Path("/sys/fs/cgroup")
PERIOD_US = 100_000
MAX_SHARES = 262_144
# What a router's processes are: the memory of these is what the router spends on the proxy.
MEASURED = {"nimbo-openwrt", "mihomo"}


def unavailable():
    """Why the router's pace cannot be set here; None when it can."""
    for controller in ("cpu", "cpuset"):
        folder = CGROUPS / controller
        if not (folder / "cgroup.procs").exists():
            return f"no cgroup v1 '{controller}' controller at {folder}"
        if not os.access(folder, os.W_OK):
            return f"cgroup v1 '{controller}' at {folder} is not writable"
    return None


class Pace:
    """Confines the processes that `enter` is called in to two CPUs and `share` of one core, and
    measures the most memory that the product and its engines held at once."""

    def __init__(self, share, cpus=2):
        if reason := unavailable():
            raise OSError(reason)
        self.share = share
        name = f"nimbo-lab-{os.getpid()}-{id(self):x}"
        self._cpu, self._cpuset, self._cpuacct = (
            CGROUPS / controller / name for controller in ("cpu", "cpuset", "cpuacct"))
        self._folders = [self._cpu, self._cpuset]
        if (CGROUPS / "cpuacct/cgroup.procs").exists():
            self._folders.append(self._cpuacct)
        for folder in self._folders:
            folder.mkdir()
        try:
            (self._cpu / "cpu.cfs_period_us").write_text(str(PERIOD_US))
            (self._cpu / "cpu.cfs_quota_us").write_text(str(max(1000, round(PERIOD_US * share))))
            # The most weight there is, so that a busy machine still gives the router its share.
            (self._cpu / "cpu.shares").write_text(str(MAX_SHARES))
            (self._cpuset / "cpuset.cpus").write_text(_two_cpus(cpus))
            (self._cpuset / "cpuset.mems").write_text((CGROUPS / "cpuset/cpuset.mems").read_text())
        except OSError:
            self.close()
            raise
        # Opened here, so that a child can join before its exec, whatever namespaces it is in.
        self._joins = [os.open(folder / "cgroup.procs", os.O_WRONLY | os.O_CLOEXEC)
                       for folder in self._folders]
        self._peak = 0
        self._stop = threading.Event()
        self._sampler = threading.Thread(target=self._sample, name="lab-pace-memory", daemon=True)
        self._sampler.start()

    def enter(self):
        """Moves the calling process into the router's cgroups; for `Popen(preexec_fn=…)`."""
        for join in self._joins:
            os.write(join, b"0")

    def peak_memory(self):
        """The most resident memory, in MiB, that the product and its engines held together since
        the lab began or `reset_peak` was called."""
        self._sample_once()
        return self._peak / 1024

    def reset_peak(self):
        self._peak = 0

    def processor_seconds(self):
        """The processor time that the router's processes have used, ended ones included."""
        for usage in (self._cpuacct / "cpuacct.usage", self._cpu / "cpuacct.usage"):
            if usage.exists():
                return int(usage.read_text()) / 1e9
        raise OSError("no cpuacct controller counts the router's processor time")

    def close(self):
        """Once every process inside has ended."""
        if hasattr(self, "_stop"):
            self._stop.set()
            self._sampler.join()
            for join in self._joins:
                os.close(join)
        for folder in getattr(self, "_folders", []):
            with contextlib.suppress(FileNotFoundError):
                folder.rmdir()

    def _pids(self):
        try:
            return [int(word) for word in (self._cpu / "cgroup.procs").read_text().split()]
        except OSError:
            return []

    def _sample_once(self):
        held = 0
        for pid in self._pids():
            with contextlib.suppress(OSError):
                status = Path(f"/proc/{pid}/status").read_text()
                fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
                if fields.get("Name", "").strip() in MEASURED:
                    held += int(fields.get("VmRSS", "0 kB").split()[0])
        self._peak = max(self._peak, held)

    def _sample(self):
        while not self._stop.wait(0.02):
            self._sample_once()


def _two_cpus(count):
    """`count` CPUs of this process's, chosen by the test worker, so that parallel routers spread."""
    allowed = sorted(os.sched_getaffinity(0))
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0").removeprefix("gw")
    first = (int(worker) * count if worker.isdigit() else 0) % len(allowed)
    chosen = {allowed[(first + n) % len(allowed)] for n in range(count)}
    return ",".join(map(str, sorted(chosen)))

