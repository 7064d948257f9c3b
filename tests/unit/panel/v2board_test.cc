#include "panel/v2board.h"

#include "base/json.h"
#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

class V2BoardTest : public testing::Test {
 protected:
  void answer(const std::string& path, std::string_view data) {
    server.on("/api/v1" + path, HttpReply::json(fmt::format(R"({{"data":{}}})", data)));
  }

  std::unique_ptr<PanelClient> client(PanelType type = PanelType::XBoard) const {
    return make_panel_client(type, options);
  }

  HttpServer server;
  PanelClientOptions options{.base_url = server.url()};
  const Session session{"t", server.url()};
};

TEST_F(V2BoardTest, ALoginNeedsATokenThatIsNotEmpty) {
  const std::pair<const char*, const char*> kCases[] = {
      {R"({"auth_data":"a","token":"b"})", "a"},
      {R"({"auth_data":1,"token":"b"})", "b"},
      {R"({"auth_data":"","token":"b"})", "b"},
      {R"({"auth_data":"","token":""})", "Invalid response: Missing token in login response"},
  };
  for (const auto& [data, expected] : kCases) {
    answer("/passport/auth/login", data);
    const auto login = client()->login({"e", " p ", ""});
    EXPECT_EQ(login ? login->token : outcome(login), expected);
  }
  EXPECT_EQ(server.requests()[0].body, R"({"email":"e","password":" p ","recaptcha_data":""})");
}

TEST_F(V2BoardTest, TheSubscriptionFillsInWhatTheUserRecordLacks) {
  answer("/user/info", R"({"transfer_enable":5})");
  EXPECT_EQ(client()->get_user_info(session).value().traffic, (PanelTraffic{0, 0, 5}));

  answer("/user/getSubscribe",
         R"({"u":10,"d":20,"transfer_enable":1000,"reset_day":9,"plan":{"name":"Pro"}})");
  const PanelUserInfo info = client()->get_user_info(session).value();
  EXPECT_EQ(info.traffic, (PanelTraffic{10, 20, 1000}));
  EXPECT_EQ(info.plan_name, "Pro");
  EXPECT_EQ(info.reset_day, 9);

  answer("/user/info", R"({"u":1,"transfer_enable":5})");
  EXPECT_EQ(client()->get_user_info(session).value().traffic, (PanelTraffic{1, 0, 5}));
}

TEST_F(V2BoardTest, OnlyOstrelAsksTheClientsOwnAddressForTheUser) {
  answer("/user/info", R"({"online_count":3,"alive_ip":5})");
  const Session moved{"t", refusing_url()};

  EXPECT_EQ(outcome(client()->get_user_info(moved)), "Network error: ConnRefused");
  EXPECT_EQ(client()->get_user_info(session).value().online_count, 3);
  EXPECT_EQ(client(PanelType::Ostrel)->get_user_info(moved).value().online_count, 5);
}

TEST_F(V2BoardTest, KeepsTheRatesThatMakeSense) {
  answer("/user/server/fetch", R"([{"name":" A","rate":1.5}, {"name":"B","rate":" 1e3 "},
      {"name":"C"}, {"name":" ","rate":1}, 7, {"name":"D","rate":1000.5}, {"name":"E","rate":-1},
      {"name":"F","rate":"nan"}, {"name":"G","rate":"0x10"}])");
  const std::vector<ServerRate> expected{{" A", 1.5}, {"B", 1000}, {"C"}, {"D"},
                                         {"E"},       {"F"},       {"G"}};
  EXPECT_EQ(client()->fetch_server_rates(session).value(), expected);

  answer("/user/server/fetch", "null");
  EXPECT_EQ(outcome(client()->fetch_server_rates(session)),
            "Invalid response: Expected servers array");
}

TEST_F(V2BoardTest, RatesHaveATimeLimitOfTheirOwn) {
  server.on("/api/v1/user/server/fetch", HttpReply::hang());
  options.limits = {.request = 1h, .server_rates = 50ms};

  EXPECT_EQ(outcome(client()->fetch_server_rates(session)), "Network error: Timeout");
}

TEST(V2BoardRecords, MistypedMembersGiveEmptyValues) {
  const Json data = Json::parse(R"({"id":"7","email":null,"balance":1.5,"u":"9","d":-1,
      "transfer_enable":null,"expired_at":1e9,"remind_expire":true,"uuid":3})");

  EXPECT_EQ(
      dump_json(user_info_to_json(user_info_from_v2board(data))),
      R"({"id":null,"email":"","username":null,"plan_name":"","plan_id":null,"balance":0,)"
      R"("commission_balance":0,"total_traffic":0,"used_traffic":0,"upload":0,"download":0,)"
      R"("remaining_traffic":0,"expire_time":null,"reset_day":null,"online_count":0,)"
      R"("device_limit":null,"uuid":null,"avatar_url":null,"is_able_to_checkin":false,)"
      R"("invite_code":null,"telegram_id":null,"remind_expire":false,"remind_traffic":false})");
}

TEST(V2BoardRecords, ExtremeNumbersDoNotWrapAround) {
  const auto user = [](const Json& data) {
    return user_info_to_json(user_info_from_v2board(data));
  };

  const OrderedJson heavy = user({{"u", UINT64_MAX}, {"d", 2}, {"transfer_enable", 120}});
  EXPECT_EQ(heavy["used_traffic"], UINT64_MAX);
  EXPECT_EQ(heavy["remaining_traffic"], 0);
  EXPECT_EQ(user({{"expired_at", 0}})["expire_time"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(user({{"expired_at", 4102444800}})["expire_time"], "2100-01-01T00:00:00Z");
  EXPECT_EQ(user({{"expired_at", INT64_MAX}})["expire_time"], nullptr);
  EXPECT_EQ(subscription_from_v2board({{"reset_day", 255}}).reset_day, 255);
  EXPECT_EQ(subscription_from_v2board({{"reset_day", 300}}).reset_day, std::nullopt);
}

}  // namespace
}  // namespace nimbo
