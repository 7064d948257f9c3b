#include "openwrt/router/ow_config.h"

#include <unistd.h>

#include <thread>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

class OwConfigTest : public testing::Test {
 protected:
  OwConfig load(std::string_view content) const {
    dir_.write(name_, content);
    return load_ow_config(dir_.path());
  }

  const TempDir dir_;
  const std::string path_ = ow_config_path(dir_.path());
  const std::string name_{file_name(path_)};
};

TEST_F(OwConfigTest, TheFileHasItsFixedForm) {
  ASSERT_TRUE(is_ok(save_ow_config(dir_.path(), {.sub_urls = std::vector<std::string>{}})));
  EXPECT_EQ(dir_.read(name_), R"({
  "session_json": null,
  "run_mode": "fake-ip",
  "lan_enabled": true,
  "ipv6_enabled": false,
  "selected_node": null,
  "panel_identity": null,
  "redir_port": 7892,
  "tproxy_port": 7895,
  "api_port": 9090,
  "mixed_port": 7890,
  "dns_port": 1053,
  "panel_url": null,
  "panel_type": null,
  "nodes_json": null,
  "node_delays": null,
  "sub_urls": [],
  "last_subscribe": null,
  "runtime_node": null,
  "binary_path": null,
  "mode": "rule",
  "dns_config_json": null
})");
  EXPECT_EQ(file_info(path_).value().mode & 0777, 0600);
}

TEST_F(OwConfigTest, SecretsAreEncryptedAtRest) {
  const OwConfig config{.session_json = R"({"token":"SECRET"})",
                        .selected_node = "香港",
                        .panel_url = "https://SECRET",
                        .nodes_json = R"(["SECRET"])",
                        .sub_urls = {{"https://SECRET/1", "https://SECRET/2"}}};
  ASSERT_TRUE(is_ok(save_ow_config(dir_.path(), config)));
  EXPECT_FALSE(dir_.read(name_).contains("SECRET"));
  EXPECT_TRUE(dir_.read(name_).contains("香港"));
  EXPECT_EQ(load_ow_config(dir_.path()), config);
}

// A save after a load keeps the secrets that did not change as the file had them; what changed,
// and what an older version left in the clear, is encrypted.
TEST_F(OwConfigTest, ASaveAfterALoadKeepsEveryChange) {
  ASSERT_TRUE(is_ok(save_ow_config(dir_.path(), {.session_json = "S", .nodes_json = "[1]"})));
  OwConfig config = load_ow_config(dir_.path());
  config.selected_node = "A";
  ASSERT_TRUE(is_ok(save_ow_config(dir_.path(), config)));
  EXPECT_EQ(load_ow_config(dir_.path()), config);
  config.nodes_json = "[2]";
  config.session_json.reset();
  ASSERT_TRUE(is_ok(save_ow_config(dir_.path(), config)));
  EXPECT_EQ(load_ow_config(dir_.path()), config);

  const OwConfig old = load(R"({"nodes_json": "[\"CLEAR\"]", "panel_url": "https://CLEAR"})");
  ASSERT_TRUE(is_ok(save_ow_config(dir_.path(), old)));
  EXPECT_FALSE(dir_.read(name_).contains("CLEAR"));
  EXPECT_EQ(load_ow_config(dir_.path()), old);
}

// A load may keep what it read until the file changes: each writer, this process or another,
// puts a new file in place.
TEST_F(OwConfigTest, ALoadSeesEveryFilePutInPlaceSinceTheLast) {
  ASSERT_TRUE(is_ok(save_ow_config(dir_.path(), {.selected_node = "A"})));
  EXPECT_EQ(load_ow_config(dir_.path()).selected_node, "A");
  ASSERT_TRUE(is_ok(save_ow_config(dir_.path(), {.selected_node = "B"})));
  EXPECT_EQ(load_ow_config(dir_.path()).selected_node, "B");
  const std::string same_size = replace_all(dir_.read(name_), R"("B")", R"("C")");
  ASSERT_TRUE(write_file_atomically(path_, same_size));
  EXPECT_EQ(load_ow_config(dir_.path()).selected_node, "C");
  ASSERT_TRUE(remove_file_if_exists(path_));
  EXPECT_EQ(load_ow_config(dir_.path()), OwConfig{});
}

TEST_F(OwConfigTest, OlderFilesLoad) {
  const OwConfig expected{
      .redir_port = 1234, .panel_url = "https://old", .sub_urls = {{"https://old/s"}}};
  EXPECT_EQ(load(R"({"redir_port": 1234, "unknown": 1, "session_json": "AAAA", "nodes_json": "",
                     "panel_url": "https://old", "sub_urls": ["", "https://old/s"]})"),
            expected);
}

TEST_F(OwConfigTest, AnyFaultGivesTheDefaults) {
  for (const char* rest :
       {"", "} x", R"(,"mode":"global"})", R"(,"api_port":80.0})", R"(,"api_port":70000})",
        R"(,"lan_enabled":null})", ",\"run_mode\":\"\xFF\"}"}) {
    EXPECT_EQ(load(std::string(R"({"mode":"direct")") + rest), OwConfig{}) << rest;
  }
  EXPECT_EQ(dir_.list().size(), 1);
}

TEST_F(OwConfigTest, ASaveMovesAnUnparsableFileAside) {
  ASSERT_TRUE(is_ok(save_ow_config(dir_.path(), load("{cut"))));
  EXPECT_EQ(dir_.read(dir_.list().at(1)), "{cut");
}

TEST_F(OwConfigTest, ASaveNeverReplacesWhatItCannotRead) {
  // Root reads any file, but not a link to itself.
  ASSERT_EQ(::symlink(path_.c_str(), path_.c_str()), 0);
  EXPECT_EQ(load_ow_config(dir_.path()), OwConfig{});
  EXPECT_THAT(outcome(save_ow_config(dir_.path(), {})),
              testing::StartsWith("write config failed: "));
  EXPECT_TRUE(read_link(path_));
}

TEST_F(OwConfigTest, LocksExcludeByName) {
  auto held = try_acquire_file_lock(dir_.path(), "speedtest.lock");
  ASSERT_TRUE(held);
  EXPECT_FALSE(try_acquire_file_lock(dir_.path(), "speedtest.lock"));
  EXPECT_TRUE(try_acquire_file_lock(dir_.path(), "geodata.lock"));
  held.reset();
  EXPECT_TRUE(try_acquire_file_lock(dir_.path(), "speedtest.lock"));
  EXPECT_THAT(outcome(lock_config(dir_.path("missing"))),
              testing::StartsWith("open config.lock lock failed: "));
}

TEST_F(OwConfigTest, TheRoutersNetworkIsWaitedForOnlyAWhile) {
  auto held = try_acquire_file_lock(dir_.path(), "network.lock");
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock_router_network(dir_.path(), 100ms));
  std::jthread lets_go([&] {
    sleep_for(100ms);
    held.reset();
  });
  EXPECT_TRUE(lock_router_network(dir_.path(), 10s));
  EXPECT_FALSE(lock_router_network(dir_.path("missing"), 10s));
}

TEST(NodeDelays, OneBadElementEmptiesTheList) {
  EXPECT_EQ(load_node_delays({.node_delays = R"([["A",12],["B",null]])"}),
            (std::vector<NodeDelay>{{"A", 12}, {"B", std::nullopt}}));
  for (const char* text : {R"([["A",12],["B",-1]])", R"([["A",12],["B"]])", "{}", "["}) {
    EXPECT_TRUE(load_node_delays({.node_delays = text}).empty()) << text;
  }
}

}  // namespace
}  // namespace nimbo
