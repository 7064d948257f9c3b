"""V2Board and its three descendants."""

from ..web import Response
from .panel import Panel, json_credentials


class V2Board(Panel):
    kind = "v2board"
    stored_kind = "V2Board"
    routes = {
        "/api/v1/passport/auth/login": ("POST", "login"),
        "/api/v1/user/info": ("GET", "user"),
        "/api/v1/user/getSubscribe": ("GET", "subscription"),
        "/api/v1/user/server/fetch": ("GET", "rates"),
        "/api/v1/client/subscribe": ("GET", "document"),
    }
    wrong_password_status = 500
    online_key = "online_count"

    def answer_login(self, request):
        if not self.accepts(*json_credentials(request, optional=["recaptcha_data"])):
            return Response({"message": "邮箱或密码错误"}, self.wrong_password_status)
        # "token" is the subscription's and signs nobody in.
        return {"data": {"token": self.account.token, "auth_data": self.open_session()}}

    def answer_user(self, request):
        # The traffic used and the plan's name are only in the subscription's record.
        account = self.account
        return self._data(request, {
            "id": account.id,
            "email": account.email,
            "uuid": account.uuid,
            "plan_id": account.plan and account.plan_id,
            "balance": account.balance,
            "commission_balance": 0,
            "transfer_enable": account.total,
            "expired_at": account.expires,
            "device_limit": account.device_limit,
            self.online_key: account.online,
            "remind_expire": 1,
            "remind_traffic": 1,
            "telegram_id": None,
            **self.overrides,
        })

    def answer_subscription(self, request):
        account = self.account
        address = f"{self.subscription_base}/api/v1/client/subscribe?token={account.token}"
        return self._data(request, {
            "subscribe_url": address,
            "token": account.token,
            "plan": account.plan and {"id": account.plan_id, "name": account.plan},
            "u": account.upload,
            "d": account.download,
            "transfer_enable": account.total,
            "expired_at": account.expires,
            "reset_day": account.reset_day,
            **self.overrides,
        })

    def answer_rates(self, request):
        return self._data(request, [{"name": node.name, "rate": self.write_rate(node.rate)}
                                    for node in self.nodes])

    def write_rate(self, rate):
        return str(rate)

    def _data(self, request, data):
        if not self.is_signed_in(request.headers["Authorization"]):
            return Response({"message": "未登录或登陆已过期"}, 403)
        return {"data": data}


class V2BoardXiao(V2Board):
    kind = "v2board_xiao"
    stored_kind = "V2BoardXiao"


class XBoard(V2Board):
    kind = "xboard"
    stored_kind = "XBoard"
    wrong_password_status = 400

    def write_rate(self, rate):
        return rate


class Ostrel(V2Board):
    kind = "ostrel"
    stored_kind = "Ostrel"
    online_key = "alive_ip"
