"""Runs the benchmarks and prints their rows as a Markdown table."""

import importlib
import os
import subprocess
import sys

from lab.locations import pinned_engine
from measure import BUILD_DIR, ROOT, Row


def rows_of_program(name):
    command = [ROOT / "tests/lab/sandbox", BUILD_DIR / "bench" / name]
    engine = pinned_engine()
    env = os.environ | ({"NIMBO_PINNED_ENGINE": str(engine)} if engine else {})
    output = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True,
                            env=env).stdout
    for line in output.splitlines():
        row_name, value, target, unit = line.split("\t")
        yield Row(row_name, float(value), float(target) if target else None, unit)


def rows_of(source):
    if source.suffix == ".cc":
        return rows_of_program(source.stem)
    return importlib.import_module(source.stem).rows()


def print_row(name, value, target, verdict, load):
    print(f"| {name:<72} | {value:>10} | {target:>8} | {verdict:<7} | {load:>13} |", flush=True)


def machine_load():
    """The load average of the last minute beside the processors that shared it, as the row ends:
    a row missed on a busy machine may be met on a quiet one."""
    return f"{os.getloadavg()[0]:.1f} of {os.cpu_count()}"


def main(words):
    print_row("what is measured", "measured", "at most", "verdict", "load, 1 min")
    print_row("-" * 72, "-" * 9 + ":", "-" * 7 + ":", "-" * 7, "-" * 12 + ":")
    for source in sorted((ROOT / "bench").glob("*_bench.*")):
        if words and not any(word in source.name for word in words):
            continue
        for row in rows_of(source):
            target = "" if row.target is None else f"{row.target:g} {row.unit}"
            if row.reason:
                print_row(f"{row.name}: not measured, {row.reason}", "", target, "not run",
                          machine_load())
                continue
            verdict = "" if row.target is None else "met" if row.value <= row.target else "MISSED"
            print_row(row.name, f"{row.value:.2f} {row.unit}", target, verdict, machine_load())


if __name__ == "__main__":
    main(sys.argv[1:])
