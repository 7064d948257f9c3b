#include "core/settings/ui_prefs.h"

#include "storage/cipher.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(UiPrefs, OutliveTheProcessEncrypted) {
  const TempDir dir;
  const UiPrefs prefs{
      .allow_lan = true, .custom_dns_url = " tls://a ", .proxy_mode = ProxyMode::Global};
  UiPrefsStore(dir.path("mihomo")).save_ui_prefs(prefs);

  EXPECT_EQ(UiPrefsStore(dir.path()).restored(), prefs);
  EXPECT_EQ(
      dir.read("ui_prefs.json"),
      encrypt_for_storage(R"({"allow_lan":true,"block_ads":true,"custom_dns_url":" tls://a ",)"
                          R"("engine_override":null,"proxy_mode":"global"})"));
}

TEST(UiPrefs, AMemberOfTheWrongTypeIsSkippedAlone) {
  const TempDir dir;
  dir.write("ui_prefs.json",
            R"({"block_ads":"false","proxy_mode":" ","engine_override":" Clash "})");
  EXPECT_EQ(UiPrefsStore(dir.path()).restored(), UiPrefs{.engine_override = "clash"});
}

TEST(UiPrefs, OnlyAnEngineOfThisBuildOverrides) {
  using testing::FieldsAre;
  EXPECT_THAT(choose_engine_kind({.engine_override = "clash"}),
              FieldsAre(EngineType::Mihomo, true));
  EXPECT_THAT(choose_engine_kind({.engine_override = "xray"}),
              FieldsAre(EngineType::Mihomo, false));
}

}  // namespace
}  // namespace nimbo
