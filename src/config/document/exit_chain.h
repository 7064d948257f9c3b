#pragma once

#include <span>

#include "base/result.h"
#include "config/document/node_names.h"
#include "config/document/outbounds.h"
#include "config/generator_options.h"

namespace nimbo {

/// Chains the options' custom exit, which must be present, with the nodes in `outbounds`: adds its
/// proxies and groups, and sets the main target. Fails when a WireGuard exit cannot be built.
TextResult<void> add_custom_exit(Outbounds& outbounds, std::span<const NamedNode> nodes,
                                 const GeneratorOptions& options);

}  // namespace nimbo
