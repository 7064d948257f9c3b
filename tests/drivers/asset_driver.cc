// Runs one of the operations that fetch from public hosts and prints its outcome as JSON:
//
//     asset_driver update DIR | ensure DIR BUDGET_MS | warp

#include <cstdio>

#include "base/json.h"
#include "config/geo/embedded_assets.h"
#include "config/geo/geo_ensure.h"
#include "config/geo/geodata_updater.h"
#include "config/warp/warp_registration.h"

namespace nimbo {
namespace {

Json error_of(const Result<void>& result) {
  return result ? Json() : Json(result.error().to_string());
}

Json update(const std::string& dir) {
  GeodataUpdater updater;
  std::vector<uint32_t> percents;
  const auto result = updater.geodata_update_blocking({dir}, [&] {
    percents.push_back(updater.geodata_status({dir}).percent);
    return std::string();
  });
  place_embedded_rule_assets(dir);  // As the next engine start would.
  const GeodataStatus status = updater.geodata_status({dir});
  return {{"error", error_of(result)},
          {"percents", percents},
          {"completed", status.completed},
          {"last_error", status.last_error},
          {"last_update_ms", status.last_update_ms},
          {"running", status.running}};
}

/// Twice, as for two engine starts in a row.
Json ensure(const std::string& dir, Millis budget) {
  const auto start = [&] {
    return geo_ensure(dir, "- IP-ASN,64496,DIRECT", {.budget = budget, .back_off = 1h});
  };
  return Json::array({start(), start()});
}

Json warp() {
  const auto account = register_warp_device();
  if (!account) return {{"error", account.error()}};
  return {{"private_key", account->private_key},
          {"peer_public_key", account->peer_public_key},
          {"reserved", account->reserved},
          {"token", account->token}};
}

Json run(const std::vector<std::string>& words) {
  if (words.at(0) == "update") return update(words.at(1));
  if (words.at(0) == "ensure") return ensure(words.at(1), Millis(std::stoi(words.at(2))));
  return warp();
}

}  // namespace
}  // namespace nimbo

int main(int argc, char** argv) {
  std::puts(nimbo::dump_json(nimbo::run({argv + 1, argv + argc})).c_str());
}
