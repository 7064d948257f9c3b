#pragma once

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

/// Signs in, stores the session and refreshes the nodes. A failed refresh does not fail the login.
Json run_login(const Invocation& call);

/// Ends every daemon, gives the network back and forgets the account. The router's settings stay.
Json run_logout(const Invocation& call);

}  // namespace nimbo
