#include "core/pre_proxy/remote_config.h"

#include "core/nimbo_core.h"
#include "core/pre_proxy/core_http.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/app_settings.h"
#include "storage/cipher.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

class RemoteConfigTest : public testing::Test {
 protected:
  Result<DecryptedConfigResult> fetch(std::vector<std::string> entries) {
    return fetch_remote_app_config_android(core.pre_proxy(), core.http(), entries);
  }

  TempDir dir;
  NimboCore core{dir.path()};
  HttpServer server;
};

TEST_F(RemoteConfigTest, FlattensHandTypedLists) {
  const std::string entries[] = {"a, b", "b；c，d\u3000e\r\nf;\t", " "};
  EXPECT_THAT(flatten_oss_urls(entries, ""), testing::ElementsAre("a", "b", "c", "d", "e", "f"));
}

TEST_F(RemoteConfigTest, TheFallbackReachesAHostThatWantsAUserAgent) {
  server.on("/doc", [](const ServedRequest& request) {
    return request.header("User-Agent") ? HttpReply::ok(*encrypt_for_storage("{}"))
                                        : HttpReply::json("", 403);
  });
  const auto result = fetch({refusing_url(), server.url("/doc")});
  ASSERT_TRUE(is_ok(result));
  EXPECT_THAT(*result, testing::FieldsAre("{}", "fallback_http"));

  EXPECT_EQ(outcome(fetch({server.url("/missing"), server.url("/doc")})),
            "config_remote_fallback_http[404]");
  EXPECT_EQ(outcome(fetch({refusing_url()})), "net_error");
}

TEST_F(RemoteConfigTest, NoAddressIsACodedErrorAndALogLine) {
  const LogCapture log;
  EXPECT_EQ(outcome(fetch({" , "})), "config_no_oss_url");
  EXPECT_TRUE(log.contains("无可用 OSS URL"));
}

TEST_F(RemoteConfigTest, ThePlainGetTakesThePreProxyAndLogsNoSecret) {
  server.on("/QQQQ", HttpReply{404, "a\xff", {{"X-A", "1"}, {"x-a", "2"}, {"X-B", "é"}}});
  core.pre_proxy().apply_preproxy_settings(
      {.enabled = true, .nodes = {R"({"name":"a","type":"ss","server":"s","port":1})"}});
  core.pre_proxy().mark_integrated(server.port());
  const std::string url = "http://blocked.invalid/QQQQ";
  const LogCapture log;

  const auto answer = core.http().simple_http_get(url, {.headers = {{"X-Auth", "QQQQ"}}});

  ASSERT_TRUE(is_ok(answer));
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "a\uFFFD");
  EXPECT_EQ(answer->headers.at("x-a"), "2");
  EXPECT_FALSE(answer->headers.contains("x-b"));
  EXPECT_EQ(server.requests().at(0).header("X-Auth"), "QQQQ");
  EXPECT_FALSE(log.contains("QQQQ")) << log.text();
  EXPECT_EQ(core.http().simple_http_get_bytes(url)->body, "a\xff");
}

}  // namespace
}  // namespace nimbo
