"""The controller API."""

import json
import os
import re
import time
from http import HTTPStatus
from urllib.parse import parse_qsl, unquote

from .document import Unreadable
from .pinned import Panic, Refused
from .sockets import read_request_head

NO_CONTENT = 204, None
NOT_FOUND = 404, {"message": "Resource not found"}
BAD_BODY = 400, {"message": "Body invalid"}
UNAUTHORIZED = 401, {"message": "Unauthorized"}
# The groups whose member the controller sets: a URLTest or Fallback is pinned by it.
SELECTABLE = {"Selector", "URLTest", "Fallback"}
PORT_KEYS = ["port", "socks-port", "redir-port", "tproxy-port", "mixed-port"]


class Controller:
    def __init__(self, engine):
        self._engine = engine

    def serve(self, connection):
        serve_requests(connection, self._answer)

    def _answer(self, method, target, headers, body):
        raw_path, _, raw_query = target.partition("?")
        path, query = unquote(raw_path), dict(parse_qsl(raw_query))
        shown = {key: value for key, value in (body or {}).items() if key != "payload"}
        self._engine.journal.record(
            "request", method=method, target=target, path=path, query=query, body=shown
        )
        secret = self._engine.routing.config.document.get("secret")
        if secret and headers.get("authorization") != f"Bearer {secret}":
            return UNAUTHORIZED
        segments = [unquote(segment) for segment in raw_path.strip("/").split("/")]
        return self._scripted(f"{method} {path}") or self._dispatch(method, segments, query, body)

    def _scripted(self, request):
        script = self._engine.script
        for index, row in enumerate(script.get("answers", [])):
            if not re.fullmatch(row["request"], request):
                continue
            if "times" in row and script.turn(("answer", index)) >= row["times"]:
                continue
            time.sleep(row.get("delay_ms", 0) / 1000)
            _work(row.get("cost_ms", 0) / 1000)
            return (row["status"], row.get("body")) if "status" in row else None
        return None

    def _dispatch(self, method, segments, query, body):
        routing = self._engine.routing
        match method, *segments:
            case "GET", "version":
                return 200, {"meta": True, "version": self._engine.version()}
            case "GET", "proxies":
                return 200, {"proxies": {n: routing.describe(n) for n in routing.config.types}}
            case _, "proxies", name, *_ if name not in routing.config.types:
                return NOT_FOUND
            case "GET", "proxies", name:
                return 200, routing.describe(name)
            case "PUT", "proxies", name:
                return self._select(name, body)
            case "DELETE", "proxies", name:
                return self._unpin(name)
            case "GET", "proxies", name, "delay":
                return self._delay(name, query)
            case "GET", "group":
                groups = [name for name in routing.config.types if name in routing.config.groups]
                return 200, {"proxies": [routing.describe(name) for name in groups]}
            case "GET", "group", name, "delay" if name in routing.config.groups:
                return self._group_delay(name, query)
            case "GET", "configs":
                return 200, self._settings()
            case "PATCH", "configs":
                return self._patch(body)
            case "PUT", "configs":
                return self._reload(body or {})
            case "GET", "connections":
                return 200, self._engine.relay.snapshot()
            case "DELETE", "connections":
                self._engine.relay.close_all()
                return NO_CONTENT
        return NOT_FOUND

    def _select(self, group, body):
        routing = self._engine.routing
        if not isinstance((body or {}).get("name"), str):
            return BAD_BODY
        if routing.config.types[group] not in SELECTABLE:
            return 400, {"message": "Must be a Selector"}
        if not routing.select(group, body["name"]):
            return 400, {"message": "Selector update error: proxy not exist"}
        return NO_CONTENT

    def _unpin(self, group):
        """A Selector goes back to its first member."""
        if self._engine.routing.config.types[group] not in SELECTABLE:
            return BAD_BODY
        self._engine.routing.select(group, None)
        return NO_CONTENT

    def _delay(self, name, query):
        if (timeout := _timeout(query)) is None:
            return BAD_BODY
        outcome = self._test_delay(name, timeout)
        if outcome == "timeout":
            return 504, {"message": "Timeout"}
        if outcome == "fail":
            return 503, {"message": "An error occurred in the delay test"}
        return 200, {"delay": outcome}

    def _group_delay(self, group, query):
        """Tests every member; answers with the delays of those that answered, by name."""
        if (timeout := _timeout(query)) is None:
            return BAD_BODY
        members = self._engine.routing.config.groups[group]
        delays = {name: self._test_delay(name, timeout) for name in members}
        delays = {name: delay for name, delay in delays.items() if isinstance(delay, int)}
        return (200, delays) if delays else (504, {"message": "get delay: all proxies timeout"})

    def _test_delay(self, name, timeout):
        outcome, running = self._engine.routing.test_delay(name, timeout)
        self._engine.journal.record("delay", name=name, outcome=outcome, running=running)
        return outcome

    def _settings(self):
        routing = self._engine.routing
        document = routing.config.document
        return {
            **{key: document.get(key, 0) for key in PORT_KEYS},
            "tun": {**routing.config.section("tun"), "enable": self._engine.tun_enabled()},
            "allow-lan": document.get("allow-lan", False),
            "ipv6": document.get("ipv6", True),
            "log-level": document.get("log-level", "info"),
            "mode": routing.mode,
        }

    def _patch(self, body):
        if body is None:
            return BAD_BODY
        mode = str(body.get("mode", self._engine.routing.mode)).lower()
        if mode not in ("rule", "global", "direct"):
            return BAD_BODY
        self._engine.routing.mode = mode
        return NO_CONTENT

    def _reload(self, body):
        """Judged as a start is; a panic drops the connection unanswered."""
        payload, failure = read_payload(body)
        if failure:
            return failure
        try:
            self._engine.load(payload)
        except Refused as reason:
            return 400, {"message": str(reason)}
        except Panic:
            return None, None
        except Unreadable as fault:  # No answer of the real engine: the test sees the lab's fault.
            return 500, {"message": f"stand-in: {fault}"}
        return NO_CONTENT


def serve_requests(connection, answer):
    """Request after request on one connection, each answered by `answer(method, target, headers,
    body)`: a status and its answer, or a status of None to hang up unanswered."""
    with connection.makefile("rb") as stream:
        while True:
            method, target, headers = read_request_head(stream)
            body = _json_object(stream.read(int(headers.get("content-length", 0))))
            status, content = answer(method, target, headers, body)
            if status is None:
                return
            connection.sendall(_response(status, content))
            if headers.get("connection") == "close":
                return


def read_payload(body):
    """The document that the body of a `PUT /configs` holds, or names by `path`, and None; or None
    and the answer to a body without one."""
    payload = body.get("payload")
    if not payload and isinstance(body.get("path"), str):
        try:
            with open(body["path"], encoding="utf-8", errors="replace") as file:
                payload = file.read()
        except OSError as error:
            stat = f"stat {body['path']}: {os.strerror(error.errno).lower()}"
            return None, (400, {"message": stat})
    return (payload, None) if isinstance(payload, str) else (None, BAD_BODY)


def _timeout(query):
    """Milliseconds, or None when missing or above what the engine takes."""
    timeout = query.get("timeout", "")
    return int(timeout) if timeout.isdecimal() and int(timeout) <= 32767 else None


def _json_object(data):
    """None for a body that is not a JSON object."""
    try:
        value = json.loads(data)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def _response(status, answer):
    if answer is not None and not isinstance(answer, str):
        answer = json.dumps(answer, ensure_ascii=False, separators=(",", ":")) + "\n"
    body = (answer or "").encode()
    phrase = next((known.phrase for known in HTTPStatus if known == status), "Unknown")
    head = f"HTTP/1.1 {status} {phrase}\r\nContent-Type: application/json\r\n"
    return f"{head}Content-Length: {len(body)}\r\n\r\n".encode() + body


def _work(seconds):
    """Keeps the processor busy for `seconds` of this thread's own time."""
    until = time.thread_time() + seconds
    while time.thread_time() < until:
        pass
