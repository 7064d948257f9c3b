#pragma once

// What the engine's decoder makes of an option map (a plugin's options, the multiplexer's, a
// proxy's): it turns numbers into text, whole numbers into flags and digits into numbers, but no
// text into a flag, nor anything else into a list or a map. A value that it cannot read refuses the
// document.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace nimbo {

// kTextMap: a map of texts; kTextListsMap: a map of lists of texts, as HTTP headers are.
enum class OptionKind { kText, kFlag, kWhole, kList, kMap, kTextMap, kTextListsMap };

struct OptionKey {
  std::string_view name;
  OptionKind kind;
  std::span<const OptionKey> nested = {};  // For a kMap: its own keys, the only ones kept.
  /// A layer under the protocol (ShadowTLS, Restls …): without it the node would be another one,
  /// so a value that the engine cannot read leaves the node out.
  bool is_layer = false;
  /// Within a kMap: a key that the engine's decoder must find there, or it refuses the document.
  bool is_required = false;
};

/// The keys of a Shadowsocks plugin's `plugin-opts`; none for a plugin the engine does not know.
std::span<const OptionKey> plugin_option_keys(std::string_view plugin);

/// Whether the TLS of the plugin (shadow-tls, restls, jls) imitates the browser named by the
/// proxy's own `client-fingerprint`, which a Shadowsocks node then keeps beside its plugin.
bool plugin_reads_client_fingerprint(std::string_view plugin);

/// The keys of a proxy's `ech-opts`.
std::span<const OptionKey> ech_option_keys();

/// The keys of a proxy's `smux`.
std::span<const OptionKey> multiplex_option_keys();

/// The keys of a proxy of the engine's `type` ("ss", "vmess", "tuic" …) that no field of a node
/// holds, which a node keeps as its document wrote them; none for the other types.
std::span<const OptionKey> protocol_option_keys(std::string_view type);

/// The keys of a rule provider.
std::span<const OptionKey> rule_provider_keys();

/// The path of the first key of `options` that the engine cannot read as its kind, such as
/// "brutal-opts.enabled"; nothing when it reads them all. Keys that `keys` lacks, and null values,
/// the engine passes over, unless they are required.
std::optional<std::string> misread_option(const Json& options, std::span<const OptionKey> keys);
std::optional<std::string> misread_option(const OrderedJson& options,
                                          std::span<const OptionKey> keys);

/// Whether the engine reads `value` as `key`'s kind, and a map's own keys as theirs.
bool reads_as(const Json& value, const OptionKey& key);

/// `value` with, for a kMap that lists its keys, those alone: a document names no file of the
/// router through a key that is not read.
Json known_members(Json value, const OptionKey& key);

}  // namespace nimbo
