#pragma once

// Share links only look like URLs: they have Base64 where the host belongs, slashes in the user,
// lists of ports, and a "+" that is no space. So they are taken apart here, not by net/url.h.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/yaml.h"

namespace nimbo {

/// The parts of "scheme://user@host:port/?query#name", decoded.
struct ShareLink {
  /// All that stands between "://" and the query, as it was written.
  std::string_view body;
  std::string user;
  std::string host;
  std::string port;
  /// A mapping whose keys are in lower case.
  YamlNode query;
  std::string name;
};

/// The scheme of a line that begins like a link.
std::optional<std::string_view> link_scheme(std::string_view line);

/// Splits what follows "://". The result points into `text`.
TextResult<ShareLink> split_share_link(std::string_view text);

/// Sets the link's host and port from "host", "host:port" or "[host]:port", and ignores a path.
void set_link_address(ShareLink& link, std::string_view address);

/// Takes the next line, trimmed, off the front of `text`.
std::string_view take_trimmed_line(std::string_view& text);

}  // namespace nimbo
