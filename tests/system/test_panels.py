"""The six kinds of panel, the account behind them, and the `user-info` command."""

import json
import threading
import time

import pytest

from lab import Response, cut_off, driver, drop, redirect, wait_until
from lab.panels import CHALLENGE_PAGE, PANELS, Middleware

V2BOARD_FAMILY = ["xboard", "v2board_xiao", "v2board", "ostrel"]
FAMILIES = ["xboard", "sspanel", "ppanel"]
DAY = 24 * 3600


class Customer:
    """The router of a panel's customer, with settings that list `urls` or else the panel."""

    def __init__(self, lab, panel, urls=None, **settings):
        self.lab, self.panel = lab, panel
        api = {"urls": [{"url": url} for url in urls or [panel.url]]}
        if panel.middleware:
            api |= {"key": panel.middleware.key, "path": panel.middleware.path}
        document = {"panelType": panel.kind, "apiSettings": api, **settings}
        self.settings = json.dumps(document)
        lab.env["NIMBO_CONFIG_URLS"] = "https://config.example.com/app.json"
        lab.write_store("oss_cache", document)

    @property
    def session(self):
        return self.lab.settings().get("session_json")

    def call(self, *arguments):
        call = self.lab.run(driver("panel_driver"), self.lab.data_dir, self.settings, *arguments)
        return json.loads(call.stdout)

    def login(self, password=None):
        panel, account = self.panel, self.panel.account
        envelope = self.call("login", panel.url, panel.kind, account.email,
                             password or account.password)
        if envelope["ok"]:
            self.lab.configure(session_json=envelope["data"])
        return envelope


def signed_in(lab, kind="xboard", middleware=None, **settings):
    customer = Customer(lab, lab.panel(kind, middleware=middleware), **settings)
    lab.configure(session_json=customer.panel.session())
    return customer


@pytest.mark.parametrize("kind, variant", [
    *((kind, "plain") for kind in PANELS), ("xboard", "middleware"), ("sspanel", "relogin")])
def test_every_kind_from_the_login_to_the_subscription(sandbox, kind, variant):
    panel = sandbox.panel(kind, middleware=Middleware() if variant == "middleware" else None)
    panel.usual_cookies = variant != "relogin"
    account, customer = panel.account, Customer(sandbox, panel)

    session = json.loads(customer.login()["data"])
    assert (session["panel_url"], session["panel_type"]) == (panel.url, panel.stored_kind)

    expected = {
        "id": account.id, "email": account.email, "plan_name": "Pro", "plan_id": account.plan_id,
        "balance": account.balance, "upload": account.upload, "download": account.download,
        "total_bytes": account.total, "used_text": "10.00 GB", "total_text": "100.00 GB",
        "expire_time": "2100-01-01T00:00:00Z", "expired": False,
        "online_count": 0 if kind == "ppanel" else account.online,
        "reset_day": account.reset_day if kind in V2BOARD_FAMILY else None,
    }
    user = sandbox.ok("user-info")
    assert {key: user[key] for key in expected} == expected

    subscription = customer.call("subscription", customer.session)["data"]
    path = {"sspanel": "/link/{}?clash=1", "ppanel": "/api/subscribe?token={}"}.get(
        kind, "/api/v1/client/subscribe?token={}")
    assert subscription == {"url": panel.url + path.format(account.token), "token": account.token,
                            "plan": "Pro", "expires": account.expires}

    rates = customer.call("rates", customer.session)
    if kind in V2BOARD_FAMILY:
        assert rates["data"] == {node.name: node.rate for node in panel.nodes}
    else:
        assert rates["error_code"] == "panel_not_supported"
    assert panel.refused == []


@pytest.mark.parametrize("kind, code", [
    ("xboard", "panel_auth_bad_credentials"),
    ("v2board", "panel_auth_bad_credentials"),
    ("sspanel", "panel_auth_bad_credentials"),
    ("ppanel", "panel_login_failed"),
])
def test_a_wrong_password(sandbox, kind, code):
    assert Customer(sandbox, sandbox.panel(kind)).login("wrong")["error_code"] == code


@pytest.mark.parametrize("kind", FAMILIES)
def test_only_the_panel_itself_ends_a_login(sandbox, kind):
    customer = signed_in(sandbox, kind)
    panel, session = customer.panel, customer.session
    for answer, code in [
        (CHALLENGE_PAGE, "net_cdn_blocked"),
        (Response(CHALLENGE_PAGE, 403), "net_error"),
        (Response("Bad Gateway", 502), "net_error"),
        (Response({"message": "SQLSTATE"}, 500), "panel_user_info_failed"),
        (lambda request: redirect(request.target), "net_redirect_loop"),
        (redirect("https://portal.example.com/login"), "net_http_status"),
        ('{"data":{"email":', "panel_bad_response"),
        (cut_off("{}"), "panel_bad_response"),
        (drop, "net_send_failed"),
    ]:
        panel.fail("*", answer)
        assert sandbox.nimbo("user-info")["error_code"] == code
    panel.recover()
    panel.host.trusted = False
    assert sandbox.nimbo("user-info")["error_code"] == "net_unreachable"
    assert customer.session == session

    panel.host.trusted = True
    panel.expire_sessions()
    assert sandbox.nimbo("user-info")["error_code"] == "panel_auth_invalid"
    assert sandbox.nimbo("user-info")["error_code"] == "luci_not_logged_in"


def test_a_slow_poll_with_an_old_token_spares_a_newer_login(sandbox):
    customer = signed_in(sandbox)
    logged_in_again = threading.Event()
    customer.panel.fail("user", lambda _: logged_in_again.wait() and Response({}, 401))
    poll = sandbox.start(sandbox.executable, "user-info")
    try:
        wait_until(lambda: "user" in customer.panel.steps)
        newer = customer.login()["data"]
    finally:
        logged_in_again.set()

    poll.wait()
    assert json.loads(poll.stdout)["error_code"] == "panel_auth_invalid"
    assert customer.session == newer


def test_the_next_address_serves_when_the_first_is_dead(sandbox):
    panel = sandbox.panel()
    mirror = sandbox.web_host("mirror.example.com", panel.answer)
    # The first one wins the race between the endpoints, and then fails the login.
    panel.host.answer = lambda request: "" if request.method == "HEAD" else drop
    mirror.serve("/", Response("", 503))
    customer = Customer(sandbox, panel, urls=[panel.url, mirror.url])

    assert json.loads(customer.login()["data"])["panel_url"] == mirror.url
    assert "POST" in [request.method for request in panel.host.requests]
    assert sandbox.ok("user-info")["email"] == panel.account.email


def test_the_command_follows_the_operators_settings_and_the_users_language(sandbox):
    panel = signed_in(sandbox, "sspanel", panelType="sspanel_metron",
                      customUserAgent="Own/{version}",
                      sspanelMetronConfig={"shop": [{"classId": 3, "name": "Gold"}]}).panel

    assert sandbox.ok("--lang", "zh_tw", "user-info")["plan_name"] == "Gold"
    headers = panel.host.requests[-1].headers
    assert (headers["User-Agent"], headers["Accept-Language"]) == ("Own/2.3.7", "zh-TW")


def test_the_figures_for_the_page(sandbox):
    customer = signed_in(sandbox)

    def figures(*keys, **changes):
        vars(customer.panel.account).update(changes)
        user = sandbox.ok("user-info")
        return [user.get(key) for key in keys]

    days = ("remaining_days", "expired")
    assert figures(*days, expires=int(time.time() + 1.5 * DAY)) == [1, False]
    assert figures(*days, expires=int(time.time() - 2 * DAY)) == [0, True]
    assert figures(*days, expires=None) == [None, None]
    assert figures("used_bytes", "total_text", upload=100, download=50, total=120) == [120, "120 B"]
    customer.panel.overrides = {"u": 100, "d": 50}
    assert figures("used_bytes", "total_text", total=0) == [150, ""]


@pytest.mark.parametrize("kind, variant", [
    ("xboard", "middleware"), ("sspanel", "plain"), ("sspanel", "relogin"), ("ppanel", "plain")])
def test_no_secret_is_logged_reported_or_stored_in_the_clear(sandbox, kind, variant):
    panel = sandbox.panel(kind, middleware=Middleware() if variant == "middleware" else None)
    panel.usual_cookies = variant != "relogin"
    customer = Customer(sandbox, panel)
    reports = sandbox.web_host("reports.example.com", {})
    sandbox.env |= {"NIMBO_TELEMETRY_DSN": "https://key@reports.example.com/1",
                    "NIMBO_LOG_PLAINTEXT": "1"}

    customer.login()
    sandbox.ok("-vv", "user-info")
    subscription = customer.call("subscription", customer.session)["data"]
    panel.fail("*", Response({"message": f"see {subscription['url']}",
                              "subscribe_url": subscription["url"],
                              "passwd": panel.account.password}, 500))
    assert not sandbox.nimbo("-vv", "user-info")["ok"]

    def reported():
        # A report that is slow to leave is dropped, so ask until one has arrived.
        customer.call("subscription", customer.session)
        return reports.requests

    wait_until(reported)
    files = [path for path in sandbox.path("").rglob("*") if path.is_file()]
    seen = b"".join([*(path.read_bytes() for path in files),
                     *(request.body for request in reports.requests)]).decode(errors="replace")
    assert "panel.last_error_body" in seen and "User-Agent" in seen
    for secret in {*panel.secrets, panel.account.email}:
        assert secret[:8] not in seen
