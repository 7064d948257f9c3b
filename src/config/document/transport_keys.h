#pragma once

#include "base/json_fwd.h"
#include "node/protocol.h"

namespace nimbo {

/// Writes `network` and its options; nothing for TCP. The engine has no QUIC transport, which its
/// callers leave out.
void append_transport_opts(OrderedJson& proxy, const Transport& transport);

}  // namespace nimbo
