#include "core/health/reachability.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

TEST(Reachability, TheStatusAloneDecides) {
  const std::pair<HttpReply, bool> cases[] = {
      {{.status = 204}, true},         {HttpReply::redirect("/missing"), true},
      {HttpReply::cut_off("x"), true}, {{.status = 400}, false},
      {HttpReply::raw(""), false},
  };
  for (const auto& [reply, reachable] : cases) {
    HttpServer proxy;
    proxy.on("/probe", reply);
    EXPECT_EQ(probe_via_mixed_proxy("http://example.com/probe", proxy.port(), 1min), reachable)
        << reply.status << reply.raw_bytes.value_or("");
  }
}

TEST(Reachability, ATunnelThatIsRefusedOrLeadsNowhereIsUnreachable) {
  for (const char* answer : {"HTTP/1.1 302 Found\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}) {
    const HttpServer proxy([&](const ServedRequest&) { return HttpReply::raw(answer); });
    EXPECT_EQ(probe_via_mixed_proxy("https://example.com/", proxy.port(), 1min), false) << answer;
  }
}

TEST(Reachability, WithoutAProxyNothingIsAskedDirectly) {
  const HttpServer site([](const ServedRequest&) { return HttpReply::ok(""); });
  for (const uint16_t port : {refusing_port(), uint16_t{0}}) {
    const LogCapture log;
    EXPECT_EQ(probe_via_mixed_proxy(site.url(), port, 1min), false) << port;
    EXPECT_TRUE(log.contains(fmt::format(
        "[probe_health] 探测失败 probe_url={} proxy_url=http://127.0.0.1:{} err=", site.url(),
        port)))
        << log.text();
  }
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace nimbo
