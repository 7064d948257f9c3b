#pragma once

#include <optional>
#include <string>

namespace nimbo {

/// Where the operator publishes a document: at an address, in a DNS TXT record, or both.
struct RemoteSource {
  std::string url{};
  std::string dns{};       ///< The domain whose TXT record holds the document.
  bool encrypted = false;  ///< Only decides whether plain content earns a warning.

  bool usable() const { return !url.empty() || !dns.empty(); }
  bool operator==(const RemoteSource&) const = default;
};

/// The source's text, trimmed and deciphered; nothing when no road gave any.
///
/// The roads, in order: a fresh cached body, the address (through `pre_proxy`, then directly), a
/// stale cached body, the TXT record over DNS over HTTPS. An address that answers with anything but
/// JSON has failed.
std::optional<std::string> fetch_remote_source(const RemoteSource& source,
                                               const std::optional<std::string>& pre_proxy);

}  // namespace nimbo
