#include "panel/panel_http.h"

#include "base/json.h"
#include "net/answer_limits.h"
#include "panel/error_keys.h"
#include "panel/ui_locale.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/outsized.h"

namespace nimbo {
namespace {

using testing::StartsWith;

std::string key_of(const PanelResult<Json>& result) {
  return result ? "ok" : panel_error_to_core_error("refused", result.error()).to_string();
}

class PanelHttpTest : public testing::Test {
 protected:
  PanelHttpClient client() const { return PanelHttpClient::for_login(options, "/api"); }

  PanelHttpClient client_of(std::string token) const {
    return PanelHttpClient::for_session(options, {std::move(token), server.url()}, "/api");
  }

  ServedRequest last_request() const { return server.requests().back(); }

  HttpServer server{[](const ServedRequest&) { return HttpReply::json("{}"); }};
  PanelClientOptions options{.base_url = server.url("//")};
};

TEST_F(PanelHttpTest, GivesEveryAnswerItsKey) {
  const struct {
    HttpReply reply;
    const char* of_get;
    const char* of_post = of_get;
  } kCases[] = {
      {HttpReply::json(R"({"message":"down"})", 503), "net_error: down"},
      {{404, "<html>"}, "net_error"},
      {{401, "<html>"}, "panel_auth_invalid"},
      {HttpReply::json(R"({"message":"gone"})", 403), "panel_auth_invalid"},
      {{403, "<html>Just a moment</html>"}, "net_error"},
      {{403, "1020"}, "net_error"},
      {HttpReply::json(R"({"message":7,"msg":"no"})", 500), "refused: no"},
      {{500, "oops"}, "refused"},
      {HttpReply::json(R"({"message":"a","msg":"b"})", 422), "refused: a"},
      {HttpReply::ok("\n <!DOCTYPE html>"), "net_cdn_blocked"},
      {HttpReply::ok("<!doctype html>"), "panel_bad_response"},
      {HttpReply::ok(""), "panel_bad_response"},
      {HttpReply::ok(R"({"data":{"u)"), "panel_bad_response"},
      {HttpReply::ok("[\"\xFF\"]"), "ok"},
      {HttpReply::cut_off("{}"), "panel_bad_response"},
      {HttpReply::raw("HTTP/1.1 401 No\r\nContent-Length: 9\r\n\r\n{"), "panel_auth_invalid"},
      {HttpReply::raw(""), "net_send_failed"},
      {HttpReply::redirect("/api/x#top"), "net_redirect_loop", "refused"},
      {HttpReply::redirect("x", 307), "net_redirect_loop"},
      {HttpReply::redirect("/auth/Login/"), "panel_auth_invalid"},
      {HttpReply::redirect("http://other.example/login", 301), "net_http_status[301]", "refused"},
      {HttpReply::redirect("/moved"), "ok", "refused"},
  };
  for (const auto& [reply, of_get, of_post] : kCases) {
    server.on("/api/x", reply);
    EXPECT_EQ(key_of(client().get("/x")), of_get) << reply.status << reply.body;
    EXPECT_EQ(key_of(client().post_json("/x", {})), of_post) << reply.status << reply.body;
  }
}

TEST_F(PanelHttpTest, RefusesAnAnswerOverItsLimits) {
  const auto& [max_bytes, max_values, max_members, _] = kPanelAnswerLimits;
  const std::pair<std::string, bool> kCases[] = {
      {json_flood(max_values - 1), true},    {json_flood(max_values), false},
      {json_wide_object(max_members), true}, {json_wide_object(max_members + 1), false},
      {json_padded(max_bytes), true},        {json_padded(max_bytes + 1), false},
      {json_flood(5 * kMiB), false},
  };
  for (const auto& [body, accepted] : kCases) {
    server.on("/api/x", HttpReply::json(body));
    const PanelResult<Json> answer = client().get("/x");
    EXPECT_EQ(key_of(answer), accepted ? "ok" : "panel_bad_response") << body.size();
    if (accepted) continue;
    EXPECT_THAT(answer.error().message,
                testing::AnyOf(testing::HasSubstr("too large"), testing::HasSubstr("too many")))
        << body.size();
  }
}

TEST_F(PanelHttpTest, GivesSilenceItsKey) {
  options.limits.request = 50ms;
  server.on("/api/head", HttpReply::hang());
  server.on("/api/body", HttpReply::hang("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{"));
  EXPECT_EQ(key_of(client().get("/head")), "net_timeout");
  EXPECT_EQ(key_of(client().get("/body")), "net_timeout");

  options = {.base_url = refusing_url()};
  EXPECT_EQ(key_of(client().get("/x")), "net_unreachable");
}

TEST_F(PanelHttpTest, FollowsFourRedirectsWithTheToken) {
  for (int hop = 0; hop < 5; ++hop) {
    server.on(fmt::format("/api/{}", hop), HttpReply::redirect(std::to_string(hop + 1)));
  }
  PanelHttpClient http = client();
  http.set_token("t");

  EXPECT_EQ(outcome(http.get("/0")), "Network error: Redirect(302)");
  EXPECT_EQ(outcome(http.get("/1")), "ok");
  EXPECT_EQ(last_request().header("Authorization"), "t");
}

TEST(PanelRedirect, NeverTakesCredentialsToAnotherSiteOrOffTls) {
  const std::pair<const char*, bool> kCases[] = {
      {"https://panel.example/y", true},      {"//CDN.panel.example/x", true},
      {"http://panel.example/y", false},      {"https://evilpanel.example/y", false},
      {"https://example/y", false},           {"https://panel.example@evil.example/", false},
      {"https://panel.example.evil/", false}, {" ", false},
  };
  for (const auto& [location, followed] : kCases) {
    const HttpResponse response{302, "https://panel.example/x", {{"location", location}}};
    EXPECT_EQ(followable_redirect(response).has_value(), followed) << location;
  }
}

TEST_F(PanelHttpTest, SendsTheAgentAndTheLanguageOfTheMoment) {
  options.user_agent = "  ";
  ASSERT_TRUE(is_ok(client().get("/x")));
  EXPECT_EQ(last_request().target, "/api/x");
  EXPECT_EQ(last_request().header("User-Agent"), "App/0.0.0");
  EXPECT_EQ(last_request().header("Accept-Language"), std::nullopt);

  options.user_agent = " Shop/1 ";
  const PanelHttpClient http = client();
  set_ui_locale("ja");
  EXPECT_TRUE(is_ok(http.post_form("/x", {})));
  set_ui_locale("");
  EXPECT_EQ(last_request().header("User-Agent"), "Shop/1");
  EXPECT_EQ(last_request().header("Accept-Language"), "ja-JP");
  EXPECT_EQ(last_request().header("content-language"), "ja-JP");
}

TEST_F(PanelHttpTest, CookiesStayWithTheirSession) {
  server.on("/api/set", {200, "{}", {{"Set-Cookie", "sid=1; Path=/"}}});
  const auto cookie_sent_by = [&](const PanelHttpClient& http) {
    EXPECT_TRUE(is_ok(http.get("/x")));
    return last_request().header("Cookie");
  };
  PanelHttpClient http = client_of("a");
  http.set_token("a");
  ASSERT_TRUE(is_ok(http.post_form("/set", {})));

  EXPECT_EQ(cookie_sent_by(client_of("a")), "sid=1");
  EXPECT_EQ(cookie_sent_by(client_of("b")), std::nullopt);
  EXPECT_EQ(cookie_sent_by(client()), std::nullopt);

  ASSERT_TRUE(is_ok(http.get_with_cookie("/x", "uid=2")));
  EXPECT_EQ(last_request().header("Cookie"), "uid=2");
  EXPECT_EQ(last_request().header("Authorization"), std::nullopt);

  for (int other = 0; other < 8; ++other) client_of(std::to_string(other));
  EXPECT_EQ(cookie_sent_by(client_of("a")), std::nullopt);
}

TEST_F(PanelHttpTest, EncryptsPathsOnlyForAUsableMiddleware) {
  const auto request_with = [&](const MiddlewareConfig& middleware) {
    PanelHttpClient http = client();
    http.set_middleware(middleware);
    EXPECT_TRUE(is_ok(http.get("/x")));
    return last_request();
  };
  const std::string key(16, 'k');

  const ServedRequest first = request_with({key, "/mw"});
  const ServedRequest second = request_with({key, "/mw"});
  EXPECT_THAT(first.path, StartsWith("/mw/"));
  EXPECT_NE(first.path, second.path);
  EXPECT_NE(first.header("X-IV"), second.header("X-IV"));

  for (const MiddlewareConfig& unusable : {MiddlewareConfig{key, ""}, {key + "k", "/mw"}}) {
    const ServedRequest plain = request_with(unusable);
    EXPECT_EQ(plain.path, "/api/x");
    EXPECT_EQ(plain.header("X-IV"), std::nullopt);
  }
}

TEST_F(PanelHttpTest, LogsNoPieceOfASecret) {
  const std::string bodies[] = {
      R"({"data":{"subscribe_url":"hush","auth_data":"hush","token":"hush"}})",
      R"({"passwd":"hush","ssrSubToken":"hush","subToken":"hush","sub_token":"hush"})",
      R"({"subInfo":{"clash":"hush"},"auth_methods":[{"auth_identifier":"hush"}]})",
      R"({"msg":"see https:\/\/hush.example\/s\/hush or ss://hush, hush@example.com"})",
      R"({"pad":")" + std::string(175, '.') + R"(","token":"hush)" + std::string(400, 'h'),
  };
  const LogCapture log;
  PanelHttpClient http = client();
  http.set_token("hush-token");
  http.set_middleware({"hush456789abcdef", "/mw"});
  ASSERT_TRUE(is_ok(http.get("/x")));
  for (const std::string& body : bodies) {
    for (const int status : {200, 400, 401, 500, 503}) {
      server.on("/api/x", {status, body});
      EXPECT_THAT(outcome(client().get("/x")), testing::Not(testing::HasSubstr("hush")));
    }
  }
  EXPECT_TRUE(log.contains(R"("subscribe_url":"<redacted>")"));
  EXPECT_THAT(log.text(), testing::Not(testing::HasSubstr("hush")));
}

}  // namespace
}  // namespace nimbo
