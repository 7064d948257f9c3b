#include "config/geo/geo_download.h"

#include <gmock/gmock.h>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;

std::string padded(std::string start, size_t size = 64) {
  start.resize(size, 'x');
  return start;
}

TEST(GeoValidation, NamesTheFirstFault) {
  using enum GeoAssetKind;
  const std::string marker = "\xAB\xCD\xEFMaxMind.com";
  // A zstd frame of one uncompressed block of 64 bytes.
  const std::string frame = "\x28\xB5\x2F\xFD\x20\x40\x01\x02\x00"s;
  const struct {
    GeoAssetKind kind;
    std::string content, fault;
  } cases[] = {
      {Dat, padded("\n"), ""},
      {Dat, padded("\n", 200'000), ""},
      {Dat, padded("\n", 63), "a 只有 63 字节，低于下限 64"},
      {Dat, padded("\n", 200'001), "a 有 200001 字节，超出上限 200000"},
      {Dat, padded("\n\r\n <!DOCTYPE html>"), "a 返回的是 HTML 页面，不是数据库"},
      {Dat, padded("{"), "a 不是有效的 v2ray .dat"},
      {Mmdb, "x" + padded(marker, 128 * kKiB), ""},
      {Mmdb, padded(marker, 128 * kKiB + 1), "a 缺少 MaxMind 标记，文件损坏或被截断"},
      {Srs, padded("SRS\x01\x78"), ""},
      {Srs, padded("SRS\x00\x78"s), "a 不是有效的 sing-box .srs"},
      {Mrs, frame + padded("MRS\x01\x01"), ""},
      {Mrs, frame + padded("MRS\x01\x01", 63), "a 不是有效的 mihomo .mrs"},
      {Mrs, frame + padded("SRS\x01\x01"), "a 不是有效的 mihomo .mrs"},
  };
  const TempDir dir;
  for (const auto& [kind, content, fault] : cases) {
    const auto valid = validate_geo_file({"a", "", "", 64, 200'000, kind}, dir.write("a", content));
    EXPECT_EQ(valid ? "" : valid.error(), fault);
  }
}

TEST(GeoDownload, ReplacesTheTargetOnlyWithASoundFile) {
  using enum GeoDownloadError::Kind;
  const GeoAssetSpec asset{"a.dat", "", "", 64, 1000, GeoAssetKind::Dat};
  const std::string sound = padded("\n", 1000);
  const TempDir dir;
  HttpServer server;
  Guarded<DownloadProgress> progress;
  const GeoDownload download{.asset = asset,
                             .url = server.url("/a"),
                             .target = dir.write("a.dat", "old"),
                             .proxy = "not a proxy",
                             .progress = &progress};

  const std::pair<HttpReply, GeoDownloadError::Kind> failures[] = {
      {HttpReply::json(sound, 404), Status},
      {HttpReply::ok(sound + "x"), DeclaredTooLarge},
      {HttpReply::hang("HTTP/1.1 200 OK\r\n\r\n" + sound + "x"), TooLarge},
      {HttpReply::cut_off(sound.substr(0, 100)), Network},
      {HttpReply::ok(padded("<html>")), Content},
      {HttpReply::ok(""), Content},
  };
  for (const auto& [reply, kind] : failures) {
    server.on("/a", reply);
    const auto result = download_geo_file(download);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kind) << result.error().text;
    EXPECT_THAT(dir.list(), ElementsAre("a.dat"));
    EXPECT_EQ(dir.read("a.dat"), "old");
  }

  server.on("/a", HttpReply::redirect("/b"));
  server.on("/b", HttpReply::ok(sound));
  EXPECT_EQ(download_geo_file(download).value(), 1000u);
  EXPECT_EQ(dir.read("a.dat"), sound);
  EXPECT_EQ(progress.get().bytes_done, 1000u);
  EXPECT_EQ(progress.get().bytes_total, 1000u);
}

TEST(GeoDownload, ASilentServerFailsItOnceItsStallLimitPasses) {
  const GeoAssetSpec asset{"a.dat", "", "", 64, 1000, GeoAssetKind::Dat};
  const TempDir dir;
  HttpServer server;
  server.on("/a", HttpReply::hang("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n\n"));
  // The silence before the answer counts too, so the limit leaves a slow machine time to connect.
  const GeoDownload download{.asset = asset,
                             .url = server.url("/a"),
                             .target = dir.path("a.dat"),
                             .timeout = 1h,
                             .stall_timeout = 1s};

  const auto result = download_geo_file(download);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GeoDownloadError::Kind::Network);
  EXPECT_EQ(result.error().reached.bytes_done, 1u);
  EXPECT_THAT(dir.list(), ElementsAre());
}

}  // namespace
}  // namespace nimbo
