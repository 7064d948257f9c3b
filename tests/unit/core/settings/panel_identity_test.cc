#include "core/settings/panel_identity.h"

#include "storage/store_names.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(PanelIdentity, TheFingerprintIgnoresSpellingOrderAndSubscriptions) {
  const ApiUrl urls[] = {{" HTTPS://B.example// "},
                         {"https://sub.example", true},
                         {"https://a.example"},
                         {"https://b.example"},
                         {"/"}};
  EXPECT_EQ(panel_fingerprint(" XBoard ", urls), "9bd34dfd9d259321");
  EXPECT_EQ(panel_fingerprint("xboard", std::span(urls).subspan(1, 1)), "");
}

TEST(PanelIdentity, ClearsTheRateTableOnlyWhenAsked) {
  const TempDir dir;
  dir.write("group_selections.json", "");
  dir.write("user_rules.json", "");
  dir.write(opaque_file_name(dir.path(), "sub_rates"), "");

  EXPECT_EQ(clear_panel_scoped_caches(dir.path("mihomo/"), false), 1);
  EXPECT_EQ(clear_panel_scoped_caches(dir.path(), true), 1);
  EXPECT_THAT(dir.list(), testing::ElementsAre("user_rules.json"));
}

}  // namespace
}  // namespace nimbo
