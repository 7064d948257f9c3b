#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbo {

/// An absolute URL with a host. Its parts stay percent-encoded.
struct Url {
  /// In lower case.
  std::string scheme;
  /// "user" or "user:password"; empty when there is none.
  std::string userinfo;
  /// In lower case and never empty. An IPv6 address keeps its brackets.
  std::string host;
  /// Absent when none is written, or when it is the default of http or https.
  std::optional<uint16_t> port;
  /// Begins with "/". The segments "." and ".." are folded.
  std::string path = "/";
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  /// "scheme://host" or "scheme://host:port".
  std::string origin() const;
  std::string text() const;

  bool operator==(const Url&) const = default;
};

/// Accepts any scheme, ignores white space around the text, and encodes as `encode_url_unsafe`.
std::optional<Url> parse_url(std::string_view text);

/// Resolves a reference, such as the value of a Location header, against `base`.
std::optional<Url> join_url(const Url& base, std::string_view reference);

/// Percent-encodes what cannot stand in a request line (spaces, control and non-ASCII bytes,
/// quotes and angle brackets) after the host, and changes nothing else.
std::string encode_url_unsafe(std::string_view url);

/// Writes every byte but ASCII letters, digits and those in `keep` as "%XX".
std::string percent_encode(std::string_view text, std::string_view keep = "-._~");

/// A "%" without two hexadecimal digits stays, and so does "+". The result may be any bytes.
std::string percent_decode(std::string_view text);

using FormFields = std::vector<std::pair<std::string, std::string>>;

/// The application/x-www-form-urlencoded text of the fields, for a body or a query.
std::string form_encode(const FormFields& fields);

/// The fields of a query or form body, in order, with "+" read as a space.
FormFields form_decode(std::string_view text);

}  // namespace nimbo
