#include "panel/error_keys.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(ErrorKeys, ALoginsMessageChoosesTheKey) {
  const std::pair<const char*, const char*> kCases[] = {
      {"邮箱或密码错误", "panel_auth_bad_credentials"},
      {"验证码已过期", "panel_auth_code_expired"},
      {"验证码有误", "panel_auth_code_invalid"},
      {"TOO MANY ATTEMPTS", "panel_auth_rate_limited"},
      {"НЕВЕРНЫЙ ПАРОЛЬ", "panel_auth_bad_credentials"},
      {"TÀI KHOẢN BỊ KHÓA", "panel_auth_account_banned"},
      {"ثبت\u200Cنام بسته", "panel_auth_registration_closed"},
      {"Enter the 2FA verification code", "panel_auth_rejected: Enter the 2FA verification code"},
      {"邀请人不存在", "panel_auth_rejected: 邀请人不存在"},
      {"", "panel_auth_rejected"},
  };
  for (const auto& [message, expected] : kCases) {
    EXPECT_EQ(login_error_to_core_error(PanelError::auth_failed(message)).to_string(), expected);
  }
}

TEST(ErrorKeys, OnlyALoginClassifiesTheMessageOfARefusal) {
  const PanelError refusal = PanelError::api("User not found");

  EXPECT_EQ(login_error_to_core_error(refusal).to_string(), "panel_auth_account_not_found");
  EXPECT_EQ(login_error_to_core_error(PanelError::api("no")).to_string(), "panel_login_failed: no");
  EXPECT_EQ(login_error_to_core_error(PanelError::endpoint_failure("Not found")).to_string(),
            "net_error: Not found");
  EXPECT_EQ(panel_error_to_core_error("own_key", refusal).to_string(), "own_key: User not found");
}

TEST(ErrorDetail, MasksWhatCouldBeASecret) {
  const std::pair<const char*, std::optional<std::string>> kCases[] = {
      {" See HTTPS://a.example/x?y=1). Sorry ", "See ***). Sorry"},
      {"打开https://a.example/x续费", "打开***续费"},
      {"bad token: abc123 here", "bad *** here"},
      {"bad token abc123 here", "bad token abc123 here"},
      {"bad Bearer abcdef123456 here", "bad Bearer *** here"},
      {R"(got {"Password" : "pw"} back)", "got {***} back"},
      {"密钥 secret：abc", "密钥 ***"},
      {"tokens=abc", "tokens=abc"},
      {"jwt=aaaaaaaa \r\n bbbbbbbb\nend", "***\nend"},
      {"db.internal:3306 refused, error:42", "*** refused, error:42"},
      {"a.b:123456 is no port", "a.b:123456 is no port"},
      {"123456789012345 and 1234567890123456", "123456789012345 and ***"},
      {"0123456789abcdef0123 ...", std::nullopt},
      {"oops <HTML><body>", std::nullopt},
      {" ", std::nullopt},
  };
  for (const auto& [message, detail] : kCases) {
    EXPECT_EQ(sanitize_error_detail(message), detail) << message;
  }
}

TEST(ErrorDetail, IsCutByCharacters) {
  std::string message;
  for (int i = 0; i < 512; ++i) message += "错";

  EXPECT_EQ(sanitize_error_detail(message), message);
  EXPECT_EQ(sanitize_error_detail(message + "误"), message + "…");
}

}  // namespace
}  // namespace nimbo
