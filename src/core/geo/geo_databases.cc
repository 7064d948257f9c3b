#include "core/geo/geo_databases.h"

#include "core/engine_control/engine_control.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/subscriptions/source_fetcher.h"

namespace nimbo {

Result<void> GeoDatabases::geodata_update_blocking() {
  return updater_.geodata_update_blocking(update_target(),
                                          [this] { return geodata_fetch_proxy(); });
}

GeodataStatus GeoDatabases::geodata_status() const {
  return updater_.geodata_status(update_target());
}

Result<void> GeoDatabases::asn_db_download() {
  return asn_.asn_db_download(asn_directory(), pre_proxy_.get_pre_proxy_url().value_or(""));
}

AsnDbStatus GeoDatabases::asn_db_status() const { return asn_.asn_db_status(asn_directory()); }

GeodataTarget GeoDatabases::update_target() const {
  const EngineType kind = engine_.current_engine_kind();
  if (kind == EngineType::SingBox) {
    return {.dir = engine_.ensure_engine_work_dir(kind),
            .assets = kSingBoxUpdateAssets,
            .remove_legacy_srs = false};
  }
  return {.dir = engine_.ensure_engine_work_dir(EngineType::Mihomo),
          .remove_legacy_srs = kind == EngineType::Mihomo};
}

std::string GeoDatabases::geodata_fetch_proxy() const {
  const std::optional<std::string> pre_proxy = pre_proxy_.get_pre_proxy_url();
  return pre_proxy ? *pre_proxy : sources_.extra_fetch_proxy_url();
}

std::string GeoDatabases::asn_directory() const {
  return engine_.ensure_engine_work_dir(EngineType::Mihomo);
}

}  // namespace nimbo
