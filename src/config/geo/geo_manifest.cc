#include "config/geo/geo_manifest.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json_record.h"
#include "net/answer_limits.h"

namespace nimbo {
namespace {

constexpr std::string_view kFileName = "geodata_meta.json";

}  // namespace

bool read_json(const Json& json, GeoAssetRecord& out) {
  return RecordReader(json)
      .required("size", out.size)
      .required("updated_at_ms", out.updated_at_ms)
      .ok();
}

GeoManifest GeoManifest::load(const std::string& dir) {
  const auto json =
      parse_json(read_file(join_path(dir, kFileName), kSmallAnswerLimits.max_bytes).value_or(""),
                 kSmallAnswerLimits);
  GeoManifest manifest;
  const bool sound =
      json && RecordReader(*json)
                  .optional("assets", manifest.assets)
                  .optional({"preferredMirror", "preferred_mirror"}, manifest.preferred_mirror)
                  .ok();
  return sound ? manifest : GeoManifest{};
}

TextResult<void> GeoManifest::save(const std::string& dir) const {
  Json json = {{"assets", Json::object()}, {"preferredMirror", preferred_mirror}};
  for (const auto& [name, record] : assets) {
    json["assets"][name] = {{"size", record.size}, {"updated_at_ms", record.updated_at_ms}};
  }
  const auto written = write_file_if_changed(join_path(dir, kFileName), dump_json_pretty(json));
  if (!written) return fail(written.error().to_string());
  return {};
}

std::optional<GeoAssetRecord> GeoManifest::record(std::string_view name) const {
  const auto found = assets.find(std::string(name));
  return found == assets.end() ? std::nullopt : std::optional(found->second);
}

bool manifest_has_current_file(const std::string& dir, const GeoManifest& manifest,
                               std::string_view name) {
  const auto record = manifest.record(name);
  if (!record) return false;
  const auto info = file_info(join_path(dir, name));
  return info && info->size == record->size;
}

uint64_t latest_asset_update(const GeoManifest& manifest, std::span<const GeoAssetSpec> assets) {
  uint64_t latest = 0;
  for (const GeoAssetSpec& asset : assets) {
    if (const auto record = manifest.record(asset.name)) {
      latest = std::max(latest, record->updated_at_ms);
    }
  }
  return latest;
}

TextResult<void> record_geo_download(const std::string& dir, std::string_view name, uint64_t size,
                                     std::string_view mirror) {
  GeoManifest manifest = GeoManifest::load(dir);
  manifest.assets[std::string(name)] = {size, now_unix_ms()};
  manifest.preferred_mirror = mirror;
  return manifest.save(dir);
}

}  // namespace nimbo
