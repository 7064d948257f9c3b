"""PPanel: every answer is a 200 whose envelope holds the real status."""

from .panel import Panel, json_credentials

WRONG_PASSWORD = 20003
TOKEN_EXPIRED = 40004


class PPanel(Panel):
    kind = "ppanel"
    stored_kind = "PPanel"
    routes = {
        "/v1/auth/login": ("POST", "login"),
        "/v1/public/user/info": ("GET", "user"),
        "/v1/public/user/subscribe": ("GET", "subscription"),
        "/v1/common/site/config": ("GET", "site"),
        "/api/subscribe": ("GET", "document"),
        "/v1/subscribe/config": ("GET", "document"),
    }

    def answer_login(self, request):
        if not self.accepts(*json_credentials(request)):
            return {"code": WRONG_PASSWORD, "msg": "User password error"}
        return _success({"token": self.open_session()})

    def answer_site(self, request):
        return _success({"subscribe": {"subscribe_domain": self.subscription_base,
                                       "subscribe_path": "/api/subscribe", "pan_domain": False}})

    def answer_user(self, request):
        return self._data(request, {
            "id": self.account.id,
            "balance": self.account.balance,
            "commission": 0,
            "gift_amount": 0,
            "auth_methods": [{"auth_type": "device", "auth_identifier": "router"},
                             {"auth_type": "email", "auth_identifier": self.account.email}],
            **self.overrides,
        })

    def answer_subscription(self, request):
        account = self.account
        # A lapsed subscription stays in the list, before the current one. Times are milliseconds.
        lapsed = {"token": "lapsed", "subscribe": {"id": 1, "name": "Trial"}, "traffic": 1,
                  "upload": 1, "download": 1, "expire_time": 1_600_000_000_000}
        current = {
            "token": account.token,
            "subscribe": {"id": account.plan_id, "name": account.plan},
            "traffic": account.total,
            "upload": account.upload,
            "download": account.download,
            "expire_time": (account.expires or 0) * 1000,
            **self.overrides,
        }
        return self._data(request, {"list": [lapsed, current] if account.plan else []})

    def _data(self, request, data):
        if not self.is_signed_in(request.headers["Authorization"]):
            return {"code": TOKEN_EXPIRED, "msg": "User token is expired"}
        return _success(data)


def _success(data):
    return {"code": 200, "msg": "success", "data": data}
