#include "openwrt/daemon/query_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "core/engine_control/control_fixture.h"
#include "openwrt/daemon/query_dispatch.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

std::string echo(std::string_view request, std::stop_token) { return "<" + std::string(request); }

UniqueFd send_to(const std::string& path, std::string_view bytes) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(write_all(client.get(), bytes));
  return client;
}

std::string reply_on(const UniqueFd& client) { return read_all(client.get(), kMiB).value_or(""); }

TEST(QuerySocket, AnswersWellFormedRequestsWhileOthersStall) {
  const TempDir dir;
  const std::string path = query_socket_path(dir.path());
  std::vector<UniqueFd> silent;
  {
    const QuerySocket socket(path, echo, 1h);
    EXPECT_EQ(file_info(path)->mode & 0777, 0600u);
    while (silent.size() < 50) silent.push_back(send_to(path, "sta"));

    EXPECT_EQ(reply_on(send_to(path, "status\nmore")), "<status\n");
    EXPECT_EQ(reply_on(send_to(path, "\xff\n")), "");
    EXPECT_EQ(reply_on(send_to(path, std::string(8 * kKiB, 'x') + "\n")), "");
    ::shutdown(silent[0].get(), SHUT_WR);
    EXPECT_EQ(reply_on(silent[0]), "<sta\n");
  }
  EXPECT_FALSE(path_exists(path));
}

TEST(QuerySocket, HangsUpOnASilentClient) {
  const TempDir dir;
  const std::string path = query_socket_path(dir.path());
  const QuerySocket socket(path, echo, 10ms);
  EXPECT_EQ(reply_on(send_to(path, "")), "");
}

// The daemon's answers, with the core's own engine running.
class CrowdOfPolls : public ControlFixture {};

TEST_F(CrowdOfPolls, EachClientGetsAWholeAnswerToItsOwnQuestion) {
  core.load_app_settings("", R"({"apiSettings":{"urls":[]}})");
  ASSERT_TRUE(is_ok(start_core_engine("ABC")));
  QueryDispatch dispatch(core);
  const std::string path = query_socket_path(dir.path());
  const QuerySocket socket(path, std::bind_front(&QueryDispatch::answer, &dispatch));

  // Each request, and what only its answer holds.
  constexpr std::pair<std::string_view, std::string_view> kPolls[] = {
      {"lang=en status", R"("engine_version":"v1.19.2")"},
      {"stats lang=zh-CN", R"("engine":"mihomo")"},
      {"groups", R"("isMain":true)"},
      {"user_info", R"("error":"luci_not_logged_in")"},
      {"log_tail 5", R"({"data":{"lines":)"},
      {"lang=en what", R"("error":"unknown query: what")"},
  };
  std::vector<std::jthread> clients;
  for (size_t client = 0; client < 12; ++client) {
    clients.emplace_back([&, client] {
      for (size_t round = 0; round < std::size(kPolls); ++round) {
        const auto& [request, mark] = kPolls[(client + round) % std::size(kPolls)];
        const std::string reply = reply_on(send_to(path, fmt::format("{}\n", request)));
        EXPECT_TRUE(reply.ends_with('\n') && parse_json(reply)) << request << ": " << reply;
        EXPECT_THAT(reply, testing::HasSubstr(mark)) << request;
      }
    });
  }
}

}  // namespace
}  // namespace nimbo
