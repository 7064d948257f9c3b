#pragma once

// Which whole databases an engine configuration needs, told from its lines without parsing it.

#include <string_view>

namespace nimbo {

/// Whether a trimmed line holds a lower-case "geosite," or "geosite:" reference.
bool line_uses_geosite(std::string_view line);
bool config_uses_geosite(std::string_view config_text);

struct GeoNeeds {
  bool geosite = false;
  bool asn = false;

  bool operator==(const GeoNeeds&) const = default;
};

/// Counts GEOSITE, IP-ASN and SRC-IP-ASN rules as well, in any case and inside logical rules.
GeoNeeds find_geo_needs(std::string_view config_text);

}  // namespace nimbo
