"""The stand-in's controller answers a sequence of calls as the real engine answered it."""

import json

import pytest

from lab import wait_until

pytestmark = pytest.mark.scripted_engine

SECRET = "s3cret"
ODD = "节点 %41/x"
CONFIG = f"""
mixed-port: 17890
allow-lan: true
bind-address: "*"
external-controller: 127.0.0.1:19090
secret: {SECRET}
proxies:
- {{name: a, type: socks5, server: 127.0.0.1, port: 1}}
- {{name: b, type: socks5, server: 127.0.0.1, port: 2, udp: true}}
- {{name: "{ODD}", type: http, server: 127.0.0.1, port: 3}}
proxy-groups:
- {{name: Sel, type: select, proxies: [a, b, "{ODD}"]}}
- {{name: Auto, type: url-test, proxies: [a, b], url: "http://127.0.0.1:1/gen", interval: 300}}
- {{name: Fall, type: fallback, proxies: [a, b], url: "http://127.0.0.1:1/gen", interval: 300}}
- {{name: LB, type: load-balance, proxies: [a, b], url: "http://127.0.0.1:1/gen", interval: 300}}
rules:
- MATCH,Sel
"""
ODD_PATH = "%E8%8A%82%E7%82%B9%20%2541%2Fx"
DELAY = "/proxies/a/delay?url=http%3A%2F%2F127.0.0.1%3A1%2Fgen"
BEARER = f"Bearer {SECRET}"
NOT_FOUND = {"message": "Resource not found"}
BAD_BODY = {"message": "Body invalid"}

# Request, Authorization, body, status, and the members of the answer that must be as recorded.
# In the order of the recording: each call sees what the ones before it did.
CALLS = [
    ("GET /version", None, None, 401, {"message": "Unauthorized"}),
    ("GET /version", "Bearer nope", None, 401, {"message": "Unauthorized"}),
    ("GET /proxies", None, None, 401, {"message": "Unauthorized"}),
    ("PATCH /configs", None, {}, 401, {"message": "Unauthorized"}),
    ("GET /version", BEARER, None, 200, {"meta": True}),
    ("GET /proxies/Sel", BEARER, None, 200,
     {"type": "Selector", "now": "a", "all": ["a", "b", ODD], "udp": False}),
    (f"GET /proxies/{ODD_PATH}", BEARER, None, 200, {"name": ODD, "type": "Http", "udp": False}),
    ("GET /proxies/%E8%8A%82%E7%82%B9%20%2541/x", BEARER, None, 404, NOT_FOUND),
    ("GET /proxies/nosuch", BEARER, None, 404, NOT_FOUND),
    ("GET /proxies/Auto", BEARER, None, 200, {"type": "URLTest", "fixed": "", "now": "a"}),
    ("GET /proxies/LB", BEARER, None, 200, {"type": "LoadBalance", "udp": True}),
    ("PUT /proxies/Sel", BEARER, {"name": "b"}, 204, None),
    ("GET /proxies/Sel", BEARER, None, 200, {"now": "b", "udp": True}),
    ("PUT /proxies/Sel", BEARER, {"name": "nosuch"}, 400,
     {"message": "Selector update error: proxy not exist"}),
    ("PUT /proxies/Sel", BEARER, "not json", 400, BAD_BODY),
    ("PUT /proxies/Auto", BEARER, {"name": "b"}, 204, None),
    ("GET /proxies/Auto", BEARER, None, 200, {"fixed": "b"}),
    ("PUT /proxies/Fall", BEARER, {"name": "b"}, 204, None),
    ("GET /proxies/Fall", BEARER, None, 200, {"fixed": "b"}),
    ("PUT /proxies/LB", BEARER, {"name": "b"}, 400, {"message": "Must be a Selector"}),
    ("PUT /proxies/a", BEARER, {"name": "b"}, 400, {"message": "Must be a Selector"}),
    ("DELETE /proxies/Auto", BEARER, None, 204, None),
    ("GET /proxies/Auto", BEARER, None, 200, {"fixed": ""}),
    (f"GET {DELAY}&timeout=2000", BEARER, None, 503,
     {"message": "An error occurred in the delay test"}),
    (f"GET {DELAY}", BEARER, None, 400, BAD_BODY),
    (f"GET {DELAY}&timeout=40000", BEARER, None, 400, BAD_BODY),
    ("GET /proxies/a/delay?timeout=2000", BEARER, None, 503,
     {"message": "An error occurred in the delay test"}),
    ("GET /group/Auto/delay?url=http%3A%2F%2F127.0.0.1%3A1%2Fgen&timeout=2000", BEARER, None, 504,
     {"message": "get delay: all proxies timeout"}),
    ("GET /configs", BEARER, None, 200, {"mixed-port": 17890, "mode": "rule", "allow-lan": True}),
    ("PATCH /configs", BEARER, {}, 204, None),
    ("PATCH /configs", BEARER, "", 400, BAD_BODY),
    ("PATCH /configs", BEARER, {"mode": "global"}, 204, None),
    ("PATCH /configs", BEARER, {"mode": "Global"}, 204, None),
    ("PATCH /configs", BEARER, {"mode": "bogus"}, 400, BAD_BODY),
    ("GET /configs", BEARER, None, 200, {"mode": "global"}),
    ("GET /connections", BEARER, None, 200, {"connections": None, "uploadTotal": 0}),
    ("DELETE /connections", BEARER, None, 204, None),
    ("PUT /configs?force=true", BEARER, {"payload": "proxies: [{name: x, type: bogus}]"}, 400,
     {"message": "proxy 0: unsupport proxy type: bogus"}),
    ("PUT /configs?force=true", BEARER, {"payload": "rules: [MATCH,nosuch]"}, 400,
     {"message": "rules[0] [MATCH] error: format invalid"}),
    # A reload keeps each group's choice, but for the pin that was taken off.
    ("PUT /configs?force=true", BEARER, {"payload": CONFIG}, 204, None),
    ("GET /proxies/Sel", BEARER, None, 200, {"now": "b", "udp": True}),
    ("GET /proxies/Auto", BEARER, None, 200, {"fixed": ""}),
    ("GET /proxies/Fall", BEARER, None, 200, {"fixed": "b"}),
]


def test_answers_as_recorded(sandbox):
    sandbox.engine.script(delays={"a": "fail", "b": "fail"})
    engine = sandbox.start("/usr/bin/mihomo", "-f", "-", "-d", "/tmp", stdin=CONFIG)
    wait_until(lambda: "configuration complete" in engine.stdout or not engine.running)
    for request, auth, body, status, expected in CALLS:
        method, target = request.split(" ")
        headers = {"Authorization": auth} if auth else {}
        data = json.dumps(body, ensure_ascii=False) if isinstance(body, dict) else body
        answer = sandbox.router.fetch(f"http://127.0.0.1:19090{target}", method, data, headers)
        got = answer.json if answer.body else None
        if isinstance(expected, dict) and isinstance(got, dict):
            got = {key: got.get(key) for key in expected}
        assert (answer.status, got) == (status, expected), request
