#include "engine/controller.h"

#include <thread>

#include "base/json.h"
#include "engine/controller_secret.h"
#include "net/answer_limits.h"
#include "net/url.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/outsized.h"

namespace nimbo {
namespace {

constexpr EngineType kKind = EngineType::Mihomo;

TEST(ControllerTest, AnyNameStaysOnePathSegment) {
  HttpServer server([](const ServedRequest&) { return HttpReply::json(R"({"delay":7})"); });
  for (const std::string name : {"a/b?c#d", "100% 🇭🇰 香港", "%2F", "..", ".", "\"\\"}) {
    const size_t before = server.requests().size();
    EXPECT_EQ(clash_api_delay(server.port(), name, "http://t/", 30s), 7);
    EXPECT_TRUE(is_ok(clash_api_select(server.port(), name, name, kKind)));

    const std::vector<ServedRequest> requests = server.requests();
    const std::string& delay_path = requests.at(before).path;
    const ServedRequest& select = requests.at(before + 1);
    EXPECT_EQ(percent_decode(delay_path), "/proxies/" + name + "/delay");
    EXPECT_EQ(std::ranges::count(delay_path, '/'), 3);
    EXPECT_EQ(percent_decode(select.path), "/proxies/" + name);
    EXPECT_EQ(std::ranges::count(select.path, '/'), 2);
    EXPECT_EQ(parse_json(select.body).value(), Json({{"name", name}}));
    EXPECT_EQ(select.header("content-type"), "application/json");
  }
}

TEST(ControllerTest, EveryRequestCarriesTheProcessSecret) {
  HttpServer server;
  clash_api_alive(server.port());
  use_controller_secret("0a1b");
  clash_api_alive(server.port());
  close_all_connections(server.port());
  use_controller_secret("");
  const std::vector<ServedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer 0a1b");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer 0a1b");
}

TEST(ControllerTest, DelayRequestIsFullyEncodedAndCapped) {
  const LogCapture log;
  HttpServer server;
  clash_api_delay(server.port(), "a-b_c.d~", "http://t/?token=hunter2", 60s);
  EXPECT_EQ(
      server.requests().at(0).target,
      "/proxies/a%2Db%5Fc%2Ed%7E/delay?url=http%3A%2F%2Ft%2F%3Ftoken%3Dhunter2&timeout=30000");
  EXPECT_FALSE(log.contains("hunter2"));
}

TEST(ControllerTest, OnlyAWholeNumberIsADelay) {
  HttpServer server;
  const auto delay_of = [&](HttpReply reply) {
    server.on("/proxies/n/delay", std::move(reply));
    return clash_api_delay(server.port(), "n", "http://t/", 30s);
  };
  EXPECT_EQ(delay_of(HttpReply::json(R"({"delay":0})")), 0);
  for (const char* body : {R"({"delay":-1})", R"({"delay":1.5})", R"({"delay":"1"})", "[]", "{"}) {
    EXPECT_EQ(delay_of(HttpReply::json(body)), std::nullopt) << body;
  }
  EXPECT_EQ(delay_of(HttpReply::json(R"({"delay":1})", 504)), std::nullopt);
  EXPECT_EQ(delay_of(HttpReply::cut_off(R"({"delay":1})")), std::nullopt);
}

TEST(ControllerTest, ReadsNoAnswerOverItsLimits) {
  HttpServer server;
  const auto list_of = [&](std::string body) {
    server.on("/proxies", HttpReply::json(std::move(body)));
    return controller_get_json(server.port(), "/proxies", 5s).has_value();
  };
  const auto& [max_bytes, max_values, max_members, _] = kEngineAnswerLimits;
  EXPECT_TRUE(list_of(json_flood(max_values - 1)));
  EXPECT_FALSE(list_of(json_flood(max_values)));
  EXPECT_TRUE(list_of(R"({"proxies":)" + json_wide_object(max_members) + "}"));
  EXPECT_FALSE(list_of(R"({"proxies":)" + json_wide_object(max_members + 1) + "}"));
  EXPECT_FALSE(list_of(json_padded(max_bytes + 1)));

  const std::string delay = R"({"delay":1,"x":)" + json_flood(kSmallAnswerLimits.max_values) + "}";
  server.on("/proxies/n/delay", HttpReply::json(delay));
  EXPECT_EQ(clash_api_delay(server.port(), "n", "http://t/", 30s), std::nullopt);
}

TEST(ControllerTest, ModeSwitchRetriesOnceAndReadsBack) {
  const struct {
    std::vector<int> statuses;
    std::string read_back;
    std::string expected;
  } cases[] = {
      {{204}, R"({"mode":"GLOBAL"})", "ok"},
      {{204}, "broken", "ok"},
      {{503, 204}, R"({"mode":"global"})", "ok"},
      {{503, 429}, "", "Communication error: mihomo API 返回 429 Too Many Requests"},
      {{599}, "", "Communication error: mihomo API 返回 599 <unknown status code>"},
      {{204},
       R"({"mode":"rule"})",
       "Communication error: mihomo 接受了请求但模式仍为 rule（请求 global）"},
  };
  for (const auto& row : cases) {
    std::atomic<size_t> patches = 0;
    HttpServer server;
    server.on("PATCH /configs",
              [&](const ServedRequest&) { return HttpReply{row.statuses.at(patches++)}; });
    server.on("GET /configs", HttpReply::json(row.read_back));
    EXPECT_EQ(outcome(clash_api_set_mode(server.port(), "global", kKind)), row.expected);
    EXPECT_EQ(patches, row.statuses.size());
  }
}

TEST(ControllerTest, TellsAnAbsentEngineFromABrokenAnswer) {
  EXPECT_EQ(outcome(clash_api_select(refusing_port(), "G", "n", kKind)), "Engine not running");
  HttpServer server;
  server.on("/proxies/G", HttpReply::raw(""));
  EXPECT_THAT(outcome(clash_api_select(server.port(), "G", "n", kKind)),
              testing::StartsWith("Communication error: mihomo API 请求失败: "));
  server.on("/hang", HttpReply::hang());
  EXPECT_TRUE(means_engine_down(
      controller_request(server.port(), {.path = "/hang", .timeout = 20ms}).error()));
}

TEST(ControllerTest, SendsTheEngineOnlyAWholeConfiguration) {
  HttpServer server([](const ServedRequest&) { return HttpReply{204}; });
  const std::string whole = "proxies: []\nproxy-groups:\n  - {name: G}\nrules: [MATCH,G]\n";
  ASSERT_EQ(controller_put_config(server.port(), whole, ProgressBound::fixed(15s)).value().status,
            204);
  const ServedRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.method + " " + sent.target, "PUT /configs?force=true");
  EXPECT_EQ(parse_json(sent.body).value(), Json({{"payload", whole}}));

  // The engine would take each of these, and run with no proxies, groups or rules.
  for (const char* config :
       {"", " \n", ":::", "[proxies, proxy-groups, rules]", "{", "- a",
        "proxies: []\nproxy-groups: []\n", "proxies: []\nproxy-groups: []\nrules: MATCH\n",
        "proxies: {}\nproxy-groups: []\nrules: []\n"}) {
    const HttpResult refused =
        controller_put_config(server.port(), config, ProgressBound::fixed(15s));
    ASSERT_FALSE(refused) << config;
    EXPECT_EQ(refused.error().kind, HttpErrorKind::InvalidRequest) << config;
  }
  EXPECT_EQ(server.requests().size(), 1);
}

// A reload is kept while the engine works, up to the ceiling: an engine that sits idle is given up
// at the patience, and the error says that the time ran out.
TEST(ControllerTest, AReloadEndsWhenTheEngineStopsWorking) {
  HttpServer server([](const ServedRequest&) { return HttpReply::hang(); });
  const std::string whole = "proxies: []\nproxy-groups:\n  - {name: G}\nrules: [MATCH,G]\n";
  const ProgressBound bound{.patience = 100ms, .ceiling = 1h};
  Millis cpu = 0ms;
  const HttpResult idle = controller_put_config(server.port(), whole, bound, [&] { return cpu; });
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(idle.error().text, "重载超时: 0s 内引擎未见进展");

  // Working, and then idle for good.
  const Instant began = Clock::now();
  const auto working = [&]() -> std::optional<Millis> {
    return Clock::now() - began < 3s ? std::chrono::ceil<Millis>(Clock::now() - began) : 3s;
  };
  const HttpResult worked = controller_put_config(server.port(), whole, bound, working);
  ASSERT_FALSE(worked);
  EXPECT_THAT(worked.error().text, testing::StartsWith("重载超时: 已等 "));
  EXPECT_GE(Clock::now() - began, 3s);
}

TEST(ControllerTest, RequestsWithOneTimeOutShareAClientAndItsConnection) {
  HttpServer server([](const ServedRequest&) { return HttpReply::json("{}"); });
  for (int request = 0; request < 3; ++request) {
    EXPECT_TRUE(controller_get_json(server.port(), "/version", 1234ms));
  }
  EXPECT_EQ(server.connection_count(), 1);

  const std::weak_ptr<HttpClient> first = clash_api_client(4321ms);
  EXPECT_EQ(clash_api_client(4321ms), first.lock());
  // Time-outs are told apart to the millisecond, and no more than 32 clients are kept.
  for (int other = 1; other <= 32; ++other) {
    EXPECT_NE(clash_api_client(Millis(4321 + other)), first.lock());
  }
  EXPECT_TRUE(first.expired());
}

ProgressWait idle_wait(ProgressBound bound) {
  return ProgressWait(
      bound, [] { return 0ms; }, Clock::now());
}

TEST(ControllerTest, ReadinessWaitEndsOnSuccessTheEndOfTheWaitOrStop) {
  std::atomic<int> polls = 0;
  HttpServer server([&](const ServedRequest&) { return HttpReply{++polls < 3 ? 503 : 200}; });
  ProgressWait patient = idle_wait(ProgressBound::fixed(60s));
  EXPECT_TRUE(wait_controller_ready(server.port(), patient, 1ms));
  EXPECT_EQ(polls, 3);
  ProgressWait over = idle_wait(ProgressBound::fixed(0ms));
  EXPECT_FALSE(wait_controller_ready(refusing_port(), over, 1ms));
  ProgressWait given_up = idle_wait(ProgressBound::fixed(60s));
  EXPECT_FALSE(wait_controller_ready(refusing_port(), given_up, 1ms, [] { return true; }));

  server.on("/proxies/DIRECT", HttpReply::hang());
  const std::jthread waiter([&](std::stop_token stop) {
    ProgressWait long_wait = idle_wait(ProgressBound::fixed(1h));
    EXPECT_FALSE(wait_controller_ready(server.port(), long_wait, 1ms, {}, stop));
  });
  EXPECT_TRUE(server.wait_for_requests(4));
}

// The controller opens before the engine has taken its configuration's proxies, and a poll of
// their whole list would cost an engine of thousands of nodes more than the wait itself.
TEST(ControllerTest, ReadinessWaitAsksForABuiltInsOwnEntryNeverTheList) {
  std::atomic<int> polls = 0;
  HttpServer server([&](const ServedRequest&) { return HttpReply{++polls < 3 ? 404 : 200}; });
  server.on("/proxies", HttpReply::json(R"({"proxies":{}})"));
  ProgressWait wait = idle_wait(ProgressBound::fixed(60s));
  EXPECT_TRUE(wait_controller_ready(server.port(), wait, 1ms));
  EXPECT_EQ(polls, 3);
  for (const ServedRequest& request : server.requests()) EXPECT_EQ(request.path, "/proxies/DIRECT");
}

// An engine that is still loading many nodes answers slowly, but within its wait.
TEST(ControllerTest, ReadinessWaitTakesASlowAnswer) {
  HttpServer server([](const ServedRequest&) {
    std::this_thread::sleep_for(2500ms);
    return HttpReply{200};
  });
  ProgressWait wait = idle_wait(ProgressBound::fixed(60s));
  EXPECT_TRUE(wait_controller_ready(server.port(), wait, 1ms));
}

}  // namespace
}  // namespace nimbo
