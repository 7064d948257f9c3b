#pragma once

// The breaker trips in the daemon's memory. This record shows it to other processes, for as long as
// the daemon lives. With an empty `data_dir` there is never a record.

#include <string>
#include <string_view>

#include "base/descriptor.h"

namespace nimbo {

/// Records a trip of this process's breaker. An empty `reason` removes the record, unless it is
/// that of another live process. Failures are only logged.
void persist_breaker_reason(std::string_view data_dir, const std::string& reason);

/// The reason that another live process has recorded; empty when there is none.
std::string foreign_breaker_reason(std::string_view data_dir);

/// Whoever owns it. A record that is not there is a success.
IoResult<void> remove_breaker_record(std::string_view data_dir);

}  // namespace nimbo
