#include "net/http.h"

#include <cstdlib>
#include <thread>

#include "base/encoding.h"
#include "base/parallel.h"
#include "base/scope_exit.h"
#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

using Kind = HttpErrorKind;
using testing::ElementsAre;
using testing::Field;

std::optional<Kind> failure(const HttpResult& result) {
  return result ? std::nullopt : std::optional(result.error().kind);
}

HttpReply echo_cookie(const ServedRequest& request) {
  HttpReply reply = HttpReply::ok(request.header("Cookie").value_or("none"));
  if (!request.query.empty()) reply.headers.push_back({"Set-Cookie", request.query});
  return reply;
}

TEST(Http, SendsWhatItWasGivenAndLittleElse) {
  HttpServer server;
  server.on("PATCH /a%20b/../c", HttpReply::json("{}", 418));
  const std::string body(2 * 1024 * 1024, 'x');  // Large enough to tempt an Expect.

  const HttpResult answer = http_fetch({.method = "PATCH",
                                        .url = server.url("/a b/../c?q=港"),
                                        .headers = {{"X-Empty", ""}, {"X-Full", "1"}},
                                        .body = body,
                                        .path_as_is = true});

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 418);
  EXPECT_EQ(answer->header("CONTENT-TYPE"), "application/json");
  const ServedRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.query, "q=%E6%B8%AF");
  EXPECT_TRUE(seen.body == body);
  const auto named = [](const char* name) { return Field(&HttpHeader::name, name); };
  EXPECT_THAT(seen.headers, ElementsAre(named("Host"), named("Accept"), named("X-Empty"),
                                        named("X-Full"), named("Content-Length")));
}

TEST(Http, RefusesABadRequestBeforeSendingIt) {
  const HttpServer server;
  const HttpRequest requests[] = {
      {.url = "file:///etc/passwd"},
      {.url = fmt::format("gopher://127.0.0.1:{}/", server.port())},
      {.url = fmt::format("127.0.0.1:{}/", server.port())},
      {.url = server.url(), .headers = {{"X", "a\r\nInjected: 1"}}},
      {.url = server.url(), .headers = {{"X: y", "1"}}},
      {.url = server.url(), .proxy = "not a proxy"},
      {.url = server.url(), .https_only = true},
  };
  for (const HttpRequest& request : requests) {
    EXPECT_EQ(failure(http_fetch(request)), Kind::InvalidRequest) << request.url;
  }
  EXPECT_EQ(server.connection_count(), 0);
}

TEST(Http, FollowsRedirectsAsFarAsAllowed) {
  HttpServer server;
  server.on("/start",
            {.status = 302, .body = "moved", .headers = {{"Location", "/end"}, {"X-Hop", "1"}}});
  server.on("/end", HttpReply::ok("here"));
  server.on("/loop", HttpReply::redirect("/loop"));
  server.on("/escape", HttpReply::redirect("file:///etc/passwd"));

  const HttpResponse followed = http_fetch({.url = server.url("/start")}).value();
  EXPECT_EQ(followed.body, "here");
  EXPECT_EQ(followed.url, server.url("/end"));
  EXPECT_EQ(followed.header("X-Hop"), std::nullopt);

  EXPECT_EQ(http_fetch({.url = server.url("/start"), .max_redirects = 0}).value().status, 302);
  EXPECT_EQ(failure(http_fetch({.url = server.url("/loop")})), Kind::TooManyRedirects);
  EXPECT_EQ(failure(http_fetch({.url = server.url("/escape")})), Kind::InvalidRequest);
}

TEST(Http, ClassifiesFailuresWithoutNamingTheAddress) {
  HttpServer server;
  server.on("/dropped", HttpReply::raw(""));
  server.on("/cut", HttpReply::cut_off("half"));
  server.on("/silent", HttpReply::hang());
  server.on("/stalled", HttpReply::hang("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf"));
  const std::pair<HttpRequest, Kind> cases[] = {
      {{.url = refusing_url("/secret")}, Kind::Connect},
      {{.url = "http://secret.invalid/"}, Kind::Resolve},
      {{.url = "https://secret.example/", .proxy = server.url()}, Kind::Connect},
      {{.url = server.url("/dropped?secret")}, Kind::Send},
      {{.url = server.url("/cut?secret")}, Kind::Body},
      {{.url = server.url("/silent?secret"), .timeout = 20ms}, Kind::Timeout},
      {{.url = server.url("/stalled?secret"), .timeout = 1h, .stall_timeout = 20ms}, Kind::Timeout},
  };
  for (const auto& [request, kind] : cases) {
    const HttpResult result = http_fetch(request);
    ASSERT_EQ(failure(result), kind) << request.url;
    EXPECT_FALSE(result.error().text.contains("secret"));
  }
}

TEST(Http, CapsTheBodyAfterDecoding) {
  // 10,000 times "a", deflated.
  const std::string packed =
      hex_decode("78daedc1010d000000c2a0acef5fc21c6e40010000000000000000c0bf019fbbcde3").value();
  HttpServer server;
  server.on("/", {.body = packed, .headers = {{"Content-Encoding", "deflate"}}});
  const auto fetch = [&](bool decode, uint64_t cap) {
    return http_fetch({.url = server.url("/"), .accept_compressed = decode, .max_body_bytes = cap});
  };

  EXPECT_EQ(fetch(true, 10'000).value().body, std::string(10'000, 'a'));
  EXPECT_EQ(failure(fetch(true, 9'999)), Kind::TooLarge);
  EXPECT_EQ(fetch(false, 9'999).value().body, packed);

  // A head too large for libcurl to read is no broken body.
  server.on("/padded", {.body = "x", .headers = {{"X-Padding", std::string(200'000, 'a')}}});
  const HttpResult padded = http_fetch({.url = server.url("/padded")});
  EXPECT_EQ(failure(padded), Kind::HeadTooLarge);
  EXPECT_EQ(padded.error().status, 200);
}

TEST(Http, ASinkSeesTheHeadBeforeTheBody) {
  HttpServer server;
  server.on("/", HttpReply::ok("payload"));
  server.on("/missing", HttpReply{.status = 404, .body = "page"});
  std::string seen;
  const HttpSink sink{.on_head =
                          [&](const HttpResponse& head) {
                            seen += fmt::format("[{}]", head.content_length.value());
                            return head.is_success();
                          },
                      .on_data =
                          [&](std::string_view piece) {
                            seen += piece;
                            return true;
                          }};

  EXPECT_EQ(http_stream({.url = server.url("/")}, sink).value().body, "");
  EXPECT_EQ(failure(http_stream({.url = server.url("/missing")}, sink)), Kind::Rejected);
  EXPECT_EQ(seen, "[7]payload[4]");
}

TEST(Http, ASinkJudgesTheHeadWithoutWaitingForTheBody) {
  HttpServer server;
  server.on("/held", HttpReply::hang("HTTP/1.1 200 OK\r\nContent-Length: 134217729\r\n\r\n"));
  server.on("/hinted", HttpReply::hang("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n"));
  server.on("/moved", HttpReply::redirect("/held"));
  std::vector<std::string> heads;
  const HttpSink sink{.on_head = [&](const HttpResponse& head) {
    heads.push_back(fmt::format("{} {}", head.status, head.content_length.value_or(0)));
    return false;
  }};

  for (const char* path : {"/held", "/hinted", "/moved"}) {
    EXPECT_EQ(failure(http_stream({.url = server.url(path), .timeout = 20s}, sink)), Kind::Rejected)
        << path;
  }
  EXPECT_THAT(heads, ElementsAre("200 134217729", "404 9", "200 134217729"));
}

TEST(Http, AStopEndsAWait) {
  HttpServer server;
  server.on("/", HttpReply::hang());
  std::stop_source stop;
  const std::jthread stopper([&] {
    server.wait_for_requests(1);
    stop.request_stop();
  });
  EXPECT_EQ(failure(http_fetch({.url = server.url("/"), .timeout = 1h}, stop.get_token())),
            Kind::Cancelled);
}

TEST(Http, TheEnvironmentHasNoSayInTheProxy) {
  HttpServer server([](const ServedRequest& request) { return HttpReply::ok(request.target); });
  ::setenv("http_proxy", refusing_url().c_str(), 1);
  ::setenv("no_proxy", "site.example", 1);
  const ScopeExit restore([] {
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
  });

  EXPECT_EQ(http_fetch({.url = server.url("/x")}).value().body, "/x");
  EXPECT_EQ(http_fetch({.url = "http://site.example/x", .proxy = server.url()}).value().body,
            "http://site.example/x");
}

TEST(HttpClient, KeepsItsConnectionAndOnlyWhenAskedItsCookies) {
  const HttpServer server(echo_cookie);
  HttpClient client;
  ASSERT_TRUE(client.fetch({.url = server.url("/?a=1")}));
  EXPECT_EQ(client.fetch({.url = server.url("/")}).value().body, "none");
  EXPECT_EQ(server.connection_count(), 1);
}

TEST(HttpClient, ARequestWithItsOwnCookieBypassesTheJar) {
  const HttpServer server(echo_cookie);
  HttpClient client(HttpClient::Cookies::Keep);
  const auto cookies_sent = [&](std::string_view path, HttpHeaders headers = {}) {
    return client.fetch({.url = server.url(path), .headers = headers}).value().body;
  };

  EXPECT_EQ(cookies_sent("/?a=1"), "none");
  EXPECT_EQ(cookies_sent("/?a=2", {{"Cookie", "own=1"}}), "own=1");
  EXPECT_EQ(cookies_sent("/?a=;Max-Age=0"), "a=1");
  EXPECT_EQ(cookies_sent("/"), "none");
}

TEST(HttpClient, ThreadsShareTheJar) {
  const HttpServer server(echo_cookie);
  HttpClient client(HttpClient::Cookies::Keep);
  for_each_parallel(16, 16, {}, [&](size_t index) {
    EXPECT_TRUE(client.fetch({.url = server.url(fmt::format("/?c{}=1", index))}));
  });
  EXPECT_EQ(std::ranges::count(client.fetch({.url = server.url("/")}).value().body, '='), 16);
  EXPECT_EQ(client.fetch({.url = "http://other.example/", .proxy = server.url()}).value().body,
            "none");
}

}  // namespace
}  // namespace nimbo
