#include "core/settings/api_endpoints.h"

#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

class ApiEndpointsTest : public testing::Test {
 protected:
  std::string current() const { return endpoints.effective_panel_url("none"); }

  void remember(const std::string& url, int64_t seconds_ago) {
    dir.write("cache", fmt::format(R"({{"url":"{}","saved_at_secs":{}}})", url,
                                   now_unix_seconds() - seconds_ago));
  }

  TempDir dir;
  HttpServer server;  // Its 404 counts as reachable.
  const std::string live = server.url("/live");
  const std::string dead = refusing_url();
  ApiEndpoints endpoints{dir.path("cache")};
};

TEST_F(ApiEndpointsTest, TheWinnerOfARaceServesTheNextProcessToo) {
  endpoints.update_api_endpoints({live});
  EXPECT_EQ(current(), "none") << "one endpoint is no choice";

  endpoints.update_api_endpoints({dead, live});
  EXPECT_EQ(current(), live);

  ApiEndpoints next_process(dir.path("cache"));
  next_process.update_api_endpoints({dead, live});
  EXPECT_EQ(next_process.effective_panel_url("none"), live);
  EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(ApiEndpointsTest, ARememberedChoiceHoldsForADayWhileItIsListed) {
  const std::tuple<std::string, int64_t, std::string> cases[] = {
      {dead, 86000, dead}, {dead, -500, dead}, {dead, 86400, live}, {"unlisted", 0, live}};
  for (const auto& [remembered, age, chosen] : cases) {
    remember(remembered, age);
    endpoints.update_api_endpoints({});
    endpoints.update_api_endpoints({dead, live});
    EXPECT_EQ(current(), chosen) << remembered << " " << age;
  }
}

TEST_F(ApiEndpointsTest, WithoutAWinnerNothingIsChosenOrWritten) {
  server.on("/live", HttpReply::json("", 503));
  endpoints.update_api_endpoints({dead, live});
  EXPECT_EQ(current(), "none");
  EXPECT_THAT(dir.list(), testing::IsEmpty());
}

TEST_F(ApiEndpointsTest, AMarkedEndpointLosesToASlowerOne) {
  const std::string slow = server.url("/slow");
  server.on("/slow", [&](const ServedRequest&) {
    server.wait_for_requests(2);
    sleep_for(20ms);
    return HttpReply::ok("");
  });
  endpoints.mark_endpoint_failed(live, Clock::now());
  endpoints.update_api_endpoints({live, slow});
  EXPECT_EQ(current(), slow);

  endpoints.update_api_endpoints({live, dead});
  EXPECT_EQ(current(), live) << "but is better than none";
}

TEST_F(ApiEndpointsTest, AWinnerThatLeftTheListDuringTheRaceIsDropped) {
  server.on("/live", [&](const ServedRequest&) {
    endpoints.update_api_endpoints({"replacement"});
    return HttpReply::ok("");
  });
  endpoints.update_api_endpoints({dead, live});
  EXPECT_EQ(current(), "none");
}

TEST_F(ApiEndpointsTest, RotatesInListOrder) {
  remember("a", 0);
  endpoints.update_api_endpoints({"a", "b", "c"});
  EXPECT_EQ(endpoints.next_api_endpoint("c"), "a");
  EXPECT_EQ(endpoints.next_api_endpoint("unlisted"), "a");
  EXPECT_EQ(endpoints.next_api_endpoint("a"), "b");
  endpoints.update_api_endpoints({"a", "b"});
  EXPECT_EQ(current(), "b");

  endpoints.update_api_endpoints({"a", "a"});
  EXPECT_EQ(endpoints.next_api_endpoint("a"), std::nullopt);
}

}  // namespace
}  // namespace nimbo
