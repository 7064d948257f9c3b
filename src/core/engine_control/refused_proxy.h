#pragma once

// The last wall against a node that the engine will not load: when it refuses a configuration and
// names a proxy, the start or the reload tries once more without that node.

#include <optional>
#include <string>
#include <string_view>

#include "config/generator_options.h"

namespace nimbo {

struct RefusedProxy {
  std::string name;
  std::string reason;
};

/// The proxy that the engine named in `refusal` ("proxy N: reason", N counting from 0 in the
/// document's `proxies`), looked up in `config`, the document that it refused. Nothing when the
/// refusal names no proxy of the document.
std::optional<RefusedProxy> find_refused_proxy(std::string_view refusal, std::string_view config);

/// `options` with the node that the engine named left out, logged with its reason; nothing when
/// it named no node, or one that is left out already.
std::optional<GeneratorOptions> without_refused_node(std::string_view refusal,
                                                     std::string_view config,
                                                     GeneratorOptions options);

}  // namespace nimbo
