"""The stand-in panels serve a correct client, and only a correct one."""

import base64
import json
import subprocess
import urllib.parse

import pytest
from lab import Response
from lab.panels import PANELS, Middleware

JSON = {"Content-Type": "application/json"}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def call(sandbox, url, body=None, headers=None):
    headers = {"User-Agent": "App/1", **(headers or {})}
    return sandbox.router.fetch(url, "POST" if body else "GET", body, headers)


def log_in(sandbox, panel, password):
    """The headers of a signed-in request; None when the login is turned down."""
    url = panel.url + path_of(panel, "login")
    if panel.kind == "sspanel":
        form = {"email": panel.account.email, "passwd": password, "remember_me": "on"}
        cookies = call(sandbox, url, urllib.parse.urlencode(form), FORM).headers.get_all("Set-Cookie")
        return cookies and {"Cookie": "; ".join(cookie.partition(";")[0] for cookie in cookies)}
    body = json.dumps({"email": panel.account.email, "password": password})
    data = call(sandbox, url, body, JSON).json.get("data")
    return data and {"Authorization": data.get("auth_data", data["token"])}


def path_of(panel, step):
    return next(path for path, (_, served) in panel.routes.items() if served == step)


@pytest.mark.parametrize("kind", PANELS)
def test_only_a_live_session_sees_the_account(sandbox, kind):
    panel = sandbox.panel(kind)

    def sees_account(headers):
        answer = call(sandbox, panel.url + path_of(panel, "user"), headers=headers)
        return panel.account.email in answer.text

    assert log_in(sandbox, panel, "wrong") is None
    signed_in = log_in(sandbox, panel, panel.account.password)
    panel.fail("user", Response("", 502), times=1)
    assert [sees_account(signed_in), sees_account(signed_in)] == [False, True]
    for path, (method, _) in panel.routes.items():
        assert method == "POST" or call(sandbox, panel.url + path, headers=signed_in).status < 404
    panel.expire_sessions()
    assert not sees_account(signed_in) and not panel.refused

    assert not sees_account({"Authorization": "Bearer " + panel.session()["token"]})
    assert call(sandbox, panel.url + path_of(panel, "login")).status == 405
    assert call(sandbox, panel.url + path_of(panel, "login"), "a=b", JSON).status in (415, 422)
    assert len(panel.refused) == 3


def test_the_middleware_takes_encrypted_paths_only(sandbox):
    panel = sandbox.panel(middleware=Middleware())
    iv = "0123456789abcdef"
    headers = {"X-IV": iv, "Authorization": panel.session()["token"]}

    def encrypted(path):
        command = ["openssl", "enc", "-aes-128-cbc", "-a", "-A",
                   "-K", panel.middleware.key.encode().hex(), "-iv", iv.encode().hex()]
        once = subprocess.check_output(command, input=path.encode()).strip()
        return f"{panel.url}/ez/{base64.urlsafe_b64encode(once).decode()}"

    assert call(sandbox, encrypted("/user/info"), headers=headers).status == 200
    subscription = encrypted(f"/sub/api/v1/client/subscribe?token={panel.account.token}")
    links = base64.b64decode(call(sandbox, subscription, headers=headers).text).decode()
    assert links.split() == [node.link for node in panel.nodes]

    assert call(sandbox, encrypted("/user/info")).status == 400
    assert call(sandbox, encrypted("/api/v1/user/info"), headers=headers).status == 404
    assert call(sandbox, panel.url + "/api/v1/user/info", headers=headers).status == 404
