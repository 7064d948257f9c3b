#include "openwrt/router/app_config.h"

#include <latch>

#include "base/files.h"
#include "base/path.h"
#include "core/nimbo_core.h"
#include "openwrt/router/ow_config.h"
#include "storage/cipher.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

std::string document(std::string_view panel) {
  return fmt::format(R"({{"apiSettings":{{"urls":[{{"url":"{}"}}]}}}})", panel);
}

class AppConfigTest : public testing::Test {
 protected:
  std::string load() { return load_app_config(core, origins)->panel_url; }

  std::string refresh(std::string body) {
    server.on("/doc", HttpReply::ok(std::move(body)));
    return outcome(refresh_remote_app_config(core, origins));
  }

  void log_in() {
    OwConfig config = load_ow_config(dir.path());
    config.session_json = "{}";
    config.nodes_json = "[]";
    ASSERT_TRUE(is_ok(save_ow_config(dir.path(), config)));
  }

  bool logged_in() { return load_ow_config(dir.path()).session_json.has_value(); }

  TempDir dir;
  NimboCore core{dir.path()};
  HttpServer server;
  const std::string built_in = *encrypt_for_storage(document("built-in"));
  AppConfigOrigins origins{server.url("/doc"), built_in};
  const std::string cache{file_name(app_config_cache_path(dir.path()))};
};

TEST_F(AppConfigTest, TheBuiltInDocumentServesUntilARefresh) {
  EXPECT_EQ(load(), "built-in");
  EXPECT_EQ(dir.read(cache), built_in);
  EXPECT_EQ(refresh(document("remote")), "ok");
  EXPECT_EQ(dir.read(cache), encrypt_for_storage(document("remote")));
  EXPECT_EQ(load(), "remote");
}

TEST_F(AppConfigTest, NothingButABetterDocumentReplacesTheCache) {
  ASSERT_EQ(refresh(document("remote")), "ok");
  EXPECT_EQ(refresh("<html>"), "拉取远程配置失败: config_fetch_failed");
  EXPECT_EQ(refresh("{}"), "远程配置解析失败（内容损坏或密钥不匹配）");

  const LogCapture log;
  const AppConfigOrigins no_addresses{" ", built_in};
  EXPECT_EQ(outcome(refresh_remote_app_config(core, no_addresses)), "未注入 OSS 配置地址");
  EXPECT_TRUE(log.contains("NIMBO_CONFIG_URLS"));
  EXPECT_EQ(load_app_config(core, no_addresses)->panel_url, "built-in");

  EXPECT_EQ(load(), "remote");
}

TEST_F(AppConfigTest, AnUnusableCacheIsMovedAside) {
  dir.write(cache, "garbage");
  EXPECT_EQ(load(), "built-in");
  EXPECT_EQ(dir.read(cache), built_in);
  EXPECT_THAT(dir.list(), testing::Contains(testing::StartsWith(cache + ".bak.")));
}

TEST_F(AppConfigTest, AnEmptyBuiltInDocumentIsNotWritten) {
  origins.built_in = "";
  EXPECT_EQ(load(), "");
  EXPECT_FALSE(path_exists(dir.path(cache)));
}

TEST_F(AppConfigTest, APanelMoveEndsTheLoginAtTheRefreshAndNotAfterTheNextLogin) {
  log_in();
  ASSERT_EQ(refresh(document("old")), "ok");
  EXPECT_TRUE(logged_in()) << "a first identity is no move";

  const std::string selections = dir.write("group_selections.json", "{}");
  ASSERT_EQ(refresh(document("new")), "ok");
  EXPECT_FALSE(logged_in());
  EXPECT_FALSE(path_exists(selections));
  EXPECT_EQ(load_ow_config(dir.path()).nodes_json, "[]");

  log_in();
  load();
  EXPECT_TRUE(logged_in());
}

TEST_F(AppConfigTest, ASlowLoadOfTheOldPanelsDocumentSparesTheLoginAtTheNewOne) {
  ASSERT_EQ(refresh(document("old")), "ok");
  dir.write(cache,
            fmt::format(R"({{"apiSettings":{{"urls":[{{"url":"old"}}]}},"updateInfo":"{}"}})",
                        server.url("/slow")));
  server.on("/doc", HttpReply::ok(document("new")));
  std::latch moved(1);
  server.on("/slow", [&](const ServedRequest&) {
    NimboCore other_process(dir.path());
    EXPECT_TRUE(is_ok(refresh_remote_app_config(other_process, origins)));
    log_in();
    moved.count_down();
    return HttpReply::ok("{}");
  });

  load();
  moved.wait();
  EXPECT_TRUE(logged_in());
}

TEST_F(AppConfigTest, TheCacheDecidesTheIdentityButTheBuiltInDocumentNever) {
  ASSERT_EQ(refresh(document("remote")), "ok");
  log_in();
  ASSERT_TRUE(remove_file(dir.path(cache)));
  EXPECT_EQ(load(), "built-in");
  EXPECT_EQ(load(), "built-in") << "now read back from the cache";
  EXPECT_TRUE(logged_in());

  dir.write(cache, document("elsewhere"));
  load();
  EXPECT_FALSE(logged_in());
}

}  // namespace
}  // namespace nimbo
