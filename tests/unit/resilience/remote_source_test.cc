#include "resilience/remote_source.h"

#include <stdlib.h>

#include <filesystem>

#include "base/environment.h"
#include "base/files.h"
#include "base/path.h"
#include "resilience/remote_cache.h"
#include "storage/cipher.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;

class RemoteSourceTest : public testing::Test {
 protected:
  RemoteSourceTest() { setenv("TMPDIR", temp.path().c_str(), 1); }
  ~RemoteSourceTest() override { setenv("TMPDIR", outer_temp.c_str(), 1); }

  std::optional<std::string> fetch(HttpReply reply, std::optional<std::string> pre_proxy = {}) {
    server.on("/doc", std::move(reply));
    return fetch_remote_source({.url = url}, pre_proxy);
  }

  /// Lets time pass for the cache's files.
  void wait(Seconds time) {
    for (const auto& file : fs::directory_iterator(temp.path("nimbo-remote-cache"))) {
      fs::last_write_time(file, file.last_write_time() - time);
    }
  }

  const std::string outer_temp = temp_directory();
  TempDir temp;
  HttpServer server;
  const std::string url = server.url("/doc");
};

TEST_F(RemoteSourceTest, TheCacheKeyIsAStoredFormat) {
  EXPECT_EQ(file_name(RemoteCache("https://a.example/doc").remote_cache_path()),
            "cfef931ed1c28074");
}

TEST_F(RemoteSourceTest, ABodyIsKeptPrivatelyAndServedForFiveMinutes) {
  EXPECT_EQ(fetch(HttpReply::ok(" [\"first\"]\n")), "[\"first\"]");
  const std::string path = RemoteCache(url).remote_cache_path();
  EXPECT_EQ(file_info(path)->mode & 0777, 0600);
  EXPECT_FALSE(read_file(path)->contains("first"));
  EXPECT_EQ(fetch(HttpReply::ok("[2]")), "[\"first\"]");

  wait(301s);
  EXPECT_EQ(fetch(HttpReply::ok(*encrypt_for_storage("[2]"))), "[2]");
  wait(301s);
  EXPECT_EQ(fetch(HttpReply::ok(*encrypt_for_storage("[2]"))), "[2]");
  EXPECT_EQ(fetch(HttpReply::ok("[3]")), "[2]") << "an unchanged body is fresh again";

  wait(-1h);
  EXPECT_EQ(fetch(HttpReply::ok("[4]")), "[4]") << "a body from the future is none";
}

TEST_F(RemoteSourceTest, ABadAnswerKeepsTheStaleBodyAndPausesTheAddress) {
  ASSERT_EQ(fetch(HttpReply::ok("[1]")), "[1]");
  for (const HttpReply& bad : {HttpReply::ok(" \n"), HttpReply::ok("<html>log in</html>"),
                               HttpReply::json("[2]", 500), HttpReply::cut_off("[2]")}) {
    wait(301s);
    const size_t asked = server.requests().size();
    EXPECT_EQ(fetch(bad), "[1]");
    EXPECT_EQ(fetch(HttpReply::ok("[3]")), "[1]");
    EXPECT_EQ(server.requests().size(), asked + 1);
  }
  wait(91s);
  EXPECT_EQ(fetch(HttpReply::ok("[3]")), "[3]");
  EXPECT_FALSE(RemoteCache(url).failed_recently());
}

TEST_F(RemoteSourceTest, AnOldFailureMarkerIsNoBody) {
  temp.write(RemoteCache(url).remote_cache_path().substr(temp.path().size() + 1),
             "__nimbo_remote_fail__");
  EXPECT_EQ(fetch(HttpReply::ok("[1]")), std::nullopt);
  wait(91s);
  EXPECT_EQ(fetch(HttpReply::ok("[1]")), "[1]");
}

TEST_F(RemoteSourceTest, GoesAroundAPreProxyThatFailsButNotOneThatSaysNotFound) {
  HttpServer proxy;
  EXPECT_EQ(fetch(HttpReply::ok("[1]"), proxy.url()), std::nullopt);
  EXPECT_EQ(server.connection_count(), 0);

  wait(91s);
  proxy.on("/doc", HttpReply::json("", 503));
  EXPECT_EQ(fetch(HttpReply::ok("[1]"), proxy.url()), "[1]");
}

TEST_F(RemoteSourceTest, DoesNotWriteThroughAPlantedLink) {
  const TempDir victim;
  fs::create_directory_symlink(victim.path(), temp.path("nimbo-remote-cache"));
  EXPECT_EQ(fetch(HttpReply::ok("[1]")), "[1]");
  EXPECT_EQ(fetch(HttpReply::ok("")), std::nullopt);
  EXPECT_THAT(victim.list(), testing::IsEmpty());
}

}  // namespace
}  // namespace nimbo
