#pragma once

#include "base/json_fwd.h"
#include "base/result.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

struct OwConfig;

Json run_node_health(const Invocation& call);
Json run_node_fault_notice(const Invocation& call);
Json run_ack_node_fault_notice(const Invocation& call);

/// What a health check needs. The error is "luci_not_logged_in" or "engine_not_running".
TextResult<void> require_session_and_engine(const OwConfig& config);

}  // namespace nimbo
