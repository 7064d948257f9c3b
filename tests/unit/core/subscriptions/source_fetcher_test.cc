#include "core/subscriptions/source_fetcher.h"

#include "core/pre_proxy/core_http.h"
#include "core/settings/settings.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(SourceFetcher, GivesUpOnASourceThatNeverAnswers) {
  const TempDir dir;
  const Settings settings(dir.path());
  HttpServer server;
  server.on("/slow", HttpReply::hang());

  const SourceFetcher fetcher(settings, {}, 50ms);
  EXPECT_EQ(outcome(fetcher.fetch_single_source({server.url("/slow")})), "拉取超时");
}

TEST(SourceFetcher, TellsAnAnswerThatBrokeOffFromOneThatNeverCame) {
  const TempDir dir;
  const Settings settings(dir.path());
  HttpServer server;
  server.on("/silent", HttpReply::hang());
  server.on("/stalled", HttpReply::hang("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nss://"));
  server.on("/cut", HttpReply::cut_off("ss://"));
  const SourceFetcher fetcher(settings, {}, 200ms);

  const struct {
    std::string path;
    std::optional<std::string> key;
  } kCases[] = {{"/silent", std::nullopt}, {"/stalled", "net_timeout"}, {"/cut", "net_error"}};
  for (const auto& [path, key] : kCases) {
    const SourceFetchResult fetched = fetcher.fetch_single_source({server.url(path)});
    ASSERT_FALSE(fetched) << path;
    const std::optional<CoreError>& broken = fetched.error().broken_answer;
    EXPECT_EQ(broken.transform([](const CoreError& error) { return error.code; }), key) << path;
    EXPECT_EQ(broken && is_broken_answer(*broken), key.has_value()) << path;
  }
}

}  // namespace
}  // namespace nimbo
