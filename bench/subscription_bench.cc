#include <yaml.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/text.h"
#include "bench.h"
#include "subscription/parser.h"

namespace nimbo {
namespace {

/// A document is its head, its entries between separators, and its tail. "@N" numbers an entry.
struct Format {
  std::string_view name;
  std::string_view head;
  std::string_view entry;
  std::string_view separator = "\n";
  std::string_view tail = "";
  bool in_base64 = false;
};

constexpr std::string_view kLink =
    "vless://6f1c2a9e-3b7d-4c58-9e21-0a4d5b6c7e8f@n@N.example.com:443?security=tls"
    "&sni=cdn.example.com&type=ws&path=%2Fws&host=cdn.example.com#%E9%A6%99%E6%B8%AF%20@N";

constexpr Format kClash{"Clash", "proxies:\n",
                        "  - {name: 香港 @N, type: vmess, server: n@N.example.com, port: 443, "
                        "alterId: 0, cipher: auto, "
                        "uuid: 6f1c2a9e-3b7d-4c58-9e21-0a4d5b6c7e8f, udp: true, tls: true, "
                        "servername: cdn.example.com, "
                        "network: ws, ws-opts: {path: /ws, headers: {Host: cdn.example.com}}}"};

constexpr Format kFormats[] = {
    kClash,
    {"share links", "", kLink},
    {.name = "Base64", .entry = kLink, .in_base64 = true},
    {"sing-box", R"({"outbounds":[)",
     R"({"type":"trojan","tag":"香港 @N","server":"n@N.example.com","server_port":443,)"
     R"("password":"0a4d5b6c7e8f","tls":{"enabled":true,"server_name":"cdn.example.com"}})",
     ",", "]}"},
    {"SIP008", R"({"version":1,"servers":[)",
     R"({"remarks":"香港 @N","server":"n@N.example.com","server_port":443,)"
     R"("method":"aes-256-gcm","password":"0a4d5b6c7e8f"})",
     ",", "]}"},
};

std::string document_of(const Format& format, size_t nodes) {
  std::vector<std::string> entries;
  while (entries.size() < nodes) {
    entries.push_back(replace_all(format.entry, "@N", fmt::to_string(entries.size())));
  }
  auto text = fmt::format("{}{}{}", format.head, join(entries, format.separator), format.tail);
  return format.in_base64 ? base64_encode(text) : text;
}

auto parsing(const Format& format, size_t nodes) {
  return [nodes, document = document_of(format, nodes)] {
    if (SubscriptionParser::parse(document).value().size() != nodes) std::abort();
  };
}

void scan_events(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  for (yaml_event_t event; yaml_parser_parse(&parser, &event); yaml_event_delete(&event)) {
    if (event.type == YAML_STREAM_END_EVENT) break;
  }
  yaml_parser_delete(&parser);
}

}  // namespace
}  // namespace nimbo

int main() {
  using namespace nimbo;
  const std::string clash = document_of(kClash, 2000);
  bench::report("parsing 2,000 Clash nodes / a libyaml event scan",
                bench::time_ratio(parsing(kClash, 2000), [&] { scan_events(clash); }), 5);
  for (const Format& format : kFormats) {
    bench::report(fmt::format("parsing {}: 2,000 nodes / 200", format.name),
                  bench::time_ratio(parsing(format, 2000), parsing(format, 200)), 12);
  }
}
