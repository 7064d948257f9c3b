#pragma once

#include <span>

#include "base/result.h"
#include "config/document/node_names.h"
#include "config/document/outbounds.h"
#include "config/generator_options.h"

namespace nimbo {

/// Why the options' custom exit, which must be present, cannot be written, if it cannot. A second
/// WARP account that cannot be written is left out of the chain instead.
TextResult<void> check_custom_exit(const GeneratorOptions& options);

/// Chains the options' custom exit, which must be present, with the nodes in `outbounds`: adds its
/// proxies and groups, and sets the main target. Fails when the exit cannot be written.
TextResult<void> add_custom_exit(Outbounds& outbounds, std::span<const NamedNode> nodes,
                                 const GeneratorOptions& options);

}  // namespace nimbo
