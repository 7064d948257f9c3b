#include "config/geo/geo_directory.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "config/geo/embedded_assets.h"
#include "config/geo/geo_ensure.h"
#include "config/geo/geo_manifest.h"
#include "config/geo/geo_mirrors.h"
#include "config/geo/geo_needs.h"
#include "support/outsized.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

void write_aged(const TempDir& dir, std::string_view name, Seconds age) {
  std::filesystem::last_write_time(dir.write(name, "x"), std::chrono::file_clock::now() - age);
}

TEST(GeoDirectory, PlacesEmbeddedFilesButKeepsRecordedDownloads) {
  const TempDir dir;
  for (const auto* name : {"geoip.metadb", "geoip-cn.mrs", "geosite-cn.mrs", "geosite.dat"}) {
    dir.write(name, "download");
  }
  ASSERT_TRUE(record_geo_download(dir.path(), "geoip.metadb", 8, "mirror"));
  ASSERT_TRUE(record_geo_download(dir.path(), "geoip-cn.mrs", 9, "mirror"));
  ASSERT_TRUE(record_geo_download(dir.path(), "geosite.dat", 8, "mirror"));

  place_embedded_rule_assets(dir.path());
  EXPECT_TRUE(place_embedded_geosite(dir.path()));
  EXPECT_EQ(dir.read("geoip.metadb"), "download");
  for (const auto* name :
       {"geoip-cn.mrs", "geosite-cn.mrs", "geosite-category-ads-all.mrs", "geosite.dat"}) {
    EXPECT_TRUE(dir.read(name) == embedded_asset_bytes(name)) << name;
  }

  const auto placed = file_info(dir.path("geosite-cn.mrs")).value();
  place_embedded_rule_assets(dir.path());
  EXPECT_EQ(file_info(dir.path("geosite-cn.mrs")).value(), placed);
}

TEST(GeoDirectory, RemovesOnlyStaleTemporariesAndCaseVariants) {
  const struct {
    const char* name;
    Seconds age;
    bool stays;
  } cases[] = {
      {"geoip.metadb.7.0.writing", 2min, false},  {"geoip.metadb.7.1.writing", -1h, true},
      {"geoip.metadb.7.2.writing", 0s, true},     {"geoip.metadb.7.downloading", 11min, false},
      {"geoip.metadb.8.downloading", 4min, true}, {"ASN.mmdb.downloading.7", 11min, false},
      {"ASN.mmdb.7.downloading", 11min, false},   {"geoip.metadb.my.downloading", 1h, true},
      {"geoip.metadbx.7.0.writing", 1h, true},    {"GeoIP.metadb", 0s, false},
      {"GEOIP.METADB/in-a-directory", 0s, true},
  };
  const TempDir dir;
  for (const auto& each : cases) write_aged(dir, each.name, each.age);
  place_embedded_rule_assets(dir.path());
  for (const auto& each : cases)
    EXPECT_EQ(path_exists(dir.path(each.name)), each.stays) << each.name;
}

TEST(GeoDirectory, RemovesDownloadsWhoseProcessIsGone) {
  const TempDir dir;
  const std::string live = fmt::format("ASN.mmdb.{}.downloading", ::getpid());
  dir.write(live, "x");
  dir.write("ASN.mmdb.99999999.downloading", "x");
  dir.write("ASN.mmdb.downloading.99999999", "x");
  remove_abandoned_downloads(dir.path(), "ASN.mmdb");
  EXPECT_THAT(dir.list(), ElementsAre(live));
}

TEST(GeoDirectory, KnowsTheDownloadPrefixesExactly) {
  for (const std::string_view prefix : kGeoDownloadPrefixes) {
    EXPECT_TRUE(is_known_geo_base(prefix)) << prefix;
    EXPECT_FALSE(is_known_geo_base(std::string(prefix) + "/")) << prefix;
    EXPECT_FALSE(is_known_geo_base(prefix.substr(0, prefix.size() - 1))) << prefix;
  }
  EXPECT_FALSE(is_known_geo_base(""));
}

TEST(GeoDirectory, FollowsOnlyAKnownPreferredMirror) {
  const TempDir dir;
  const std::string release = "/MetaCubeX/meta-rules-dat/releases/download/latest/";
  const std::string mirror(kGeoDownloadPrefixes[1]);
  dir.write("geodata_meta.json", R"({"preferred_mirror": ")" + mirror + "\"}");
  EXPECT_EQ(geo_base_url(dir.path()), mirror + release);

  // A file that would cost far more to read than its own is not read at all.
  const std::string known = R"({"preferred_mirror": ")" + mirror + "\", \"x\": ";
  dir.write("geodata_meta.json", known + json_flood(9'000) + "}");
  EXPECT_EQ(geo_base_url(dir.path()), mirror + release);
  for (const std::string& text :
       {R"({"preferredMirror": ")" + mirror + "/\"}", std::string("{"),
        known + json_flood(10'000) + "}", known + json_padded(64 * 1024) + "}"}) {
    dir.write("geodata_meta.json", text);
    EXPECT_EQ(geo_base_url(dir.path()), "https://github.com" + release);
  }
}

TEST(GeoNeeds, TellsGeositeReferencesFromLookAlikes) {
  for (const auto* line : {"- geosite,cn,DIRECT", "geosite, \tcn", "'geosite:cn': 1",
                           "geosite:", "geosite: [cn]", "geosite,[", "geosite: x geosite:cn"}) {
    EXPECT_TRUE(config_uses_geosite(fmt::format("a: 1\r\n  {} \r\n", line))) << line;
  }
  for (const auto* line :
       {"- GEOSITE,cn,DIRECT", "geosite, ", "geosite: https://a.test/geosite.dat", "geosite:'cn'",
        "geosite,\"", "- RULE-SET,geosite-cn,DIRECT"}) {
    EXPECT_FALSE(config_uses_geosite(line)) << line;
  }
  EXPECT_EQ(find_geo_needs("  - 'GEOSITE,cn,DIRECT'"), (GeoNeeds{.geosite = true}));
  EXPECT_EQ(find_geo_needs("- \"src-ip-asn ,1,A\""), (GeoNeeds{.asn = true}));
  EXPECT_EQ(find_geo_needs("- AND,((GEOSITE,cn),(NOT,((IP-ASN,1)))),A"), (GeoNeeds{true, true}));
  EXPECT_EQ(find_geo_needs("name: IP-ASN,1\n- DOMAIN,IP-ASN,A"), GeoNeeds{});
}

TEST(GeoEnsure, RestoresGeositeOnlyWhenItIsUsed) {
  const TempDir dir;
  EXPECT_THAT(geo_ensure(dir.path(), "- MATCH,DIRECT"), IsEmpty());
  EXPECT_THAT(dir.list(), IsEmpty());
  EXPECT_THAT(geo_ensure(dir.path("new"), "- GEOSITE,cn,DIRECT"), IsEmpty());
  EXPECT_TRUE(dir.read("new/geosite.dat") == embedded_asset_bytes("geosite.dat"));
  EXPECT_THAT(geo_ensure(dir.write("file", ""), "- GEOSITE,cn,DIRECT"), ElementsAre("geosite.dat"));
}

}  // namespace
}  // namespace nimbo
