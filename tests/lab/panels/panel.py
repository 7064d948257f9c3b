"""What the panel families share: routing, sessions, scripted faults and the subscription."""

import base64
import collections
import math
import secrets
import threading

from ..web import Response
from .account import Account, clash_document, default_nodes, link_document

CHALLENGE_PAGE = "<!DOCTYPE html><html><title>Just a moment...</title></html>"


class Refusal(Exception):
    """A request that no correct client sends."""

    def __init__(self, reason, status=400):
        super().__init__(reason)
        self.status = status


class Panel:
    """One panel with one account. Make one with `Lab.panel`.

    Each request is a *step*: "login", "user", "subscription" (its address and figures), "document"
    (the nodes), and "rates", "plans" or "site" where the kind has them.
    """

    kind = None  # As the settings and the command line name it.
    stored_kind = None  # As a session names it.
    routes = {}  # Path: (method, step). A step is served by the method `answer_<step>`.

    def __init__(self, host, middleware=None):
        self.host = host
        self.url = host.url
        self.middleware = middleware
        self.account = Account()
        self.nodes = default_nodes()
        self.document = None  # Served in place of the nodes.
        self.subscription_base = host.url  # Where the panel says its subscriptions are.
        self.overrides = {}  # Members laid over the user's and the subscription's records.
        self.steps = []  # Of every request so far.
        self.refused = []  # Why each malformed request was turned away.
        self._sessions = {}  # Credential: whether it is still good.
        self._faults = {}
        self._lock = threading.Lock()
        host.answer = self.answer

    # For tests

    def session(self):
        """A fresh login as the router stores it, for a test that starts signed in."""
        return {"token": self.session_token(), "panel_url": self.url,
                "panel_type": self.stored_kind, "api_prefix": None}

    def expire_sessions(self):
        self._sessions = dict.fromkeys(self._sessions, False)

    def fail(self, step, answer, times=math.inf):
        """Gives any web answer to a step, or with "*" to all, in place of the panel's own."""
        assert step == "*" or hasattr(self, f"answer_{step}"), f"{self.kind} has no step {step}"
        self._faults[step] = _Fault(answer, times)

    def recover(self):
        self._faults.clear()

    @property
    def secrets(self):
        """Every text that must never be seen in the clear on the router."""
        account = self.account
        credentials = base64.b64encode(f"{account.email}:{account.password}".encode()).decode()
        return {account.password, account.token, credentials, *self._sessions,
                *(node.password for node in self.nodes),
                *([self.middleware.key] if self.middleware else [])}

    def answer(self, request):
        """The panel as a web answer: give it to further hosts to make mirrors."""
        try:
            if self.middleware:
                request = self.middleware.unwrap(request)
            method, step = self.route(request.path)
            self.steps.append(step)
            require(request.method == method, f"{step} takes {method}", 405)
            require(request.headers["User-Agent"], "no User-Agent")
            if fault := self._take_fault(step):
                return fault.answer
            return getattr(self, f"answer_{step}")(request)
        except Refusal as refusal:
            self.refused.append(str(refusal))
            return Response({"message": str(refusal)}, refusal.status)

    # For the families

    def route(self, path):
        if path.startswith("/sub/"):
            return "GET", "document"
        require(path in self.routes, f"no such path: {path}", 404)
        return self.routes[path]

    def session_token(self):
        return self.open_session()

    def open_session(self):
        credential = secrets.token_hex(20)
        self._sessions[credential] = True
        return credential

    def is_signed_in(self, credential):
        """False for a session that has expired. One that never existed is also noted."""
        if credential not in self._sessions:
            self.refused.append("unknown credential")
        return self._sessions.get(credential, False)

    def accepts(self, email, password):
        return (email, password) == (self.account.email, self.account.password)

    def answer_document(self, request):
        account, query = self.account, request.query
        if query.get("token", request.path.rpartition("/")[2]) != account.token:
            return Response({"message": "token is error"}, 403)
        wants_clash = "clash" in f"{request.headers['User-Agent']} {query}".lower()
        write = clash_document if wants_clash else link_document
        return Response(write(self.nodes) if self.document is None else self.document, headers={
            "Subscription-Userinfo": f"upload={account.upload}; download={account.download}; "
                                     f"total={account.total}; expire={account.expires or ''}",
            "Profile-Title": "base64:" + base64.b64encode("示例机场".encode()).decode(),
            "Profile-Update-Interval": 24,
        })

    def _take_fault(self, step):
        with self._lock:
            for key in (step, "*"):
                if (fault := self._faults.get(key)) and fault.times > 0:
                    self._faults[key] = fault._replace(times=fault.times - 1)
                    return fault
        return None


_Fault = collections.namedtuple("_Fault", "answer times")


def require(condition, reason, status=400):
    if not condition:
        raise Refusal(reason, status)


def require_content_type(request, expected):
    sent = (request.headers["Content-Type"] or "").partition(";")[0]
    require(sent == expected, f"the body must be {expected}", 415)


def json_credentials(request, optional=()):
    """The e-mail address and password of a JSON login."""
    require_content_type(request, "application/json")
    try:
        body = request.json
    except ValueError:
        body = None
    require(isinstance(body, dict) and body.keys() - set(optional) == {"email", "password"}
            and all(isinstance(value, str) for value in body.values()), "malformed login", 422)
    return body["email"], body["password"]
