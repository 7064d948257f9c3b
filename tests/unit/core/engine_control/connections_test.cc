#include "core/engine_control/connections.h"

#include "net/answer_limits.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/outsized.h"

namespace nimbo {
namespace {

Result<ConnectionsSnapshot> fetch(std::string body, int status = 200) {
  HttpServer controller;
  controller.on("/connections", HttpReply::json(std::move(body), status));
  return fetch_connections(controller.port());
}

TEST(Connections, ReadsWhatIsThere) {
  const ConnectionsSnapshot snapshot = fetch(R"({"downloadTotal":10,"uploadTotal":-5,"connections":[
      {"id":"1","chains":["A",2,"PROXY"],"metadata":{"destinationIP":"2001:db8::1",
       "destinationPort":443,"sourceIP":"192.0.2.1","sourcePort":"8","processPath":"C:\\a\\b.exe"}},
      {"metadata":{}}, {"id":"2"}]})")
                                           .value();

  EXPECT_EQ(snapshot.download_total, 10);
  EXPECT_EQ(snapshot.upload_total, 0);
  ASSERT_EQ(snapshot.connections.size(), 2);
  const ConnectionRecord& first = snapshot.connections[0];
  EXPECT_EQ(first.destination, "[2001:db8::1]:443");
  EXPECT_EQ(first.source, "192.0.2.1:8");
  EXPECT_EQ(first.process, "b.exe");
  EXPECT_THAT(first.chains, testing::ElementsAre("A", "PROXY"));
  EXPECT_EQ(snapshot.connections[1].destination, "");
}

TEST(Connections, TellsAnIdleEngineFromAStrangerAndFromNone) {
  EXPECT_EQ(outcome(fetch(R"({"connections":null})")), "ok");
  for (const char* body : {"{}", "[]", "<html>", R"({"connections":1})"}) {
    EXPECT_EQ(outcome(fetch(body)), "engine_api_request_failed") << body;
  }
  EXPECT_EQ(outcome(fetch("", 401)), "net_http_status[401]");
  EXPECT_EQ(outcome(fetch_connections(refusing_port())), "engine_not_running");
}

TEST(Connections, RefusesAnAnswerOverItsLimits) {
  const auto& [max_bytes, max_values, max_members, _] = kEngineAnswerLimits;
  const auto listing = [](const std::string& connections) {
    return R"({"connections":)" + connections + "}";
  };
  const std::pair<std::string, std::string_view> kCases[] = {
      {listing(json_flood(max_values - 3)), "ok"},
      {listing(json_flood(max_values)), "engine_api_request_failed"},
      {listing("[" + json_wide_object(max_members + 1) + "]"), "engine_api_request_failed"},
      {listing(json_padded(max_bytes + 1)), "engine_api_request_failed"},
  };
  for (const auto& [body, expected] : kCases) {
    EXPECT_EQ(outcome(fetch(body)), expected) << body.size();
  }
}

}  // namespace
}  // namespace nimbo
