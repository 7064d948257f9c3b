#include "resilience/endpoint_probe.h"

#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

TEST(EndpointProbe, ClassifiesAnswers) {
  using enum ProbeVerdict;
  const struct {
    int status;
    std::optional<std::string_view> location;
    ProbeVerdict verdict;
  } cases[] = {
      {404, {}, Reachable},         {503, {}, ServerError},
      {302, {}, Reachable},         {302, "/other", Reachable},
      {302, "", RedirectLoop},      {301, " /api#top ", RedirectLoop},
      {200, "/api", Reachable},     {307, "HTTPS://A.example:443/api", RedirectLoop},
      {302, "http://[", Reachable}, {302, "http://a.example/api", Reachable},
  };
  for (const auto& [status, location, verdict] : cases) {
    EXPECT_EQ(classify_probe_response("https://a.example/api", status, location), verdict)
        << status << " " << location.value_or("-");
  }
}

TEST(EndpointProbe, AbandonsTheOthersOnceOneAnswersAndFollowsNoRedirect) {
  HttpServer server;
  server.on("/silent", HttpReply::hang());
  server.on("/moved", HttpReply::redirect("/silent"));
  const EndpointCandidate candidates[] = {{server.url("/silent")}, {server.url("/moved")}};

  const std::vector<EndpointProbe> probes = probe_endpoints(candidates);

  EXPECT_TRUE(probes[0].abandoned);
  EXPECT_TRUE(probes[1].latency);
  EXPECT_EQ(server.requests().front().method, "HEAD");
}

}  // namespace
}  // namespace nimbo
