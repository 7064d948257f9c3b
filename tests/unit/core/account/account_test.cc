#include "core/account/account.h"

#include "core/account/subscription_params.h"
#include "core/nimbo_core.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;

class AccountTest : public testing::Test {
 protected:
  void answer(const std::string& path, std::string_view data) {
    panel.on("/api/v1" + path, HttpReply::json(fmt::format(R"({{"data":{}}})", data)));
  }

  Account account_with(Millis burst_window) {
    return Account(core.account().panel_caller(), burst_window);
  }

  TempDir dir;
  NimboCore core{dir.path()};
  HttpServer panel;
  const std::string session = write_session({"t", panel.url()}).value();
};

TEST_F(AccountTest, ALoginTrimsTheAddressAndTheEmailButNotThePassword) {
  answer("/passport/auth/login", R"({"token":"t"})");

  EXPECT_EQ(core.account().panel_login(panel.url("/"), "X-Board", {" e ", " p "}), session);
  EXPECT_EQ(outcome(core.account().panel_login(panel.url(), "zboard", {})),
            "config_panel_type_unknown[zboard]");

  ASSERT_EQ(panel.requests().size(), 1);
  EXPECT_EQ(panel.requests()[0].body, R"({"email":"e","password":" p "})");
}

TEST_F(AccountTest, ABurstOfPollsSharesASuccessButNoFailure) {
  Account account = account_with(1h);
  EXPECT_EQ(outcome(account.panel_get_user_info(session)), "net_error");
  answer("/user/info", R"({"email":"first"})");
  EXPECT_EQ(account.panel_get_user_info(session).value().email, "first");

  answer("/user/info", R"({"email":"second"})");
  EXPECT_EQ(account.panel_get_user_info(session).value().email, "first");
  account.forget();
  EXPECT_EQ(account.panel_get_user_info(session).value().email, "second");
}

TEST_F(AccountTest, ThePlansNameIsKeptUntilTheAccountChanges) {
  Account account = account_with(0ms);
  const auto plan_after = [&](std::string_view user) {
    answer("/user/info", user);
    EXPECT_TRUE(is_ok(account.panel_get_user_info(session)));
    return account.cached_user_info().plan_name;
  };
  answer("/user/getSubscribe", R"({"plan":{"name":"Pro"}})");
  ASSERT_TRUE(is_ok(account.panel_get_subscription(session)));
  answer("/user/getSubscribe", "{}");

  EXPECT_EQ(plan_after(R"({"email":"a","uuid":"1"})"), "Pro");
  EXPECT_EQ(plan_after(R"({"email":"a"})"), "Pro");
  EXPECT_EQ(plan_after(R"({"email":"a","uuid":"2"})"), "");
  EXPECT_EQ(account.cached_user_info().token, "t");
}

TEST_F(AccountTest, AKnownLinkIsOnlyForItsOwner) {
  core.account().remember_panel_link("t", "link");

  EXPECT_EQ(core.account().known_panel_link("t"), "link");
  EXPECT_EQ(core.account().known_panel_link("other"), "");
}

TEST_F(AccountTest, ALogoutForgetsTheAccountAndItsGroups) {
  core.account().set_panel_url_hint("https://panel.example");
  core.account().remember_panel_link("t", "link");
  dir.write("group_data_cache.json", "{}");
  dir.write("group_selections.json", "{}");

  EXPECT_EQ(core.logout_account(), 2);

  EXPECT_EQ(core.account().cached_user_info().panel_url, "");
  EXPECT_EQ(core.account().known_panel_link("t"), "");
  EXPECT_EQ(core.logout_account(), 0);
}

TEST(SubscriptionParams, JoinTheQueryOfEveryAddress) {
  const std::string params[] = {"a=1", " ", "b=2"};

  EXPECT_THAT(append_subscription_params({"u", "u?t=0", ""}, params),
              ElementsAre("u?a=1&b=2", "u?t=0&a=1&b=2", ""));
}

}  // namespace
}  // namespace nimbo
