#pragma once

#include <string_view>

// Every public service that the program, or the engine it configures, may contact of its own
// accord. The operator's addresses are not here: they are build options.

namespace nimbo {

// Finding the operator's configuration when its addresses are blocked.

/// DNSPod's DNS over HTTPS, which also answers in JSON.
inline constexpr std::string_view kDohJsonUrl = "https://doh.pub/dns-query";

// Written into the engine's configuration.

/// The probe of the groups that pick a node by themselves.
inline constexpr std::string_view kHealthCheckUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kHealthCheckDomain = "gstatic.com";

/// They tell users their address, and so must always see the proxy's.
inline constexpr std::string_view kIpCheckSites[] = {
    "ipinfo.io",     "ip-api.com", "ipify.org",
    "ip.sb",         "ipapi.co",   "ifconfig.me",
    "icanhazip.com", "ipwho.is",   "whatismyipaddress.com",
};

/// AliDNS and DNSPod, by address, so that they need no other resolver.
inline constexpr std::string_view kDomesticDohServers[] = {
    "https://223.5.5.5/dns-query",
    "https://120.53.53.53/dns-query",
};

inline constexpr std::string_view kBootstrapResolvers[] = {"223.5.5.5", "119.29.29.29", "8.8.8.8",
                                                           "1.1.1.1"};

/// Resolvers in mainland China, which can be asked directly.
inline constexpr std::string_view kDomesticResolvers[] = {
    "223.5.5.5",       "223.6.6.6",       "dns.alidns.com",  // AliDNS
    "119.29.29.29",    "1.12.12.12",      "120.53.53.53",
    "doh.pub",         "dot.pub",         "dns.pub",     // DNSPod
    "114.114.114.114", "114.114.115.115",                // 114DNS
    "180.76.76.76",                                      // Baidu
    "101.226.4.6",     "doh.360.cn",      "dot.360.cn",  // 360
    "1.2.4.8",                                           // CNNIC
};

/// Domestic resolvers get forged answers for these.
inline constexpr std::string_view kFallbackDomains[] = {
    "google.com",      "googleapis.com", kHealthCheckDomain, "youtube.com",
    "googlevideo.com", "facebook.com",   "instagram.com",    "twitter.com",
    "x.com",           "telegram.org",   "whatsapp.com",     "wikipedia.org",
};

/// Names whose clients break on a fake address.
inline constexpr std::string_view kFakeIpExemptions[] = {
    // Local names and time servers.
    "*.lan",
    "*.local",
    "*.localhost",
    "*.arpa",
    "*.home.arpa",
    "time.*.com",
    "time.*.gov",
    "ntp.*.com",
    // Windows' connectivity checks, Xiaomi's app store, QQ's local login.
    "*.msftconnecttest.com",
    "*.msftncsi.com",
    "msftconnecttest.com",
    "msftncsi.com",
    "+.market.xiaomi.com",
    "localhost.ptlogin2.qq.com",
    // Game consoles and NAT traversal.
    "+.srv.nintendo.net",
    "+.stun.*.*",
    "+.stun.*.*.*",
    "+.stun.*.*.*.*",
    "+.stun.*.*.*.*.*",
    "+.stun.playstation.net",
    "xbox.*.microsoft.com",
    "xbox.*.*.microsoft.com",
    "*.*.xboxlive.com",
    "xnotify.xboxlive.com",
    // Bilibili's edge nodes, Google Lens, Windows' workgroup.
    "*.mcdn.bilivideo.cn",
    "lens.l.google.com",
    "WORKGROUP",
};

/// Video services whose apps connect to addresses that they looked up themselves.
inline constexpr std::string_view kAlwaysSniffedDomains[] = {
    "+.netflix.com", "+.nflxvideo.net", "+.amazonaws.com", "+.media.dssott.com"};

/// Services whose handshake names something other than the host they connect to.
inline constexpr std::string_view kNeverSniffedDomains[] = {
    "Mijia Cloud", "dlg.io.mi.com", "+.oray.com", "+.sunlogin.net", "+.push.apple.com"};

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

/// Users paste the address of a rule list's page there; the list itself is on the second host.
inline constexpr std::string_view kCodeHost = "github.com";
inline constexpr std::string_view kCodeRawHost = "raw.githubusercontent.com";

inline constexpr std::string_view kMihomoRuleDataRepository = "MetaCubeX/meta-rules-dat";
inline constexpr std::string_view kSingBoxGeositeRepository = "SagerNet/sing-geosite";
inline constexpr std::string_view kSingBoxGeoipRepository = "SagerNet/sing-geoip";

// Asked for the router's public address.

inline constexpr std::string_view kIpApiUrl =
    "http://ip-api.com/json/?fields=query,countryCode,country&lang=zh-CN";
inline constexpr std::string_view kIfconfigUrl = "https://ifconfig.co/json";
inline constexpr std::string_view kCloudflareTraceUrl = "https://www.cloudflare.com/cdn-cgi/trace";
inline constexpr std::string_view kIpifyUrl = "https://api.ipify.org/";
inline constexpr std::string_view kIcanhazipUrl = "https://icanhazip.com/";

// Cloudflare WARP.

inline constexpr std::string_view kWarpApiOrigin = "https://api.cloudflareclient.com";
inline constexpr std::string_view kWarpProbeUrl = "http://cp.cloudflare.com/generate_204";
/// An address rather than a name, so that a rule can keep the tunnel's own packets out of it.
inline constexpr std::string_view kWarpPeerAddress = "162.159.192.1";

}  // namespace nimbo
