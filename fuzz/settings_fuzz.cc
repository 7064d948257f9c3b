// The operator's documents: a body as it is downloaded, the settings, and each sub-configuration.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "core/pre_proxy/pre_proxy_config.h"
#include "core/settings/panel_identity.h"
#include "core/settings/settings_parser.h"
#include "core/settings/sub_config_readers.h"
#include "node/standard_node.h"
#include "resilience/config_fetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo;
  const std::string document = try_decrypt(std::string(data, data + size));

  if (const auto settings = parse_app_settings(document)) {
    if (settings->panel_url.empty() != settings->api_settings.urls.empty()) std::abort();
    panel_fingerprint(settings->panel_type, settings->api_settings.urls);
    if (const auto config = parse_pre_proxy_config(settings->pre_proxy)) {
      unique_preproxy_outbounds(config->nodes);
    }
  }
  if (const auto section = parse_json(document)) {
    read_quick_links(*section);
    read_update_info(*section);
    read_campus_network(*section);
    read_sspanel_metron_settings(*section);
  }
  log_preview(document, 200);
  return 0;
}
