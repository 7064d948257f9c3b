#pragma once

// The last wall against a node that the engine will not load: when it refuses a configuration and
// names a proxy, the start or the reload tries once more without that node.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/generator_options.h"

namespace nimbo {

struct RefusedProxy {
  std::string name;
  std::string reason;
};

/// Whether the engine's `refusal` names a proxy by its place ("proxy N: reason").
bool names_a_proxy(std::string_view refusal);

/// The proxy that the engine named in `refusal` ("proxy N: reason", N counting from 0 in the
/// document's `proxies`), looked up in `config`, the document that it refused. Nothing when the
/// refusal names no proxy of the document.
std::optional<RefusedProxy> find_refused_proxy(std::string_view refusal, std::string_view config);

/// Makes the document for a set of options; nothing when it cannot.
using DocumentMaker = std::function<std::optional<std::string>(const GeneratorOptions&)>;

/// What to try once more with: `options` that leave out the node that the engine named, and their
/// document.
struct RetryWithout {
  GeneratorOptions options;
  std::string config;
};

/// Logs the node that the engine named with its reason and returns what to try once more with.
/// Nothing when the refusal names no node, or when leaving it out changes nothing.
std::optional<RetryWithout> without_refused_node(std::string_view refusal, std::string_view config,
                                                 GeneratorOptions options,
                                                 const DocumentMaker& make);

}  // namespace nimbo
