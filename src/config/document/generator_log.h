#pragma once

#include "log/log.h"

namespace nimbo {

/// The target that all sections of the generator log under.
inline constexpr LogTarget kGeneratorLog{"proxy_config::mihomo"};

}  // namespace nimbo
