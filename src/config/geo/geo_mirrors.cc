#include "config/geo/geo_mirrors.h"

#include <algorithm>

#include "base/guarded.h"
#include "base/parallel.h"
#include "config/geo/geo_catalogue.h"
#include "config/geo/geo_manifest.h"
#include "log/log.h"
#include "net/http.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::geodata"};
constexpr Millis kProbeTimeout = 5s;
constexpr size_t kPrefixCount = std::size(kGeoDownloadPrefixes);

/// The table's own copy of the text, which outlives the argument.
std::optional<std::string_view> known_prefix(std::string_view text) {
  const auto found = std::ranges::find(kGeoDownloadPrefixes, text);
  return found == std::end(kGeoDownloadPrefixes) ? std::nullopt : std::optional(*found);
}

std::optional<std::string_view> preferred_prefix(const std::string& dir) {
  return known_prefix(GeoManifest::load(dir).preferred_mirror.value_or(""));
}

bool probe_mirror_range(std::string_view prefix, const std::string& proxy, std::stop_token stop) {
  const HttpRequest request{.url = kGeositeAsset.url(prefix),
                            .headers = {{"Range", "bytes=0-0"}},
                            .proxy = is_usable_proxy(proxy) ? proxy : "",
                            .timeout = kProbeTimeout};
  bool alive = false;
  // Hanging up after the status spares us the whole file from a mirror that ignores the range.
  const auto judge = [&](const HttpResponse& head) {
    alive = head.is_success();
    return false;
  };
  (void)http_stream(request, {.on_head = judge}, stop);
  return alive;
}

}  // namespace

bool is_known_geo_base(std::string_view prefix) { return known_prefix(prefix).has_value(); }

std::string geo_base_url(const std::optional<std::string>& work_dir) {
  const auto preferred = work_dir ? preferred_prefix(*work_dir) : std::nullopt;
  const std::string url = kGeositeAsset.url(preferred.value_or(kGeoDirectPrefix));
  return url.substr(0, url.rfind('/') + 1);
}

std::vector<std::string_view> probe_geo_mirrors(const std::string& manifest_dir,
                                                const std::string& proxy, std::stop_token stop) {
  Guarded<std::vector<std::string_view>> answered;
  for_each_parallel(kPrefixCount, kPrefixCount, stop, [&](size_t index) {
    const std::string_view prefix = kGeoDownloadPrefixes[index];
    if (probe_mirror_range(prefix, proxy, stop)) answered.lock()->push_back(prefix);
  });
  const std::vector<std::string_view> alive = answered.get();
  LOG_INFO(kLog, "[GeoData] 镜像探测完成 alive={} of={}", alive.size(), kPrefixCount);

  std::vector<std::string_view> ordered;
  const auto append = [&](std::string_view prefix) {
    if (std::ranges::count(ordered, prefix) == 0) ordered.push_back(prefix);
  };
  if (const auto preferred = preferred_prefix(manifest_dir)) append(*preferred);
  std::ranges::for_each(alive, append);
  std::ranges::for_each(kGeoDownloadPrefixes, append);
  return ordered;
}

}  // namespace nimbo
