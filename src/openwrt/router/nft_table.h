#pragma once

// Our nftables tables, each changed in one transaction of `nft -f -`: the kernel puts the new rules
// in place of the old in a single step, and keeps the old ones when it refuses any of the new.

#include <string_view>

#include "base/result.h"

namespace nimbo {

/// Puts `definition`, the text of `table inet <name> { … }`, in place of the table of that name,
/// whether there is one or not. After a failure the table is as it was.
TextResult<void> replace_nft_table(std::string_view name, std::string_view definition);

/// Removes the table, if there is one. What cannot be removed is logged.
void delete_nft_table(std::string_view name);

bool nft_table_exists(std::string_view name);

}  // namespace nimbo
