"""The pinned engine's recorded verdicts (lab/record_engine.py records them), replayed through each
way a configuration reaches an engine: `-t`, a start with `-f -`, and `PUT /configs`. Each case is
the base document with one change; a refusal must give the engine's reason word for word. The
stand-in gives the pinned engine's verdicts, so this shows that the recording is still true of that
engine, and that the stand-in passes its reasons on as the engine would; with `--engine` the real
engine replays them itself."""

from pathlib import Path

import pytest
import yaml

from lab import wait_until
from lab.locations import pinned_engine
from lab.verdicts import (CONTROLLER_PORT, WORK_DIR, cases, changed, expected, reason_of_start,
                          reason_of_test_run, same, stopped, wait_for_controller,
                          write_rule_data)

CASES = cases()
CASE_DIR = "/etc/verdict-cases"
PARTS = 8

pytestmark = pytest.mark.engine_verdict


@pytest.fixture
def judge(sandbox, lab_options):
    """A router whose engine directory holds the minimal rule data."""
    if lab_options["engine"] and Path(lab_options["engine"]).resolve() != pinned_engine():
        pytest.skip("the verdicts are the pinned engine's, and this run's engine is another")
    write_rule_data(sandbox.path(WORK_DIR))
    return sandbox


def part(judge, number):
    """The names of a share of the cases, whose documents are now in CASE_DIR."""
    names = list(CASES)[number::PARTS]
    for name in names:
        judge.write(f"{CASE_DIR}/{name}.yaml", changed(CASES[name]["change"]))
    return names


def start(judge, text, controller=False):
    """With `controller`, until the controller knows the groups too."""
    engine = judge.start("mihomo", "-f", "-", "-d", WORK_DIR, stdin=text)
    if controller:
        return wait_for_controller(judge, engine, CONTROLLER_PORT)
    wait_until(lambda: "configuration complete" in engine.stdout or not engine.running)
    return engine


@pytest.mark.parametrize("number", range(PARTS))
def test_a_test_run_gives_the_engines_verdict(judge, number):
    disagreements = []
    for name in part(judge, number):
        path = f"{CASE_DIR}/{name}.yaml"
        run = judge.run("mihomo", "-t", "-d", WORK_DIR, "-f", path, check=False)
        reason = expected(CASES[name], "test")
        ending = f"configuration file {path} test {'failed' if reason else 'is successful'}\n"
        if (run.returncode != (1 if reason else 0) or not run.stdout.endswith(ending)
                or not same(reason_of_test_run(run.stdout), reason)):
            disagreements.append((name, run.returncode, run.stdout[-300:]))
    assert not disagreements


def test_a_test_run_of_standard_input_names_no_file(judge):
    refused = changed([{"path": "/mode", "value": "bogus"}])
    for text, returncode, ending in [(changed([]), 0, "configuration file config.yaml test is "
                                      "successful\n"), (refused, 1, "configuration test failed\n")]:
        run = judge.run("mihomo", "-t", "-d", WORK_DIR, "-f", "-", stdin=text, check=False)
        assert (run.returncode, run.stdout[-len(ending):]) == (returncode, ending), run.stdout


@pytest.mark.parametrize("number", range(PARTS))
def test_a_start_gives_the_engines_verdict(judge, number):
    disagreements = []
    for name in part(judge, number):
        engine = start(judge, judge.path(f"{CASE_DIR}/{name}.yaml").read_text(encoding="utf-8"))
        reason = expected(CASES[name], "start")
        if reason is None:
            if not engine.running or not stopped(engine):
                disagreements.append((name, engine.wait(), engine.stdout[-300:]))
        elif engine.wait() != 1 or not same(reason_of_start(engine.stdout), reason):
            disagreements.append((name, engine.wait(), engine.stdout[-300:]))
    assert not disagreements


@pytest.mark.long
def test_a_reload_gives_the_engines_verdict(judge):
    engine = start(judge, changed([]), controller=True)
    disagreements = []
    for name, case in CASES.items():
        text = changed(case["change"])
        answer = judge.engine.api("/configs?force=true", "PUT", {"payload": text},
                                  port=CONTROLLER_PORT)
        reason = expected(case, "reload")
        got = (answer.status, answer.json["message"] if answer.status == 400 else None)
        if got[0] != (400 if reason else 204) or not same(got[1], reason):
            disagreements.append((name, got))
    assert not disagreements
    assert engine.running


def with_group(**group):
    document = yaml.safe_load(changed([]))
    document["proxy-groups"].append({"name": "G", "type": "select"} | group)
    return yaml.safe_dump(document, allow_unicode=True, sort_keys=False)


def test_a_group_filter_that_does_not_compile_crashes_the_engine_and_drops_a_reload(judge):
    text = with_group(**{"include-all": True, "filter": "(["})
    judge.write("/etc/bad-filter.yaml", text)
    tested = judge.run("mihomo", "-t", "-d", WORK_DIR, "-f", "/etc/bad-filter.yaml", check=False)
    crashed = start(judge, text)
    for ended in tested, crashed:
        assert ended.wait() == 2 and ended.stderr.startswith("panic: regexp2: Compile(`([`): ")

    engine = start(judge, changed([]), controller=True)
    with pytest.raises(ConnectionError):
        judge.engine.api("/configs?force=true", "PUT", {"payload": text}, port=CONTROLLER_PORT)
    assert judge.engine.api("/proxies/PROXY", port=CONTROLLER_PORT).status == 200
    assert engine.running


def test_a_payload_that_parses_to_nothing_empties_the_engine(judge):
    engine = start(judge, changed([]), controller=True)
    api = judge.engine.api
    assert api("/configs?force=true", "PUT", {"payload": ":::"}, port=CONTROLLER_PORT).status == 204
    assert api("/proxies/PROXY", port=CONTROLLER_PORT).status == 404
    assert engine.running
