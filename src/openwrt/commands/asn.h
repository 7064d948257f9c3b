#pragma once

// The ASN database takes longer to download than the web interface waits for a call. So a worker
// process fetches it, and leaves the outcome in a temporary file for the polls to find.

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

Json run_asn_status(const Invocation& call);

/// Starts the worker, unless the database is there or on its way. With "blocking", is the worker.
Json run_asn_download(const Invocation& call);

}  // namespace nimbo
