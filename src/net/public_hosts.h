#pragma once

#include <string_view>

// Every public service that the program, or the engine it configures, may contact of its own
// accord. The operator's addresses are not here: they are build options.

namespace nimbo {

// Finding the operator's configuration when its addresses are blocked.

/// AliDNS, asked directly for TXT records.
inline constexpr std::string_view kTxtNameServers[] = {
    "223.5.5.5",
    "223.6.6.6",
    "[2400:3200::1]:53",
    "[2400:3200:baba::1]:53",
};

// Public rule sets and geo databases. A download is a prefix, a repository and a path within it.

inline constexpr std::string_view kGeoDirectPrefix = "https://github.com";

/// In the order in which they are tried when none answers the probe.
inline constexpr std::string_view kGeoDownloadPrefixes[] = {
    "https://gh-proxy.com/https://github.com",
    "https://ghproxy.net/https://github.com",
    "https://gh.llkk.cc/https://github.com",
    "https://ghfast.top/https://github.com",
    kGeoDirectPrefix,
};

inline constexpr std::string_view kAsnDownloadPrefixes[] = {
    kGeoDownloadPrefixes[0],
    "https://gh.ddlc.top/https://github.com",
    "https://github.moeyy.xyz/https://github.com",
    kGeoDownloadPrefixes[3],
    kGeoDirectPrefix,
};

inline constexpr std::string_view kMihomoRuleDataRepository = "MetaCubeX/meta-rules-dat";
inline constexpr std::string_view kSingBoxGeositeRepository = "SagerNet/sing-geosite";
inline constexpr std::string_view kSingBoxGeoipRepository = "SagerNet/sing-geoip";

// Cloudflare WARP.

inline constexpr std::string_view kWarpApiOrigin = "https://api.cloudflareclient.com";
/// An address rather than a name, so that a rule can keep the tunnel's own packets out of it.
inline constexpr std::string_view kWarpPeerAddress = "162.159.192.1";

}  // namespace nimbo
