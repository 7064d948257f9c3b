#include "config/document/interception.h"

#include <charconv>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "config/document/generator_log.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr uint16_t kDefaultRedirPort = 7892;
constexpr uint16_t kDefaultTproxyPort = 7895;
constexpr std::string_view kTunDevice = "nimbo_tun";

enum RouteColumn { Interface = 0, Destination = 1, Flags = 3, Metric = 6, Mask = 7 };

bool is_way_out(std::string_view interface) {
  const std::string name = to_ascii_lower(interface);
  return name != "lo" && name != "meta" && name != kTunDevice && !name.starts_with("utun") &&
         !name.starts_with("tun");
}

// Flags that cannot be read count as up.
bool is_up(std::string_view flags) {
  uint32_t bits = 0;
  const char* const end = flags.data() + flags.size();
  const auto [stop, error] = std::from_chars(flags.data(), end, bits, 16);
  return error != std::errc() || stop != end || (bits & 1) != 0;
}

}  // namespace

TransparentPorts transparent_ports(const GeneratorOptions& options) {
  TransparentPorts ports;
  if (!options.run_mode) return ports;
  const RunMode mode = *options.run_mode;
  if (mode != RunMode::RedirHostTun && mode != RunMode::FakeIpTun) {
    ports.redir = options.redir_port.value_or(kDefaultRedirPort);
  }
  if (mode == RunMode::FakeIp) ports.tproxy = options.tproxy_port.value_or(kDefaultTproxyPort);
  return ports;
}

void append_transparent_ports(OrderedJson& root, const GeneratorOptions& options) {
  if (!options.run_mode) return;
  const TransparentPorts ports = transparent_ports(options);
  if (ports.redir) root["redir-port"] = *ports.redir;
  if (ports.tproxy) root["tproxy-port"] = *ports.tproxy;
  // The LAN's connections belong to no process of the router.
  root["find-process-mode"] = "off";
}

void append_tun(OrderedJson& root, std::string_view route_table) {
  LOG_INFO(kGeneratorLog, "[MihomoGenerator] ✅ 添加 TUN 配置");
  const std::optional<std::string> interface = default_egress_interface(route_table);
  if (interface) {
    root["interface-name"] = *interface;
    LOG_INFO(kGeneratorLog, "[MihomoGenerator] 绑定 DIRECT 出口网卡: {}", *interface);
  }
  root["tun"] = {{"enable", true},
                 {"device", kTunDevice},
                 {"stack", "mixed"},
                 {"auto-route", true},
                 {"auto-detect-interface", !interface},
                 {"dns-hijack", OrderedJson::array({"any:53"})}};
}

std::optional<std::string> default_egress_interface(std::string_view route_table) {
  std::optional<std::string> best;
  uint64_t best_metric = 0;
  for (const std::string_view line : split_lines(route_table)) {
    const std::vector<std::string_view> route = split_whitespace(line);
    if (route.size() <= Mask || route[Destination] != "00000000" || route[Mask] != "00000000" ||
        !is_way_out(route[Interface]) || !is_up(route[Flags])) {
      continue;
    }
    const uint64_t metric =
        parse_integer<uint64_t>(route[Metric]).value_or(std::numeric_limits<uint64_t>::max());
    if (best && metric >= best_metric) continue;
    best = route[Interface];
    best_metric = metric;
  }
  return best;
}

OrderedJson build_sniffer(bool redir_host_dns) {
  OrderedJson protocols;
  protocols["QUIC"]["ports"] = OrderedJson::array({443});
  protocols["TLS"]["ports"] = OrderedJson::array({443, 8443});
  protocols["HTTP"]["ports"] = OrderedJson::array({80, "8080-8880"});
  protocols["HTTP"]["override-destination"] = true;

  OrderedJson sniffer = {{"enable", true},
                         {"override-destination", true},
                         {"sniff", std::move(protocols)},
                         {"parse-pure-ip", true},
                         {"force-domain", kAlwaysSniffedDomains},
                         {"skip-domain", kNeverSniffedDomains}};
  if (redir_host_dns) sniffer["force-dns-mapping"] = true;
  return sniffer;
}

}  // namespace nimbo
