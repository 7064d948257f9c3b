#include "panel/sspanel.h"

#include "base/encoding.h"
#include "base/json.h"
#include "panel/sspanel_plans.h"
#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

using testing::StartsWith;

constexpr int64_t kMarch2025 = 1740787200;  // At midnight, UTC.

HttpReply accepted_with(std::vector<std::string> cookies) {
  HttpReply reply = HttpReply::json(R"({"ret":1})");
  for (const std::string& cookie : cookies) reply.headers.push_back({"Set-Cookie", cookie});
  return reply;
}

class SSPanelTest : public testing::Test {
 protected:
  std::unique_ptr<PanelClient> client() const {
    return make_panel_client(PanelType::SSPanelMetron, options);
  }

  std::string token_after(HttpReply reply) {
    server.on("/auth/login", std::move(reply));
    const auto session = client()->login({"e@x", "p:w"});
    return session ? session->token : outcome(session);
  }

  HttpServer server;
  PanelClientOptions options{.base_url = server.url()};
  const Session session{"uid=1", server.url()};
  const std::string credential_token = base64_encode("e@x:p:w");
};

TEST_F(SSPanelTest, TheTokenIsTheCookieTextOnlyWhenItCanBeToldFromCredentials) {
  EXPECT_EQ(
      token_after(accepted_with({"PhpSessId = s; Path=/", "uid=1", "theme=dark", "key", "uid=2"})),
      "PHPSESSID=s; uid=2");
  EXPECT_EQ(token_after(accepted_with({})), credential_token);
  EXPECT_EQ(token_after(accepted_with({"ip=1", "expire_in=2", "UID=3"})), credential_token);
}

TEST_F(SSPanelTest, ALoginIsJudgedByItsBody) {
  EXPECT_EQ(token_after(HttpReply::json(R"({"ret":0,"msg":"no"})")), "Authentication failed: no");
  EXPECT_EQ(token_after(HttpReply::json(R"({"ret":"1"})")), "Authentication failed: ");
  EXPECT_EQ(token_after(HttpReply::redirect("/user")), "API error: ");
  EXPECT_THAT(token_after({502, "<html>"}), StartsWith("Invalid response: Invalid JSON: "));
  EXPECT_THAT(token_after(HttpReply::cut_off("{")), StartsWith("Invalid response: Failed to read"));
}

TEST_F(SSPanelTest, CredentialsSignInAgainAndBringAnyCookieAlong) {
  server.on("/auth/login", accepted_with({"theme_session=s; Path=/"}));
  server.on("/getuserinfo", HttpReply::json(R"({"ret":0,"msg":"later"})"));

  EXPECT_EQ(outcome(client()->get_user_info({credential_token, server.url()})), "API error: later");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests[0].body, "email=e%40x&passwd=p%3Aw&remember_me=on");
  EXPECT_EQ(requests[1].header("Cookie"), "theme_session=s");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

TEST_F(SSPanelTest, UnreadableCredentialsEndTheSessionWithoutARequest) {
  for (const std::string& token : {std::string("!"), base64_encode("e"), base64_encode("\xFF:p")}) {
    EXPECT_EQ(outcome(client()->get_user_info({token, server.url()})), "Authentication failed: ");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SSPanelTest, AClassIsNamedByTheSettingsThenByTheShopThenByItsNumber) {
  options.sspanel_config = {.shop = {{{.class_id = 1, .name = "Set"}}}};
  EXPECT_EQ(resolve_class_name(options, session, 1), "Set");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(resolve_class_name(options, session, 2), "Class 2");

  server.on("/getusershops", HttpReply::json(R"({"ret":1,"arr":{"shops":[
      {"name":"Gold 月付","content":"{\"class\":\"2\"}"}, {"name":"Other","content":"{\"class\":2}"},
      {"name":"Free","content":"hello"}]}})"));
  EXPECT_EQ(resolve_class_name(options, session, 2), "Gold");
  EXPECT_EQ(resolve_class_name(options, session, 0), "Free");
  EXPECT_EQ(server.requests().size(), 2);
}

TEST(SSPanelPlans, ANameLosesItsBillingPeriod) {
  const std::pair<const char*, const char*> kCases[] = {
      {"高级套餐 - 月付", "高级套餐"},
      {"Pro 半年付套餐", "Pro"},
      {"Pro ·— 年付 套餐", "Pro"},
      {" 年", " 年"},
  };
  for (const auto& [name, cleaned] : kCases) EXPECT_EQ(clean_plan_name(name), cleaned);
}

PanelUserInfo user_with(const char* key, const Json& value) {
  return user_info_from_sspanel({{"user", {{key, value}}}});
}

TEST(SSPanelRecords, NumbersMayComeAsTexts) {
  const std::pair<Json, int64_t> kMoney[] = {
      {12.345, 1235}, {" +7.5 ", 750},    {"-0.005", -1},       {"abc", 0},
      {"nan", 0},     {"inf", INT64_MAX}, {"-1e30", INT64_MIN}, {nullptr, 0},
  };
  for (const auto& [money, balance] : kMoney) {
    EXPECT_EQ(user_with("money", money).balance, balance) << money;
  }
  const std::pair<Json, uint64_t> kBytes[] = {
      {"1.5e3", 1500}, {"1e30", UINT64_MAX}, {"-1", 0}, {"nan", 0}, {-5, 0}, {2.5, 0}, {7, 7},
  };
  for (const auto& [value, bytes] : kBytes) {
    EXPECT_EQ(user_with("u", value).traffic.upload, bytes) << value;
  }
}

TEST(SSPanelRecords, DatesAreChinese) {
  const std::pair<Json, std::optional<int64_t>> kCases[] = {
      {" 2025-03-01 08:00:00", kMarch2025},
      {kMarch2025, kMarch2025},
      {"2025-02-30 08:00:00", std::nullopt},
      {"2025-03-01T08:00:00", std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& [value, time] : kCases) {
    EXPECT_EQ(user_with("class_expire", value).expire_time, time) << value;
  }
}

TEST(SSPanelRecords, TheUserAndTheSubscriptionPreferDifferentExpiries) {
  const Json info{{"user", {{"class_expire", 1}, {"expire_in", 2}}}};

  EXPECT_EQ(user_info_from_sspanel(info).expire_time, 1);
  EXPECT_EQ(subscription_from_sspanel(info, "").expired_at, 2);
  EXPECT_EQ(user_with("expire_in", 2).expire_time, 2);
}

TEST(SSPanelRecords, TheAddressIsThePanelsOwnOrBuiltFromTheBestToken) {
  const struct {
    const char* info;
    const char* url;
    bool is_sub_token;
  } kCases[] = {
      {R"({"subInfo":{"clash":"c","link":"l"}})", "c", false},
      {R"({"subInfo":{"clash":"","link":"l"},"ssrSubToken":"t"})", "l", true},
      {R"({"subInfo":{"sub_token":" t "},"user":{"token":"u"}})", "P/link/t?sub=3", true},
      {R"({"ssrSubToken":"uid=1","subInfo":{"subToken":"t"}})", "P/link/t?sub=3", true},
      {R"({"user":{"token":" ","passwd":"w"}})", "P/link/w?sub=3", false},
      {"null", "", false},
  };
  for (const auto& [info, url, is_sub_token] : kCases) {
    const SubscriptionInfo subscription = subscription_from_sspanel(Json::parse(info), "P");
    EXPECT_EQ(subscription.subscribe_url, url) << info;
    EXPECT_EQ(subscription.token_is_sub_token, is_sub_token) << info;
  }
}

}  // namespace
}  // namespace nimbo
