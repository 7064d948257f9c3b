"""An engine's controller answers a sequence of calls as the pinned engine answered it."""

import json

import pytest

from lab.verdicts import CONTROLLER_FILE, wait_for_controller

# In the order of the recording: each call sees what the ones before it did. Each has its status
# and the members of its answer that must be as recorded (lab/record_engine.py records them).
RECORDING = json.loads(CONTROLLER_FILE.read_text(encoding="utf-8"))


@pytest.mark.engine_verdict
def test_answers_as_recorded(sandbox):
    # The nodes' ports are closed: the real engine's delay tests fail, and so must the stand-in's.
    sandbox.engine.script(delays={"a": "fail", "b": "fail"})
    engine = sandbox.start("/usr/bin/mihomo", "-f", "-", "-d", "/tmp", stdin=RECORDING["config"])
    wait_for_controller(sandbox, engine, RECORDING["port"])
    assert engine.running
    for call in RECORDING["calls"]:
        method, target = call["request"].split(" ")
        headers = {"Authorization": auth} if (auth := call.get("authorization")) else {}
        body = call.get("body")
        data = json.dumps(body, ensure_ascii=False) if isinstance(body, dict) else body
        answer = sandbox.router.fetch(f"http://127.0.0.1:{RECORDING['port']}{target}", method,
                                      data, headers)
        got = answer.json if answer.body else None
        if (members := call.get("members")) and isinstance(got, dict):
            got = {key: got.get(key) for key in members}
        assert (answer.status, got) == (call["status"], call["answer"]), call["request"]
