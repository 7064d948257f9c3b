#include "resilience/multi_source.h"

#include "support/assertions.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

constexpr const char* kOneNode = "trojan://secret@a.example:443#A";

TEST(MultiSource, TriesBothChannelsOfAnAddressBeforeTheNextAndLogsNoToken) {
  HttpServer site;
  HttpServer proxy;
  site.on("/own/QQQQ2", HttpReply::ok("proxies: []"));
  proxy.on("/own/QQQQ1", HttpReply::ok(" <html>"));
  proxy.on("/own/QQQQ2", HttpReply{200, kOneNode, {{"subscription-userinfo", "total=7"}}});
  const MultiSourceRequest request{
      .urls = {site.url("/own/QQQQ1"), site.url("/own/QQQQ2"), site.url("/never")},
      .user_agent = "agent",
      .proxy_port = proxy.port(),
  };
  const LogCapture log;

  const auto fetched = fetch_multi_source_with_timeout(request);

  ASSERT_TRUE(is_ok(fetched));
  EXPECT_EQ(fetched->winner_url, request.urls[1]);
  EXPECT_EQ(fetched->channel, "proxy");
  EXPECT_EQ(fetched->result.header_info.value().total, 7);
  EXPECT_EQ(site.requests().size(), 2);
  EXPECT_EQ(proxy.requests().back().header("User-Agent"), "agent");
  EXPECT_FALSE(log.contains("QQQQ")) << log.text();
}

TEST(MultiSource, SaysWhyItFoundNothing) {
  HttpServer site;
  site.on("/silent", HttpReply::hang());
  site.on("/good", HttpReply::ok(kOneNode));

  EXPECT_EQ(outcome(fetch_multi_source_with_timeout({})), "没有订阅地址");
  EXPECT_EQ(outcome(fetch_multi_source_with_timeout({.urls = {refusing_url(), site.url("/gone")}})),
            "所有订阅地址均失败 (共 2 个): 直连拉取失败: Network error: HTTP 404");
  EXPECT_EQ(outcome(fetch_multi_source_with_timeout(
                {.urls = {site.url("/silent"), site.url("/good")}}, 50ms)),
            "多源拉取超过总预算 1s");
}

}  // namespace
}  // namespace nimbo
