#include "core/subscriptions/source_fetcher.h"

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

}  // namespace
}  // namespace nimbo
