#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

class NimboCore;
struct OwConfig;

/// Fetches the node list and stores it, where a running daemon will notice it. A failure leaves the
/// stored list alone, unless the user's subscriptions replace all others and hold no node.
Json cmd_refresh(NimboCore& core);

Json run_refresh(const Invocation& call);

/// Offers the daemon's engine, if it answers, to the fetches that ask for the local proxy.
void inject_engine_proxy_port(NimboCore& core, const OwConfig& config);

}  // namespace nimbo
