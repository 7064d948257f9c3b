#include "subscription/fetcher.h"

#include "base/run_program.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr char kOneNode[] = "trojan://p@a:1#A";

HttpReply gzipped(std::string_view body) {
  return {.body = run_program({"gzip"}, {.input = body, .timeout = 120s}).value().out,
          .headers = {{"Content-Encoding", "gzip"}}};
}

TEST(SubscriptionFetcher, SendsItsHeadersAndReadsACompressedProfile) {
  HttpReply reply = gzipped(kOneNode);
  reply.headers.insert(reply.headers.end(),
                       {{"Subscription-Userinfo", "upload=1; Download = 2;total=1.5e10; expire="},
                        {"Profile-Title", "base64:6aaZ5riv"},
                        {"Profile-Update-Interval", "24"},
                        {"Support-Url", "https://s.example"},
                        {"Profile-Web-Page-Url", "https://w.example"}});
  HttpServer server;
  server.on("/moved", HttpReply::redirect("/sub"));
  server.on("/sub", reply);

  const auto result = SubscriptionFetcher::fetch(
      {.url = server.url("/moved"), .user_agent = "App/1", .headers = {{"X-IV", "iv"}}});
  ASSERT_TRUE(is_ok(result));
  EXPECT_EQ(result->nodes.at(0).name, "A");
  EXPECT_EQ(result->header_info,
            (SubscriptionHeaderInfo{1, 2, 15'000'000'000, 0, "香港", 24, "https://s.example",
                                    "https://w.example"}));
  EXPECT_EQ(server.requests().back().header("User-Agent"), "App/1");
  EXPECT_EQ(server.requests().back().header("X-IV"), "iv");
}

TEST(SubscriptionFetcher, NamesEachFailure) {
  const std::pair<HttpReply, const char*> kCases[] = {
      {{.status = 403, .body = kOneNode}, "Network error: HTTP 403"},
      {HttpReply::cut_off(kOneNode), "Network error: "},
      {HttpReply::ok(fmt::format("\n <html>\n{}", kOneNode)), "Invalid format: CDN 伪 200"},
      {HttpReply::ok(""), "Invalid format: 订阅内容为空"},
      {gzipped(std::string(16 * kMiB + 1, ' ')), "Decode error: "},
  };
  for (const auto& [reply, error] : kCases) {
    HttpServer server;
    server.on("/", reply);
    EXPECT_THAT(outcome(SubscriptionFetcher::fetch({.url = server.url("/")})), StartsWith(error));
  }
}

TEST(SubscriptionFetcher, LeavesADocumentWithoutNodesToTheCaller) {
  HttpServer server;
  server.on("/", HttpReply::ok("proxies: []"));
  const auto result = SubscriptionFetcher::fetch({.url = server.url("/")}).value();
  EXPECT_EQ(result.header_info, std::nullopt);
  EXPECT_EQ(outcome(validate_result(result)), "订阅内容未解析出任何节点");
}

TEST(SubscriptionFetcher, GoesDirectOnlyWhenTheProxyFails) {
  HttpServer origin, good_proxy, bad_proxy;
  origin.on("/secret", HttpReply::ok("trojan://p@a:1#direct"));
  good_proxy.on("/secret", HttpReply::ok("trojan://p@a:1#proxied"));
  bad_proxy.on("/secret", HttpReply{.status = 502});
  const std::pair<std::string, const char*> kCases[] = {{good_proxy.url(), "proxied"},
                                                        {bad_proxy.url(), "direct"},
                                                        {refusing_url(), "direct"},
                                                        {"no such://proxy", "direct"}};
  const LogCapture log;
  for (const auto& [proxy, name] : kCases) {
    const auto result = SubscriptionFetcher::fetch({.url = origin.url("/secret"), .proxy = proxy});
    ASSERT_TRUE(is_ok(result)) << proxy;
    EXPECT_EQ(result->nodes.at(0).name, name) << proxy;
  }
  EXPECT_THAT(log.text(), Not(HasSubstr("secret")));
}

TEST(SubscriptionFetcher, EndsAtItsTimeLimitOrOnRequest) {
  HttpServer server;
  server.on("/", HttpReply::hang());
  const auto late = SubscriptionFetcher::fetch({.url = server.url("/"), .timeout = 100ms});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, SubscriptionError::Kind::Timeout);

  std::stop_source stop;
  server.on("/stop", [&](const ServedRequest&) {
    stop.request_stop();
    return HttpReply::hang();
  });
  EXPECT_FALSE(
      SubscriptionFetcher::fetch({.url = server.url("/stop"), .timeout = 1h}, stop.get_token()));
}

}  // namespace
}  // namespace nimbo
