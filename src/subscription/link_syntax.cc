#include "subscription/link_syntax.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "net/url.h"

namespace nimbo {
namespace {

/// Everything is before a separator that is not there.
TextPair cut_at(std::string_view text, std::string_view separator) {
  return split_once(text, separator).value_or(TextPair(text, ""));
}

TextResult<std::string> decode_text(std::string_view encoded) {
  std::string text = percent_decode(encoded);
  if (!is_utf8(text)) return fail("不是 UTF-8 文本");
  return text;
}

TextResult<YamlNode> decode_query(std::string_view query) {
  std::vector<YamlMember> members;
  for (const std::string_view pair : split(query, '&')) {
    const auto [key, encoded] = cut_at(pair, "=");
    std::string value = TRY(decode_text(encoded));
    members.push_back({to_ascii_lower(key), YamlNode::quoted(std::move(value))});
  }
  return YamlNode::mapping(std::move(members));
}

}  // namespace

std::optional<std::string_view> link_scheme(std::string_view line) {
  const auto end = std::ranges::find_if_not(
      line, [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-'; });
  const std::string_view scheme(line.begin(), end);
  if (scheme.empty() || !line.substr(scheme.size()).starts_with("://")) return std::nullopt;
  return scheme;
}

TextResult<ShareLink> split_share_link(std::string_view text) {
  if (!is_utf8(text)) return fail("不是 UTF-8 文本");
  const auto [unnamed, name] = cut_at(text, "#");
  const auto [body, query] = cut_at(unnamed, "?");
  const auto [user, address] = rsplit_once(body, "@").value_or(TextPair("", body));

  // A name in another encoding is ugly, but its node works.
  ShareLink link{.body = body, .name = to_utf8_lossy(percent_decode(name))};
  link.user = TRY(decode_text(user));
  link.query = TRY(decode_query(query));
  set_link_address(link, address);
  return link;
}

void set_link_address(ShareLink& link, std::string_view address) {
  address = cut_at(address, "/").first;
  const auto host_and_port = address.ends_with(']') ? std::nullopt : rsplit_once(address, ":");
  std::tie(link.host, link.port) = host_and_port.value_or(TextPair(address, ""));
}

std::string_view take_trimmed_line(std::string_view& text) {
  const auto end = std::ranges::find_if(text, [](char c) { return c == '\n' || c == '\r'; });
  const std::string_view line(text.begin(), end);
  text.remove_prefix(std::min(line.size() + 1, text.size()));
  return trim(line);
}

}  // namespace nimbo
