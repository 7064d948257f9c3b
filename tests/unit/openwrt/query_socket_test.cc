#include "openwrt/daemon/query_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/files.h"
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

}  // namespace
}  // namespace nimbo
