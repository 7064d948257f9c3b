#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbo {
namespace {

/// libcurl's URL parser, which needs none of the library's set-up.
class UrlParser {
 public:
  /// Replaces the URL, or resolves a relative reference against it.
  bool set(const std::string& text) {
    return curl_url_set(url_.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
           CURLUE_OK;
  }

  std::optional<Url> result() const {
    Url url{.scheme = to_ascii_lower(get(CURLUPART_SCHEME).value_or("")),
            .userinfo = get(CURLUPART_USER).value_or(""),
            .host = to_ascii_lower(get(CURLUPART_HOST).value_or("")),
            .port = parse_integer<uint16_t>(get(CURLUPART_PORT).value_or("")),
            .path = get(CURLUPART_PATH).value_or("/"),
            .query = get(CURLUPART_QUERY),
            .fragment = get(CURLUPART_FRAGMENT)};
    if (url.host.empty()) return std::nullopt;
    if (const auto password = get(CURLUPART_PASSWORD)) url.userinfo += ":" + *password;
    if ((url.scheme == "http" && url.port == 80) || (url.scheme == "https" && url.port == 443)) {
      url.port.reset();
    }
    return url;
  }

 private:
  std::optional<std::string> get(CURLUPart which) const {
    char* part = nullptr;
    if (curl_url_get(url_.get(), which, &part, 0) != CURLUE_OK) return std::nullopt;
    return std::unique_ptr<char, decltype(&curl_free)>(part, curl_free).get();
  }

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url_{curl_url(), curl_url_cleanup};
};

template <typename Stays>
std::string encode_unless(std::string_view text, Stays stays) {
  std::string encoded;
  for (const unsigned char c : text) {
    if (stays(c)) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

std::string form_encode_text(std::string_view text) {
  return replace_all(percent_encode(text, "*-._ "), " ", "+");
}

std::string form_decode_text(std::string_view text) {
  return percent_decode(replace_all(text, "+", " "));
}

}  // namespace

std::string Url::origin() const {
  return port ? fmt::format("{}://{}:{}", scheme, host, *port) : scheme + "://" + host;
}

std::string Url::text() const {
  std::string text = origin() + path;
  if (!userinfo.empty()) text.insert(text.find("://") + 3, userinfo + "@");
  if (query) text += "?" + *query;
  if (fragment) text += "#" + *fragment;
  return text;
}

std::optional<Url> parse_url(std::string_view text) {
  UrlParser parser;
  if (!text.contains("://") || text.contains('\0')) return std::nullopt;
  return parser.set(encode_url_unsafe(trim(text))) ? parser.result() : std::nullopt;
}

std::optional<Url> join_url(const Url& base, std::string_view reference) {
  reference = trim(reference);
  if (reference.empty() || reference.starts_with('#')) {
    // These mean the same document, but libcurl would drop the last segment of its path.
    Url document = base;
    document.fragment.reset();
    return parse_url(document.text().append(reference));
  }
  UrlParser parser;
  const bool joined = parser.set(base.text()) && parser.set(encode_url_unsafe(reference));
  return joined ? parser.result() : std::nullopt;
}

std::string encode_url_unsafe(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t host_end =
      scheme_end == url.npos ? 0 : std::min(url.find_first_of("/?#", scheme_end + 3), url.size());
  const auto is_safe = [](unsigned char c) {
    return c > ' ' && c < 0x7F && c != '"' && c != '<' && c != '>';
  };
  return std::string(url.substr(0, host_end)) + encode_unless(url.substr(host_end), is_safe);
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  return encode_unless(text, [&](char c) { return is_ascii_alnum(c) || keep.contains(c); });
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const bool may_be_escape = text[i] == '%' && i + 2 < text.size();
    if (const auto byte = may_be_escape ? hex_decode(text.substr(i + 1, 2)) : std::nullopt) {
      decoded += *byte;
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::string form_encode(const FormFields& fields) {
  std::vector<std::string> pairs;
  for (const auto& [name, value] : fields) {
    pairs.push_back(form_encode_text(name) + "=" + form_encode_text(value));
  }
  return join(pairs, "&");
}

FormFields form_decode(std::string_view text) {
  FormFields fields;
  for (const std::string_view pair : split(text, '&')) {
    if (pair.empty()) continue;
    const auto [name, value] = split_once(pair, "=").value_or(TextPair{pair, ""});
    fields.emplace_back(form_decode_text(name), form_decode_text(value));
  }
  return fields;
}

}  // namespace nimbo
