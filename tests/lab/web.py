"""Web hosts whose handlers are Python functions in the test's own process.

An *answer* is a `Response`; or a text, bytes, dict or list, which is the body of a 200; or a
function from a `Request` to an answer.
"""

import contextlib
import dataclasses
import http.server
import json
import socket
import threading
import urllib.parse

from . import certificates


@dataclasses.dataclass
class Request:
    method: str
    target: str  # Path and query, as sent.
    headers: object  # Looked up without regard to case; None for a missing one.
    body: bytes
    secure: bool
    peer: str  # The address it came from.
    host: "WebHost" = dataclasses.field(repr=False)

    @property
    def path(self):
        return self.target.partition("?")[0]

    @property
    def query(self):
        return dict(urllib.parse.parse_qsl(self.target.partition("?")[2], keep_blank_values=True))

    @property
    def form(self):
        return dict(urllib.parse.parse_qsl(self.body.decode(), keep_blank_values=True))

    @property
    def json(self):
        return json.loads(self.body)


class Response:
    """`body` is a text, bytes, a dict or list (sent as JSON), or an iterator of byte chunks.

    `headers` is a dict; a list as a value repeats the header.
    """

    def __init__(self, body=b"", status=200, headers=None):
        self.status = status
        self.headers = headers or {}
        if isinstance(body, (dict, list)):
            self.headers = {"Content-Type": "application/json", **self.headers}
            body = json.dumps(body, ensure_ascii=False)
        self.body = body.encode() if isinstance(body, str) else body

    @property
    def text(self):
        return self.body.decode()

    @property
    def json(self):
        return json.loads(self.body)


def redirect(location, status=302):
    return Response(status=status, headers={"Location": location})


def cut_off(body):
    """An answer that announces all of `body` and ends half-way through it."""
    whole = Response(body)
    return Response(whole.body[:len(whole.body) // 2],
                    headers={**whole.headers, "Content-Length": len(whole.body)})


def dripping(body):
    """An answer whose head comes at once and whose body, `body`, comes one byte a second."""
    def answer(request):
        def bytes_one_by_one():
            for byte in Response(body).body:
                if request.host.closed.wait(1):
                    return
                yield bytes([byte])
        return Response(bytes_one_by_one())
    return answer


def held_back(headers, status=200):
    """An answer whose head comes and whose body never does."""
    def answer(request):
        def body():
            request.host.closed.wait()
            yield b""
        return Response(body(), status, headers)
    return answer


def drop(request):
    """An answer that closes the connection without a word."""
    raise ConnectionAbortedError


def hang(request):
    """An answer that never comes."""
    request.host.closed.wait()
    drop(request)


class WebHost:
    """Serves HTTP and HTTPS under one name. Make one with `Lab.web_host`."""

    def __init__(self, machine, name, address, answer, http_port, https_port):
        self.name = name
        self.address = address
        self.url = _url("https", name, https_port, 443)
        self.http_url = _url("http", name, http_port, 80)
        self.answer = answer  # For every path without a route.
        self.routes = {}  # Path, without the query: answer.
        self.requests = []
        self.trusted = True  # False: the certificate comes from an unknown authority.
        self.closed = threading.Event()
        self.errors = []  # Exceptions that escaped from handlers.
        self._machine = machine
        self._ports = self.ports(http_port, https_port)
        self._listeners = []
        self.accept()

    def ports(self, http_port, https_port):
        """Each port to listen at, with whether TLS comes first on it."""
        return {http_port: False, https_port: True}

    def serve(self, path, answer):
        """Adds a route and returns its HTTPS address."""
        self.routes[path] = answer
        return self.url + path

    def refuse(self):
        """Refuses connections until `accept`."""
        while self._listeners:
            with self._listeners.pop() as listener:
                listener.shutdown(socket.SHUT_RDWR)

    def accept(self):
        for port, secure in self._ports.items():
            listener = self._machine.listen(self.address, port)
            listener.settimeout(None)
            self._listeners.append(listener)
            _in_background(self._accept_all, listener, secure)

    def close(self):
        self.refuse()
        self.closed.set()

    def respond(self, request):
        self.requests.append(request)
        answer = self.routes.get(request.path, self.answer)
        while callable(answer):
            answer = answer(request)
        if answer is None:
            return Response("not found", 404)
        return answer if isinstance(answer, Response) else Response(answer)

    def talk(self, connection, peer):
        """Serves one connection, after the TLS handshake if there is one."""
        _Exchange(connection, peer, self)

    def _accept_all(self, listener, secure):
        with contextlib.suppress(OSError):
            while True:
                _in_background(self._converse, *listener.accept(), secure)

    def _converse(self, connection, peer, secure):
        try:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, True)
            if secure:
                context = certificates.server_context(self.name, self.trusted)
                connection = context.wrap_socket(connection, server_side=True)
            self.talk(connection, peer)
        except OSError:
            pass  # A client may leave whenever it likes.
        except Exception as error:
            self.errors.append(error)
        finally:
            connection.close()


class _Exchange(http.server.BaseHTTPRequestHandler):
    """One request per connection, so that a change of behaviour holds from the next request on."""

    protocol_version = "HTTP/1.1"

    def answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        secure = hasattr(self.connection, "cipher")
        response = self.server.respond(Request(self.command, self.path, self.headers, body, secure,
                                               self.client_address[0], self.server))
        whole = isinstance(response.body, bytes)
        length = {"Content-Length": len(response.body)} if whole else {}
        self.send_response_only(response.status)
        for name, values in {"Connection": "close", **length, **response.headers}.items():
            for value in values if isinstance(values, list) else [values]:
                self.send_header(name, str(value).encode().decode("latin-1"))
        self.end_headers()
        if self.command != "HEAD":
            for chunk in [response.body] if whole else response.body:
                self.wfile.write(chunk)

    do_DELETE = do_GET = do_HEAD = do_PATCH = do_POST = do_PUT = answer

    def log_message(self, *_):
        pass


def _url(scheme, name, port, default_port):
    host = f"[{name}]" if ":" in name else name
    return f"{scheme}://{host}" + ("" if port == default_port else f":{port}")


def _in_background(function, *arguments):
    threading.Thread(target=function, args=arguments, daemon=True).start()
