#pragma once

#include "base/json_fwd.h"
#include "base/result.h"

namespace nimbo {

/// Checks each server address in the user's DNS document. The first bad one gives a "luci_dns_*"
/// key, with the label of its field and, where there is one, the part at fault. A fake-ip range
/// that is not an IPv4 prefix gives "luci_dns_fakeip_range_not_ipv4" with the range.
Result<void> validate_dns_document(const Json& document);

}  // namespace nimbo
