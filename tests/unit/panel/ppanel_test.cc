#include "panel/ppanel.h"

#include "base/json.h"
#include "panel/panel_http.h"
#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

class PPanelTest : public testing::Test {
 protected:
  HttpServer server;
  const PanelClientOptions options{.base_url = server.url()};
  const std::unique_ptr<PanelClient> client = make_panel_client(PanelType::PPanel, options);
};

TEST_F(PPanelTest, TheCodeInTheBodyDecides) {
  const std::pair<const char*, const char*> kCases[] = {
      {R"({"code":0,"data":{"token":"t"}})", "ok"},
      {R"({"code":200,"data":{"token":""}})", "Invalid response: Missing token in login response"},
      {R"({"code":40002,"msg":"a","message":"b"})", "Authentication failed: a"},
      {R"({"code":40005,"message":"b"})", "Authentication failed: b"},
      {R"({"code":40006})", "API error: "},
      {R"({"code":"200","data":{"token":"t"}})",
       "Invalid response: Missing code in login response"},
  };
  for (const auto& [body, expected] : kCases) {
    server.on("/v1/auth/login", HttpReply::json(body));
    EXPECT_EQ(outcome(client->login({"e", "p"})), expected);
  }
}

TEST_F(PPanelTest, TheUserIsKnownEvenWhenTheSubscriptionIsNot) {
  server.on("/v1/public/user/info", HttpReply::json(R"({"code":200,"data":{"avatar":"",
      "enable_login_notify":"TRUE","enable_balance_notify":1.0,"auth_methods":[
        {"auth_type":"mobile","auth_identifier":"1"},{"auth_type":"email","auth_identifier":"e"}]}})"));

  const OrderedJson user = user_info_to_json(client->get_user_info({"t", server.url()}).value());

  EXPECT_EQ(user["email"], "e");
  EXPECT_EQ(user["avatar_url"], nullptr);
  EXPECT_EQ(user["enable_login_notify"], true);
  EXPECT_EQ(user["enable_balance_notify"], false);
  EXPECT_FALSE(user.contains("gift_amount"));
}

TEST_F(PPanelTest, TheSiteConfigurationIsKeptForTenMinutes) {
  const auto http = PanelHttpClient::for_login(options, "");
  const Instant start = Clock::now();
  server.on("/common/site/config",
            HttpReply::json(R"({"code":0,"data":{"subscribe":{"subscribe_domain":" d "}}})"));
  ASSERT_TRUE(is_ok(ppanel_site_config(http, start)));

  server.on("/common/site/config", HttpReply::json(R"({"code":500})"));
  EXPECT_EQ(ppanel_site_config(http, start + 599900ms).value().subscribe_domain, "d");
  EXPECT_EQ(outcome(ppanel_site_config(http, start + 600s)), "API error: ");
}

TEST(PPanelSubscription, TheEntryThatStillWorksAndRunsLongestIsChosen) {
  constexpr int64_t kNow = 2'000'000'000;
  const std::pair<const char*, const char*> kCases[] = {
      {R"([{"token":"a"}, {"token":"b","expire_time":2000000001,"traffic":10,"upload":10}])", "a"},
      {R"([{"token":"a","expire_time":2000000000}, {"token":"b"}])", "b"},
      {R"([{"token":"a","expire_time":2000000001000}, {"token":"b","expire_time":2000000002}])",
       "b"},
      {R"([{"token":"a"}, {"token":"b"}])", "a"},
      {"[]", ""},
  };
  for (const auto& [list, token] : kCases) {
    const Json data{{"list", Json::parse(list)}};
    EXPECT_EQ(subscription_from_ppanel(data, {}, "", kNow).token, token) << list;
  }
}

TEST(PPanelSubscription, TheSiteSaysHowTheAddressIsBuilt) {
  const std::pair<PPanelSiteConfig, const char*> kCases[] = {
      {{"http://h/", "api", true}, "https://T.h/"},
      {{"https://h/", "api/sub"}, "https://h/api/sub?token=T"},
      {{"http://h", "/s"}, "http://h/s?token=T"},
      {{"h", "/s"}, "https://h/s?token=T"},
      {{"h", ""}, "P/v1/subscribe/config?token=T"},
      {{"", "/s", true}, "P/v1/subscribe/config?token=T"},
  };
  const Json data = Json::parse(R"({"list":[{"token":"T"}]})");
  for (const auto& [site, url] : kCases) {
    EXPECT_EQ(subscription_from_ppanel(data, site, "P", 0).subscribe_url, url);
  }
}

}  // namespace
}  // namespace nimbo
