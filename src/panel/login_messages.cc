#include <algorithm>

#include "base/text.h"
#include "panel/error_keys.h"

namespace nimbo {
namespace {

struct MessageRow {
  std::string_view key;
  std::string_view phrases;  // In lower case, separated by "|".
};

// These would match a row below and mislead: a second factor is no e-mailed code, and an inviter
// who does not exist is not the user's own account.
constexpr std::string_view kNeverClassified =
    "两步验证|兩步驗證|二步验证|二步驗證|2fa|totp|two-factor|two factor|邀请人|邀請人";

// The first row that matches wins, so the specific ones come first.
constexpr MessageRow kMessages[] = {
    {"panel_auth_code_expired",
     "验证码已过期|验证码过期|驗證碼已過期|code has expired|code expired|認証コードの有効期限|"
     "인증 코드가 만료|срок действия кода|mã xác minh đã hết hạn|"
     "کد منقضی|"
     "انتهت صلاحية الرمز"},
    {"panel_captcha_required", "点击按钮进行验证|點擊按鈕進行驗證"},
    {"panel_auth_rate_limited", "已发送|已發送|has been sent"},
    {"panel_auth_code_invalid",
     "验证码|驗證碼|令牌有误|令牌有誤|token error|verification code|invalid code|認証コード|"
     "인증 코드|код подтверждения|mã xác minh|"
     "کد تأیید|"
     "رمز التحقق"},
    {"panel_auth_email_taken",
     "已注册|已註冊|已经注册|已經註冊|被注册|被註冊|已存在|在系统中存在|在系統中存在|已被使用|"
     "already registered|already exists|already in use|email is registered|登録済み|이미 가입|"
     "уже зарегистрирован|đã được đăng ký|"
     "قبلاً ثبت شده|"
     "مسجل بالفعل"},
    {"panel_auth_account_not_found",
     "不存在|未注册|未註冊|does not exist|not found|not registered|存在しません|존재하지 않|"
     "не найден|không tồn tại|"
     "وجود ندارد|"
     "غير موجود"},
    {"panel_auth_password_rule",
     "密码长度|密碼長度|密码至少|密碼至少|密码太短|密碼太短|密码不能为空|密碼不能為空|"
     "密码无效|密碼無效|password must|password is too short|password cannot be empty|"
     "at least 8|パスワードは|비밀번호는|пароль должен|mật khẩu phải|"
     "رمز عبور باید|"
     "يجب أن تتكون كلمة المرور"},
    {"panel_auth_rate_limited",
     "过于频繁|過於頻繁|频繁|頻繁|次数过多|次數過多|分钟后再试|分鐘後再試|too many|rate limit|"
     "try again after|너무 자주|слишком часто|quá nhiều|"
     "بیش از حد|"
     "محاولات كثيرة"},
    {"panel_auth_bad_credentials",
     "密码错误|密碼錯誤|密码不正确|账号或密码|帳號或密碼|邮箱或密码|郵箱或密碼|"
     "incorrect email or password|incorrect password|wrong password|invalid credentials|"
     "password is incorrect|パスワードが正しくありません|비밀번호가 올바르지|неверный пароль|"
     "mật khẩu không đúng|"
     "رمز عبور نادرست|"
     "كلمة المرور غير صحيحة"},
    {"panel_auth_account_banned",
     "封禁|已禁用|已停用|停止使用|banned|suspended|アカウントは停止|정지되었|заблокирован|"
     "bị khóa|"
     "مسدود شده|"
     "محظور"},
    {"panel_auth_invite_required",
     "邀请码|邀請碼|invite code|invitation code|招待コード|초대 코드|код приглашения|mã mời|"
     "کد دعوت|"
     "رمز الدعوة"},
    {"panel_auth_registration_closed",
     "关闭注册|關閉註冊|停止注册|暂停注册|未开放注册|未開放註冊|registration is closed|"
     "registration closed|registration has closed|新規登録は停止|회원가입이 중단|"
     "регистрация закрыта|đăng ký đã đóng|"
     "ثبت\u200Cنام بسته|"
     "التسجيل مغلق"},
    {"panel_auth_email_not_allowed",
     "邮箱后缀|郵箱後綴|不支持的邮箱|邮箱格式|郵箱格式|别名邮箱|別名郵箱|gmail alias|昵称|"
     "暱稱|email suffix|email is not allowed|invalid email|メールアドレスは使用できません|"
     "사용할 수 없는 이메일|адрес не разрешён|email không được|"
     "ایمیل مجاز نیست|"
     "البريد الإلكتروني غير مسموح"},
    {"panel_register_failed", "注册失败|註冊失敗|register failed"},
    {"panel_password_reset_failed", "重置失败|重置失敗|reset failed"},
    {"msg_request_failed", "未知错误|未知錯誤|unknown error"},
    {"panel_auth_rate_limited", "请稍后|請稍後|try again later"},
};

bool mentions_any(std::string_view message, std::string_view phrases) {
  return std::ranges::any_of(split(phrases, '|'),
                             [&](std::string_view phrase) { return message.contains(phrase); });
}

}  // namespace

std::optional<std::string_view> classify_panel_message(std::string_view message) {
  const std::string lowered = to_lower(message);
  if (mentions_any(lowered, kNeverClassified)) return std::nullopt;
  for (const MessageRow& row : kMessages) {
    if (mentions_any(lowered, row.phrases)) return row.key;
  }
  return std::nullopt;
}

}  // namespace nimbo
