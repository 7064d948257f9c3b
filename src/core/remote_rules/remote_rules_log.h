#pragma once

#include "log/log.h"

namespace nimbo {

/// The target that all of the remote-rules component logs under.
inline constexpr LogTarget kRemoteRulesLog{"proxy_ffi::nimbo_core::remote_rules"};

}  // namespace nimbo
