"""The waits of a start at a router's pace: kept while the engine works, never for one that idles."""

import json
import re

import pytest
from lab import seed_nodes, start_daemon, stored_nodes
from lab.panels import Node
from lab.proxy import route_of_newest_connection
from lab.stores import run_log


def good_nodes(count):
    """Nodes that the engine takes, on a server that carries nothing: only the first one is used."""
    return [{"id": f"n{number}", "name": f"n{number}", "server": "198.51.100.7", "port": 8388,
             "protocol": {"type": "shadowsocks", "method": "aes-128-gcm", "password": "pw"}}
            for number in range(count)]


@pytest.fixture
def real_engine(request):
    if not request.config.getoption("engine"):
        pytest.skip("the stand-in runs at Python's pace, not the engine's: needs --engine")


# At a twentieth of a core the engine takes about a minute to load them and open its controller, and
# its controller answers slowly while it does.
@pytest.mark.router_pace(0.05)
def test_3000_good_nodes_come_up_on_the_first_start_at_a_twentieth_of_a_core(lab, real_engine):
    good = Node("good", "good.example.net")
    page = lab.web_host("www.example.com", lambda _: route_of_newest_connection(lab))
    lab.serve_nodes([good])
    seed_nodes(lab, [good])
    lab.configure(nodes_json=stored_nodes([good]) + good_nodes(2999))
    daemon = start_daemon(lab)
    assert lab.client.fetch(page.http_url).text == good.name
    assert daemon.running


def failure_of(daemon):
    """The error that `start` prints, once it has ended."""
    assert daemon.wait() == 1
    answer = json.loads(daemon.stdout)
    assert answer.keys() == {"error", "ok"} and not answer["ok"]
    return answer["error"]


# A hung engine sleeps: its wait ends for want of progress, as on a fast machine, never at the
# ceiling. On a busy machine the engine's own start before it hangs may still reach into the
# patience, which then runs on for the grace after it.
@pytest.mark.scripted_engine(reason="hangs on cue without using the processor")
@pytest.mark.router_pace(0.05)
def test_an_engine_that_hangs_before_listening_is_given_up_at_the_patience(sandbox):
    seed_nodes(sandbox)
    sandbox.engine.script(hang="before_listen")
    daemon = sandbox.start(sandbox.executable, "start")
    assert failure_of(daemon) == "engine_start 失败: engine_start_timeout"
    ran_out = "30s 内引擎未见进展|已等 \\d+s，引擎近 \\d+s 未再占用处理器"
    assert re.search(f"启动超时: Clash API :9090 未应答，({ran_out})", run_log(sandbox))
    assert len(sandbox.engine.events("start")) == 1
