#pragma once

// TXT records from the public DNS over HTTPS. Plain DNS is never asked: whoever is on the path can
// forge its answers, and the records name the operator's documents, update packages among them.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace nimbo {

/// The domain's TXT records in the order of the answer, the strings of each joined. The resolver's
/// certificate is verified; the request goes through `pre_proxy` when that is usable. A reply with
/// no answer section is an error; one without TXT records gives none.
TextResult<std::vector<std::string>> query_txt_over_https(
    const std::string& domain, const std::optional<std::string>& pre_proxy);

/// The text of one record as the resolver writes it: one or more quoted strings, joined, with the
/// escapes of the zone file format undone. Text without quotes stands as it is.
std::string txt_record_text(std::string_view data);

}  // namespace nimbo
