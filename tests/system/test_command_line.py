"""What every call has in common: usage, the answer, the run log and error reports."""

import json
import os
import signal
import time

import pytest

from lab import REPOSITORY, hang, wait_until


def test_usage_errors_touch_nothing(sandbox):
    for arguments in [], ["select"], ["select", b"\xff"], ["log-tail", "-n", "x"]:
        call = sandbox.run(sandbox.executable, *arguments, check=False)
        assert (call.returncode, call.stdout) == (2, "") and "Usage:" in call.stderr
    assert sandbox.run(sandbox.executable, "--version").stdout == "nimbo-openwrt 2.3.7\n"
    assert not sandbox.path("logs").exists()


@pytest.mark.parametrize("command, status", [("log-tail", -signal.SIGPIPE), ("firewall-reapply", 0)])
def test_a_reader_that_has_left(sandbox, command, status):
    reader, writer = os.pipe()
    os.close(reader)
    assert sandbox.router.popen([sandbox.executable, command], stdout=writer).wait() == status
    os.close(writer)


def test_closed_streams_do_not_send_the_answer_into_the_log(sandbox):
    sandbox.run("sh", "-c", f"{sandbox.executable} log-tail <&- >&- 2>&-")
    (log,) = sandbox.path("logs").iterdir()
    assert '"ok"' not in log.read_text()


def test_log_switches(sandbox):
    env = {"NIMBO_LOG_PLAINTEXT": 1, "NIMBO_FORCE_CONSOLE_LOG": 1, "NO_COLOR": 1}
    call = sandbox.run(sandbox.executable, "--data-dir", "/tmp/a/b", "log-tail", env=env)
    assert call.stdout == '{"data":{"lines":[]},"ok":true}\n'
    assert "[openwrt] 命令成功 cmd=log_tail" in call.stderr and "\033" not in call.stderr
    (log,) = sandbox.path("/tmp/a/b/logs").glob("openwrt-openwrt-*.log")
    assert log.read_text().endswith(call.stderr)

    assert sandbox.run(sandbox.executable, "log-tail", env=env | {"NIMBO_LOG": "warn"}).stderr == ""


def test_support_reads_an_export_with_the_documented_line(sandbox):
    guide = (REPOSITORY / "docs/logs.md").read_text()
    (line,) = [line for line in guide.splitlines() if line.startswith("    openssl ")]
    sandbox.env |= {"NIMBO_STORAGE_KEY": "ab" * 32, "NIMBO_STORAGE_IV": "cd" * 16}

    sandbox.ok("log-tail")
    export = sandbox.ok("log-export")
    sandbox.write(f"/tmp/{export['filename']}", export["content"])

    text = sandbox.run("sh", "-c", f"cd /tmp && {line}").stdout
    assert "Halvern Net v2.3.7" in text and "[openwrt] 命令成功 cmd=log_tail" in text


def test_only_commands_that_are_no_polls_report(sandbox):
    receiver = sandbox.web_host("reports.example.com", "{}")
    sandbox.env |= {"NIMBO_TELEMETRY_DSN": "http://KEY@reports.example.com/7",
                    "NIMBO_TELEMETRY_SELF_TEST": 1}
    sandbox.ok("log-tail")
    assert not receiver.requests

    sandbox.ok("log-clear")
    wait_until(lambda: receiver.requests)
    (request,) = receiver.requests
    header, item, event = map(json.loads, request.body.splitlines())
    assert request.path == "/api/7/envelope/" and item["type"] == "event"
    assert header["event_id"] == event["event_id"] and event["tags"]["app.version"] == "2.3.7"


def test_a_silent_receiver_does_not_keep_a_command(sandbox):
    receiver = sandbox.web_host("reports.example.com", hang)
    started = time.monotonic()
    sandbox.ok("log-clear", env={"NIMBO_TELEMETRY_DSN": "https://KEY@reports.example.com/7",
                                 "NIMBO_TELEMETRY_SELF_TEST": 1})
    # Error reporting waits two seconds at most for what it has to send.
    assert time.monotonic() - started < 4
    assert receiver.requests


def test_a_poll_sets_up_neither_curl_nor_tls(sandbox):
    def calls(command):
        env = {"LD_DEBUG": "bindings", "NIMBO_TELEMETRY_DSN": "https://KEY@127.0.0.1:1/7",
               "NIMBO_TELEMETRY_SELF_TEST": 1}
        lines = sandbox.run(sandbox.executable, command, env=env).stderr.splitlines()
        # A deleter's address is bound at load, unless the optimiser has made a call of it.
        own = [line for line in lines
               if f"binding file {sandbox.executable}" in line and "_free'" not in line]
        return {name for name in ("curl_global_init", "OPENSSL_init", "EVP_", "RAND_")
                if any(name in line for line in own)}

    # The dynamic linker binds a function when it is first called.
    if not calls("log-clear"):
        pytest.skip("this build does not bind lazily")
    assert not calls("log-tail")
