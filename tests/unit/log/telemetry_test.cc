#include "log/telemetry.h"

#include <csignal>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

using testing::ExitedWithCode;
using testing::KilledBySignal;

// A process starts its client only once, so each test reports from a child.
class TelemetryDeathTest : public testing::Test {
 protected:
#ifdef __SANITIZE_THREAD__
  void SetUp() override {
    GTEST_SKIP() << "ThreadSanitizer allows no threads in the fork of a process that has some";
  }
#endif

  void start_client() const {
    init_telemetry({.dsn = fmt::format("http://KEY@127.0.0.1:{}/base/42", receiver_.port()),
                    .app_id = "app",
                    .version = "1.2"});
  }

  Json event(size_t index) const {
    const std::string envelope = receiver_.requests().at(index).body;
    const auto lines = split_lines(envelope);
    EXPECT_EQ(parse_json(lines.at(1)).value(),
              Json({{"type", "event"}, {"length", lines.at(2).size()}}));
    return parse_json(lines.at(2)).value();
  }

  HttpServer receiver_;
};

TEST_F(TelemetryDeathTest, ReportsCarryTheScopeAndNoSecret) {
  const auto report = [&] {
    start_client();
    set_telemetry_user_context({.email = "someone@example.com", .plan = "Max"});
    set_telemetry_extra("answer", R"({"token": "SECRET"})");
    for (int i = 0; i < 120; ++i)
      add_breadcrumb("step", fmt::format("{} https://a.example/s/SECRET", i));
    capture_message("failed at https://u:SECRET@b.example/", TelemetryLevel::Error,
                    {{"once", "1"}});
    clear_telemetry_user_context();
    capture_message("again", TelemetryLevel::Info);
    end_telemetry_session();
    std::_Exit(0);
  };
  EXPECT_EXIT(report(), ExitedWithCode(0), "");

  const ServedRequest request = receiver_.requests().at(0);
  EXPECT_EQ(request.path, "/base/api/42/envelope/");
  EXPECT_TRUE(request.header("X-Sentry-Auth").value().contains("sentry_key=KEY"));
  EXPECT_FALSE(request.body.contains("SECRET"));

  const Json first = event(0);
  EXPECT_EQ(first.at("level"), "error");
  EXPECT_EQ(first.at("release"), "app@1.2");
  EXPECT_EQ(first.at("user").at("email"), "som***@example.com");
  EXPECT_EQ(first.at("tags").at("once"), "1");
  EXPECT_EQ(first.at("breadcrumbs").size(), 100);
  EXPECT_EQ(first.at("breadcrumbs").at(0).at("message"), "20 https://a.example/<redacted>");

  const Json second = event(1);
  EXPECT_FALSE(second.contains("user"));
  EXPECT_FALSE(second.at("tags").contains("once") || second.at("tags").contains("user.plan"));
}

TEST_F(TelemetryDeathTest, AnUncaughtExceptionIsReported) {
  const auto crash = [&] {
    start_client();
    std::thread([] { throw std::runtime_error("boom"); }).join();
  };
  EXPECT_EXIT(crash(), KilledBySignal(SIGABRT), "");
  ASSERT_TRUE(receiver_.wait_for_requests(1));
  EXPECT_EQ(event(0).at("message"), "uncaught exception: boom");
}

}  // namespace
}  // namespace nimbo
