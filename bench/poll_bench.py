"""What it costs to answer the cheapest poll. The target is for the static release: name that in
NIMBO_EXECUTABLE, since a development build spends most of its time loading shared libraries."""

from lab import Lab
from measure import DO_NOTHING, Row, time_ratio

CALLS = 50  # In one shell, so that the lab's own cost of starting a program does not count.


def rows():
    with Lab(wired=False) as lab:
        lab.write("events.log", '2026-01-31 23:59:59 [INFO] 代理启动成功\t{"k":"evt_proxy_started","p":[]}\n' * 200)

        def repeated(command):
            return lambda: lab.run("sh", "-ec", f"for i in $(seq {CALLS}); do {command}; done >/dev/null")

        ratio = time_ratio(repeated(f"{lab.executable} log-tail"), repeated(DO_NOTHING), rounds=5)
        yield Row("log-tail / a program that does nothing", ratio, 2)
