#include "core/account/panel_caller.h"

#include "core/account/internal_url.h"
#include "core/nimbo_core.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/settings.h"
#include "panel/error_keys.h"
#include "panel/panel_settings.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

const HttpReply kGood = HttpReply::json(R"({"data":{"token":"t"}})");
const HttpReply kDown{502};
const HttpReply kChallenge = HttpReply::ok("<html>");
const HttpReply kLoop = HttpReply::redirect("login", 307);
const HttpReply kRefusal = HttpReply::json(R"({"message":"wrong password"})", 400);

constexpr const char* kLogin = "/api/v1/passport/auth/login";

class PanelCallerTest : public testing::Test {
 protected:
  std::string log_in(const std::string& url, std::stop_token stop = {}) {
    const auto attempt = [](const PanelClient& client) -> Result<void> {
      TRY(map_error(client.login({}), login_error_to_core_error));
      return {};
    };
    return outcome(caller.run_with_resilience(url, "xboard", attempt, stop));
  }

  /// With one node, so that the third failure in a row degrades it.
  void start_pre_proxy(const HttpServer& server, bool forced) {
    pre_proxy.apply_preproxy_settings(
        {.enabled = true,
         .forced = forced,
         .nodes = {R"({"name":"n","type":"ss","server":"s","port":1})"}});
    pre_proxy.mark_integrated(server.port());
    pre_proxy.report_success();
  }

  /// Lists one endpoint for each reply, all on `panel`, and makes the first one current.
  void list_endpoints(const std::vector<HttpReply>& replies) {
    std::vector<std::string> urls;
    for (const HttpReply& reply : replies) {
      panel.on(fmt::format("POST /{}{}", urls.size(), kLogin), reply);
      urls.push_back(panel.url(fmt::format("/{}", urls.size())));
    }
    endpoints.update_api_endpoints(urls);
    endpoints.remember_api_endpoint(urls[0]);
  }

  /// The numbers of the endpoints that were asked, in order.
  std::string endpoints_asked() const {
    std::string asked;
    for (const ServedRequest& request : panel.requests()) {
      if (request.method == "POST") asked += request.path[1];
    }
    return asked;
  }

  TempDir dir;
  NimboCore core{dir.path()};
  PreProxy& pre_proxy = core.pre_proxy();
  ApiEndpoints& endpoints = core.settings().api_endpoints();
  PanelSettings panel_settings;
  const PanelCaller caller{core.settings(), panel_settings, pre_proxy};
  HttpServer panel;
};

TEST_F(PanelCallerTest, TakesTheOtherRoadOnlyWhenItCanHelp) {
  const struct {
    bool forced;
    const HttpReply& direct;
    const HttpReply& proxied;
    const char* roads;
    const char* outcome;
    bool blames_proxy = false;
  } kCases[] = {
      {false, kGood, kGood, "D", "ok"},
      {false, kRefusal, kGood, "D", "panel_auth_bad_credentials"},
      {false, kChallenge, kGood, "D", "net_cdn_blocked"},
      {false, kDown, kGood, "DP", "ok"},
      {false, kDown, kDown, "DP", "net_error", true},
      {false, kDown, kLoop, "DP", "net_redirect_loop"},
      {true, kGood, kGood, "P", "ok"},
      {true, kGood, kRefusal, "P", "panel_auth_bad_credentials"},
      {true, kGood, kChallenge, "PD", "ok"},
      {true, kGood, kLoop, "PD", "ok"},
      {true, kChallenge, kDown, "PD", "net_cdn_blocked", true},
  };
  // This address leads to the loopback interface without being a private one.
  const std::string url = fmt::format("http://0.0.0.0:{}", panel.port());
  for (const auto& row : kCases) {
    SCOPED_TRACE(fmt::format("case {}", &row - kCases));
    Guarded<std::string> roads;
    const HttpServer proxy([&](const ServedRequest&) {
      *roads.lock() += 'P';
      return row.proxied;
    });
    panel.on(kLogin, [&](const ServedRequest&) {
      *roads.lock() += 'D';
      return row.direct;
    });
    start_pre_proxy(proxy, row.forced);
    pre_proxy.report_failure();
    pre_proxy.report_failure();

    EXPECT_EQ(log_in(url), row.outcome);
    EXPECT_EQ(roads.get(), row.roads);
    EXPECT_EQ(pre_proxy.is_degraded(), row.blames_proxy);
  }
}

TEST_F(PanelCallerTest, APrivatePanelIsAskedDirectlyEvenInForcedMode) {
  const HttpServer proxy;
  start_pre_proxy(proxy, /*forced=*/true);
  panel.on(kLogin, kGood);

  EXPECT_EQ(log_in(panel.url()), "ok");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(PanelCallerTest, TheEndpointThatServesBecomesCurrent) {
  list_endpoints({kDown, kChallenge, kGood, kGood});

  EXPECT_EQ(log_in("http://typed.example"), "ok");
  EXPECT_EQ(log_in("http://typed.example"), "ok");
  EXPECT_EQ(endpoints_asked(), "0122");
}

TEST_F(PanelCallerTest, ARefusalIsNotRepeatedAtAnotherEndpoint) {
  list_endpoints({kRefusal, kGood});

  EXPECT_EQ(log_in(""), "panel_auth_bad_credentials");
  EXPECT_EQ(endpoints_asked(), "0");
}

TEST_F(PanelCallerTest, GivesUpAfterFiveEndpointsAndReturnsToTheFirst) {
  list_endpoints({kDown, kDown, kDown, kDown, kChallenge, kGood, kGood});

  EXPECT_EQ(log_in(""), "net_cdn_blocked");
  EXPECT_EQ(endpoints_asked(), "01234");
  EXPECT_EQ(endpoints.effective_panel_url(""), panel.url("/0"));
}

TEST_F(PanelCallerTest, AStopEndsTheCallWithoutMovingOn) {
  list_endpoints({kGood, kGood});
  std::stop_source stop;
  panel.on(fmt::format("POST /0{}", kLogin), [&](const ServedRequest&) {
    stop.request_stop();
    return HttpReply::hang();
  });

  EXPECT_EQ(log_in("", stop.get_token()), "net_error");
  EXPECT_EQ(endpoints.effective_panel_url(""), panel.url("/0"));
}

TEST(InternalPanelUrl, IsOneOfAPrivateNetwork) {
  for (const char* url : {"http://10.1.2.3/x", " 172.31.0.1:8080", "https://u:p@192.168.1.1?a",
                          "169.254.0.1", "http://NAS.Lan./", "localhost:1", "http://[fe80::1]:80",
                          "fe80::1", "[fd00::1]", "[::1]", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(is_internal_panel_url(url, false)) << url;
  }
  for (const char* url :
       {"", "172.32.0.1", "100.64.0.1", "[::]", "[fec0::1]", "[::ffff:192.0.2.1]", "plan",
        "http://10.0.0.1@panel.example", "http://panel.example/a.lan", "10.0.0.1.example"}) {
    EXPECT_FALSE(is_internal_panel_url(url, false)) << url;
  }
}

}  // namespace
}  // namespace nimbo
