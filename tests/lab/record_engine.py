"""Records what a real engine says of the fixtures' documents and controller calls, in the lab:

    cd tests && /usr/bin/python3 -m lab.record_engine "$(../script/engine)"

For each case of fixtures/engine_verdicts.json it takes the verdict of `mihomo -t -d DIR -f FILE`,
of a start with `-f -` and of `PUT /configs` on a running engine, DIR holding only the rule data
that cmake/minimal_rule_data.py writes; a case needs only its `change` to be recorded. The calls of
fixtures/engine_controller.json are made in order, and their status and the members of their
answers that each call names are written back. It prints the cases whose verdict changed.
"""

import argparse
import json
import sys

from . import Lab, wait_until
from .namespaces import become_root
from .verdicts import (CASES_FILE, CONTROLLER_FILE, CONTROLLER_PORT, WORK_DIR, cases, changed,
                       reason_of_start, reason_of_test_run, same, wait_for_controller,
                       write_rule_data)

CASE_DIR = "/etc/verdict-cases"


def main():
    parser = argparse.ArgumentParser(description=__doc__.partition("\n\n")[0])
    parser.add_argument("engine", help="the real mihomo to ask")
    arguments = parser.parse_args()
    become_root()
    with Lab(wired=False, engine=arguments.engine) as lab:
        write_rule_data(lab.path(WORK_DIR))
        version = lab.run("mihomo", "-v").stdout.strip()
        print(f"asking {version}", file=sys.stderr)
        old = cases()
        new = {name: _record_case(lab, name, case) for name, case in old.items()}
        for name, reload_reason in _reloads(lab, old).items():
            if not same(reload_reason, new[name]["reason"]):
                new[name]["reload"] = reload_reason
        _report(old, new)
        del new["base"]
        _write(CASES_FILE, new)
        _write(CONTROLLER_FILE, _record_calls(lab))


def _record_case(lab, name, case):
    """The case's change and the verdicts of `-t` and of a start."""
    text = changed(case["change"])
    path = f"{CASE_DIR}/{name}.yaml"
    lab.write(path, text)
    run = lab.run("mihomo", "-t", "-d", WORK_DIR, "-f", path, check=False)
    reason = reason_of_test_run(run.stdout)
    if run.returncode != (1 if reason else 0):
        raise SystemExit(f"{name}: `-t` ended with {run.returncode}:\n{run}")
    if "reason" in case and same(reason, case["reason"]):
        reason = case["reason"]  # What varies from run to run churns no line of the fixture.
    recorded = {"change": case["change"], "reason": reason}
    engine = lab.start("mihomo", "-f", "-", "-d", WORK_DIR, stdin=text)
    wait_until(lambda: "configuration complete" in engine.stdout or not engine.running)
    if engine.running:
        engine.stop()
        started = None
    elif engine.wait() == 1:
        started = reason_of_start(engine.stdout)
    else:
        raise SystemExit(f"{name}: a start ended with {engine.wait()}:\n{engine}")
    if not same(started, reason):
        recorded["start"] = started
    return recorded


def _reloads(lab, old):
    """Name: the reason of a refused `PUT /configs`, None when it was taken."""
    engine = wait_for_controller(
        lab, lab.start("mihomo", "-f", "-", "-d", WORK_DIR, stdin=changed([])), CONTROLLER_PORT)
    reasons = {}
    for name in old:
        text = lab.path(f"{CASE_DIR}/{name}.yaml").read_text(encoding="utf-8")
        answer = lab.engine.api("/configs?force=true", "PUT", {"payload": text},
                                port=CONTROLLER_PORT)
        if answer.status not in (204, 400):
            raise SystemExit(f"{name}: a reload answered {answer.status} {answer.body!r}")
        reasons[name] = answer.json["message"] if answer.status == 400 else None
    engine.stop()
    return reasons


def _record_calls(lab):
    """The controller calls of the fixture, each with its status and answer as the engine gave."""
    recording = json.loads(CONTROLLER_FILE.read_text(encoding="utf-8"))
    port = recording["port"]
    engine = wait_for_controller(
        lab, lab.start("mihomo", "-f", "-", "-d", "/tmp", stdin=recording["config"]), port)
    for call in recording["calls"]:
        method, target = call["request"].split(" ")
        headers = {"Authorization": auth} if (auth := call.get("authorization")) else {}
        body = call.get("body")
        data = json.dumps(body, ensure_ascii=False) if isinstance(body, dict) else body
        answer = lab.router.fetch(f"http://127.0.0.1:{port}{target}", method, data, headers)
        call["status"] = answer.status
        got = answer.json if answer.body else None
        members = call.get("members")
        call["answer"] = {key: got.get(key) for key in members} if members and got else got
    engine.stop()
    return recording


def _report(old, new):
    fresh = [name for name in new if "reason" not in old[name]]
    changed_cases = [name for name in new if name not in fresh and any(
        not same(new[name].get(way), old[name].get(way)) for way in ("reason", "start", "reload"))]
    refused = sum(1 for case in new.values() if case["reason"])
    print(f"{len(new)} cases, {refused} refused, {len(fresh)} new; "
          f"changed: {', '.join(changed_cases) or 'none'}")


def _write(path, data):
    """One case or call a line, so that a change of verdict reads as a change of one line."""
    if isinstance(data, dict) and "calls" not in data:
        lines = [f"  {json.dumps(name)}: {json.dumps(case, ensure_ascii=False)}"
                 for name, case in data.items()]
        path.write_text("{\n" + ",\n".join(lines) + "\n}\n", encoding="utf-8")
        return
    calls = [f"    {json.dumps(call, ensure_ascii=False)}" for call in data["calls"]]
    head = {key: value for key, value in data.items() if key != "calls"}
    text = json.dumps(head, ensure_ascii=False, indent=2)[:-2]
    path.write_text(text + ',\n  "calls": [\n' + ",\n".join(calls) + "\n  ]\n}\n",
                    encoding="utf-8")


if __name__ == "__main__":
    main()
