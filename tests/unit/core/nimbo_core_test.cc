#include "core/nimbo_core.h"

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "core/housekeeping.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/settings.h"
#include "storage/cipher.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

std::string document(std::string_view members) {
  return fmt::format(R"({{"apiSettings":{{"urls":[]}},{}}})", members);
}

class NimboCoreTest : public testing::Test {
 protected:
  /// At a path of its own, which no cached answer of an earlier test can shadow.
  std::string publish(std::string body) {
    const std::string path = "/" + random_uuid();
    server.on(path, HttpReply::ok(std::move(body)));
    return server.url(path);
  }

  void load(std::string_view members) { core.load_app_settings("", document(members)); }

  TempDir dir;
  NimboCore core{dir.path()};
  HttpServer server;
};

// Without the fixture, whose server opens descriptors on a thread of its own.
TEST(NimboCoreCreation, StartsNoThreadAndOpensNothing) {
  const TempDir dir;
  const auto resources = [] {
    return std::pair(*list_directory("/proc/self/task"), *list_directory("/proc/self/fd"));
  };
  const auto before = resources();
  const NimboCore core(dir.path());
  EXPECT_EQ(resources(), before);
}

TEST_F(NimboCoreTest, TakesTheRemoteDocumentThenTheBuiltInOneThenTheDefaults) {
  const std::string built_in = *encrypt_for_storage(document(R"("appName":"built in")"));
  const LoadedSettings remote =
      core.load_app_settings(publish(document(R"("appName":"remote")")), built_in);

  EXPECT_EQ(core.load_app_settings(publish("42"), built_in).settings->app_name, "built in");
  EXPECT_EQ(core.settings().snapshot()->app_name, "built in");
  EXPECT_EQ(remote.settings->app_name, "remote");
  EXPECT_FALSE(remote.is_default);

  EXPECT_TRUE(core.load_app_settings("", "garbage").is_default);
  EXPECT_EQ(core.settings().snapshot()->panel_type, "");
}

TEST_F(NimboCoreTest, ExpandsSubConfigurationsAndFillsGapsFromTheBuiltInDocument) {
  const std::string campus = publish(R"([{"domain":"h","ip":"192.0.2.1"}])");
  const std::string remote = document(fmt::format(
      R"("campusNetwork":"{}","quickLinks":"{}","updateInfo":"{}","sspanelMetronConfig":"{}")",
      campus, publish("[]"), publish(R"({"feeds":{"a":"b"}})"),
      publish(R"({"shop":[{}],"source":{"url":"never followed"}})")));
  const std::string built_in = document(R"("quickLinks":[{"name":"spare"}],
      "campusNetwork":[{"domain":"spare","ip":"1"}],
      "updateInfo":{"latestVersion":"1","downloads":{"openwrt":"u"}})");

  const auto settings = core.load_app_settings(publish(remote), built_in).settings;

  EXPECT_EQ(settings->campus_network->mappings.at(0).domain, "h");
  EXPECT_EQ(settings->campus_network->source.url, campus);
  EXPECT_EQ(settings->sspanel_metron_config->shop.size(), 1);
  EXPECT_NE(settings->sspanel_metron_config->source.url, "never followed");
  EXPECT_EQ(settings->quick_links.items.at(0).name, "spare");
  EXPECT_EQ(settings->update_info->latest_version, "1");
  EXPECT_TRUE(settings->update_info->source.usable());
}

TEST_F(NimboCoreTest, SubscriptionSourcesOutliveAFailedFetchOfTheirSection) {
  load(R"("sspanelMetronConfig":{"subscription":{"domain":"d"}})");
  load(fmt::format(R"("sspanelMetronConfig":"{}")", refusing_url()));
  EXPECT_TRUE(core.settings().sspanel_subscription());
  load(R"("appName":"without the section")");
  EXPECT_FALSE(core.settings().sspanel_subscription());
}

TEST_F(NimboCoreTest, TheOperatorsUserAgentWinsWhileItIsSet) {
  Settings& settings = core.settings();
  EXPECT_EQ(settings.effective_user_agent(), "App/0.0.0");
  settings.set_app_identity("cli.openwrt.halvern.", " 2.3.7 ");
  load(R"("customUserAgent":" Own/{VERSION} ({Version}) ")");
  EXPECT_EQ(settings.effective_user_agent(), "Own/2.3.7 (2.3.7)");
  load(R"("customUserAgent":" ")");
  EXPECT_EQ(settings.effective_user_agent(), "openwrt/2.3.7");
}

TEST_F(NimboCoreTest, AnEngineInTheDataDirectoryKeepsThePreProxyOut) {
  constexpr std::string_view kOn =
      R"("preProxy":{"enabled":true,"nodes":[{"name":"a","type":"ss","server":"s","port":1}]})";
  const std::string engine = dir.write("engines/mihomo", "");
  load(kOn);
  EXPECT_FALSE(core.pre_proxy().is_enabled());

  ASSERT_TRUE(remove_file(engine));
  load(kOn);
  EXPECT_TRUE(core.pre_proxy().is_enabled());
}

TEST_F(NimboCoreTest, ThreadsMayLoadSideBySide) {
  const auto keep_loading = [&](const std::string& name) {
    const std::string text = fmt::format(
        R"({{"appName":"{0}","apiSettings":{{"urls":[{{"url":"{1}{0}1"}},{{"url":"{1}{0}2"}}]}}}})",
        name, server.url("/"));
    for (int round = 0; round < 10; ++round) {
      EXPECT_EQ(core.load_app_settings("", text).settings->app_name, name);
    }
  };
  const std::jthread other(keep_loading, "a");
  keep_loading("b");
}

TEST(Housekeeping, TheInstallIdIsMadeOnce) {
  const TempDir dir;
  dir.write(".install_id", " \n");
  const std::string id = ensure_install_id(dir.path());
  EXPECT_EQ(id.size(), 36);
  EXPECT_EQ(ensure_install_id(dir.path()), id);
}

TEST(Housekeeping, RemovesOnlyRawEngineLogsAboveTheBound) {
  const TempDir dir;
  for (const char* name : {"mihomo-tun.log", "xray-stdio.log", "events.log"}) {
    std::filesystem::resize_file(dir.write(name, ""), 16 * kMiB + 1);
  }
  std::filesystem::resize_file(dir.write("mihomo-stdio.log", ""), 16 * kMiB);

  remove_oversized_engine_logs(dir.path() + "/");

  EXPECT_THAT(dir.list(), testing::ElementsAre("events.log", "mihomo-stdio.log"));
}

}  // namespace
}  // namespace nimbo
