"""SSPanel with the Metron theme: a form to sign in, and cookies after that."""

import datetime
import json

from ..web import Response, redirect
from .panel import Panel, require, require_content_type

BEIJING = datetime.timezone(datetime.timedelta(hours=8))


class SSPanel(Panel):
    kind = "sspanel"
    stored_kind = "SSPanelMetron"
    routes = {
        "/auth/login": ("POST", "login"),
        "/getuserinfo": ("GET", "user"),  # Holds the subscription too.
        "/getusershops": ("GET", "plans"),
    }
    # False: the session is in a cookie that clients do not store, so they sign in for each request.
    usual_cookies = True

    def route(self, path):
        return ("GET", "document") if path.startswith("/link/") else super().route(path)

    def session_token(self):
        return f"uid={self.account.id}; key={self.open_session()}"

    def answer_login(self, request):
        require_content_type(request, "application/x-www-form-urlencoded")
        form = request.form
        require(list(form) == ["email", "passwd", "remember_me"] and form["remember_me"] == "on",
                "malformed login", 422)
        if not self.accepts(form["email"], form["passwd"]):
            return {"ret": 0, "msg": "邮箱或者密码错误"}
        session = self.session_token() if self.usual_cookies else f"sid={self.open_session()}"
        cookies = [f"{pair}; path=/; HttpOnly" for pair in [*session.split("; "), "theme=metron"]]
        return Response({"ret": 1, "msg": "登录成功"}, headers={"Set-Cookie": cookies})

    def answer_user(self, request):
        account = self.account
        user = {
            "id": account.id,
            "email": account.email,
            "user_name": account.email.partition("@")[0],
            "uuid": account.uuid,
            "passwd": self.nodes[0].password if self.nodes else "",
            "class": account.plan_id if account.plan else 0,
            "class_expire": _local_time(account.expires),
            "expire_in": _local_time(account.expires),
            "money": f"{account.balance / 100:.2f}",
            "u": account.upload,
            "d": account.download,
            "transfer_enable": account.total,
            "online_ip_count": account.online,
            "node_connector": account.device_limit,
            **self.overrides,
        }
        link = f"{self.subscription_base}/link/{account.token}"
        return self._envelope(request, info={
            "user": user,
            "ssrSubToken": account.token,
            "subInfo": {"link": link, "clash": f"{link}?clash=1"},
        })

    def answer_plans(self, request):
        # A shop's name ends in its period, and its class is inside a JSON text.
        content = json.dumps({"class": str(self.account.plan_id)})
        shops = [{"name": f"{self.account.plan} {period}", "content": content}
                 for period in ("月付", "年付")]
        return self._envelope(request, arr={"shops": shops if self.account.plan else []})

    def _envelope(self, request, **members):
        require("Authorization" not in request.headers, "takes cookies, not Authorization")
        headers = request.headers.get_all("Cookie", [])
        require(len(headers) <= 1, "more than one Cookie header")
        cookies = dict(pair.strip().partition("=")[::2] for pair in "".join(headers).split(";"))
        has_uid = cookies.get("uid") == str(self.account.id)
        if not self.is_signed_in(cookies.get("key" if has_uid else "sid")):
            return redirect("/auth/login")
        return {"ret": 1, **members}


def _local_time(seconds):
    if seconds is None:
        return ""
    return datetime.datetime.fromtimestamp(seconds, BEIJING).strftime("%Y-%m-%d %H:%M:%S")
