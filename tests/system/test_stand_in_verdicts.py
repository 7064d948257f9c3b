"""The real engine's recorded verdicts, replayed through each way a configuration reaches the
stand-in: `-t`, a start with `-f -`, and `PUT /configs`. Each case is the base document with one
change; a refusal must give the engine's reason word for word."""

import copy
import importlib.util
import json
import re
from pathlib import Path

import pytest
import yaml

from lab import wait_until

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = Path(__file__).parent / "fixtures"
BASE = yaml.safe_load((FIXTURES / "engine_base.yaml").read_text(encoding="utf-8"))
CASES = {"base": {"change": [], "reason": None}} | json.loads(
    (FIXTURES / "engine_verdicts.json").read_text(encoding="utf-8"))
WORK_DIR = "/etc/verdicts"  # Holds the minimal rule data only, as when the verdicts were taken.
CONTROLLER_PORT = 9091  # The base document's.
PARTS = 4


def changed(change):
    """The base document with a case's change: paths into it, each set, removed or extended."""
    document = copy.deepcopy(BASE)
    for step in change:
        *way, last = [int(key) if key.isdigit() else key for key in step["path"][1:].split("/")]
        parent = document
        for key in way:
            parent = parent[key]
        if "value" in step:
            parent[last] = step["value"]
        elif step.get("removed"):
            del parent[last]
        elif "appended" in step:
            parent[last] += step["appended"]
        else:
            parent[last][:0] = step["inserted_at_start"]
    return yaml.safe_dump(document, allow_unicode=True, sort_keys=False)


def same(reason, expected):
    """The engine numbers groups in an order that varies from run to run (it sorts them through a
    hash map): the two builds recorded different numbers for the same document."""
    def plain(text):
        return text and re.sub(r"^proxy group\[\d+\]", "proxy group[N]", text)

    return plain(reason) == plain(expected)


def fatal_reason(output):
    found = re.findall(r'level=fatal msg="Parse config error: (.*)"', output)
    return json.loads(f'"{found[-1]}"') if found else None


@pytest.fixture
def judge(sandbox):
    """A router whose engine directory holds the minimal rule data, and every case's document."""
    spec = importlib.util.spec_from_file_location("rule_data", ROOT / "cmake/minimal_rule_data.py")
    rule_data = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(rule_data)
    rule_data.main(sandbox.path(WORK_DIR))
    for name, case in CASES.items():
        sandbox.write(f"/etc/verdict-cases/{name}.yaml", changed(case["change"]))
    return sandbox


def part(number):
    return list(CASES)[number::PARTS]


@pytest.mark.parametrize("number", range(PARTS))
def test_a_test_run_gives_the_engines_verdict(judge, number):
    disagreements = []
    for name in part(number):
        run = judge.run("mihomo", "-t", "-d", WORK_DIR, "-f", f"/etc/verdict-cases/{name}.yaml",
                        check=False)
        reason = CASES[name]["reason"]
        if run.returncode != (1 if reason else 0) or not same(fatal_reason(run.stdout), reason):
            disagreements.append((name, run.returncode, run.stdout[-300:]))
    assert not disagreements


@pytest.mark.parametrize("number", range(PARTS))
def test_a_start_gives_the_engines_verdict(judge, number):
    disagreements = []
    for name in part(number):
        text = judge.path(f"/etc/verdict-cases/{name}.yaml").read_text(encoding="utf-8")
        engine = judge.start("mihomo", "-f", "-", "-d", WORK_DIR, stdin=text)
        wait_until(lambda: "configuration complete" in engine.stdout or not engine.running)
        reason = CASES[name]["reason"]
        if reason is None:
            if not engine.running or engine.stop() != 0:
                disagreements.append((name, engine.wait(), engine.stderr[-300:]))
        elif engine.wait() != 1 or not same(fatal_reason(engine.stdout), reason):
            disagreements.append((name, engine.wait(), engine.stdout[-300:]))
    assert not disagreements


def test_a_reload_gives_the_engines_verdict(judge):
    engine = judge.start("mihomo", "-f", "-", "-d", WORK_DIR, stdin=changed([]))
    wait_until(lambda: "configuration complete" in engine.stdout)
    disagreements = []
    for name, case in CASES.items():
        text = judge.path(f"/etc/verdict-cases/{name}.yaml").read_text(encoding="utf-8")
        answer = judge.engine.api("/configs?force=true", "PUT", {"payload": text},
                                  port=CONTROLLER_PORT)
        expected = (400, case["reason"]) if case["reason"] else (204, None)
        got = (answer.status, answer.json["message"] if answer.status == 400 else None)
        if got[0] != expected[0] or not same(got[1], expected[1]):
            disagreements.append((name, got))
    assert not disagreements
    assert engine.running


def with_group(**group):
    document = yaml.safe_load(changed([]))
    document["proxy-groups"].append({"name": "G", "type": "select"} | group)
    return yaml.safe_dump(document, allow_unicode=True, sort_keys=False)


def test_a_group_filter_that_does_not_compile_crashes_a_start_and_drops_a_reload(judge):
    text = with_group(**{"include-all": True, "filter": "(["})
    crashed = judge.start("mihomo", "-f", "-", "-d", WORK_DIR, stdin=text)
    assert crashed.wait() == 2 and crashed.stderr.startswith("panic: regexp2: Compile(")

    engine = judge.start("mihomo", "-f", "-", "-d", WORK_DIR, stdin=changed([]))
    wait_until(lambda: "configuration complete" in engine.stdout)
    with pytest.raises(ConnectionError):
        judge.engine.api("/configs?force=true", "PUT", {"payload": text}, port=CONTROLLER_PORT)
    assert judge.engine.api("/proxies/PROXY", port=CONTROLLER_PORT).status == 200


def test_a_payload_that_parses_to_nothing_empties_the_engine(judge):
    engine = judge.start("mihomo", "-f", "-", "-d", WORK_DIR, stdin=changed([]))
    wait_until(lambda: "configuration complete" in engine.stdout)
    api = judge.engine.api
    assert api("/configs?force=true", "PUT", {"payload": ":::"}, port=CONTROLLER_PORT).status == 204
    assert api("/proxies/PROXY", port=CONTROLLER_PORT).status == 404
    assert engine.running
