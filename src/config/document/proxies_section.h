#pragma once

#include <span>

#include "base/result.h"
#include "config/document/outbounds.h"
#include "config/generator_options.h"

namespace nimbo {

/// The nodes that the engine can load, their selector, and the custom exit. Fails when there is
/// nothing to connect through.
TextResult<Outbounds> build_outbounds(std::span<const StandardNode> nodes,
                                      const GeneratorOptions& options);

}  // namespace nimbo
