#include "core/remote_rules/dns_servers.h"

#include <algorithm>

#include "base/text.h"

namespace nimbo {
namespace {

constexpr std::string_view kServerKeys[] = {"proxy-server-nameserver:", "nameserver:", "fallback:"};
constexpr std::string_view kQuotes = "\"'";

std::string_view cut_inline_comment(std::string_view text) {
  return text.substr(0, std::min(text.find(" #"), text.find("\t#")));
}

bool has_server_key(std::string_view content) {
  return std::ranges::any_of(kServerKeys, [&](auto key) { return content.starts_with(key); });
}

/// What stands between the first "[" and the last "]" after it.
std::optional<std::string_view> inline_list(std::string_view content) {
  const auto opened = split_once(content, "[");
  const auto closed = opened ? rsplit_once(opened->second, "]") : std::nullopt;
  return closed ? std::optional(closed->first) : std::nullopt;
}

void add_server(std::vector<std::string>& servers, std::string_view item) {
  item = trim_end(trim_start(trim(item), kQuotes), kQuotes);
  if (!item.empty()) servers.emplace_back(item);
}

}  // namespace

std::vector<std::string> extract_dns_servers(std::string_view body) {
  std::vector<std::string> servers;
  bool in_dns = false;
  bool in_list = false;
  for (const std::string_view line : lines_of(body)) {
    if (line.starts_with("dns:")) {
      in_dns = true;
      in_list = false;
      continue;
    }
    if (!in_dns) continue;
    const std::string_view content = trim_end(cut_inline_comment(trim(line)));
    if (content.empty() || content.starts_with('#')) continue;
    if (!line.starts_with(' ') && !line.starts_with('\t')) break;

    if (has_server_key(content)) {
      const std::optional<std::string_view> list = inline_list(content);
      in_list = !list;
      for (const std::string_view item : split(list.value_or(""), ',')) add_server(servers, item);
    } else if (const auto item = strip_prefix(content, "- ")) {
      if (in_list) add_server(servers, *item);
    } else {
      in_list = false;
    }
  }
  return servers;
}

}  // namespace nimbo
