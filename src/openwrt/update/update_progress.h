#pragma once

// How `update-apply` tells `update-progress`, another process, how far it is. A failed write is
// ignored: the update matters more than its progress bar.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "openwrt/update/update_error.h"

namespace nimbo {

/// The file in the temporary directory where the two processes meet.
std::string update_progress_path();

/// `status` is "downloading", "done" or "error".
void write_update_progress(int percent, std::string_view status, std::string_view key,
                           const std::vector<std::string>& params = {});
void write_update_failure(const UpdateError& error);

/// What was written last; the status "idle" before any update.
Json read_update_progress();

}  // namespace nimbo
