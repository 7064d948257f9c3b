#pragma once

// Our nftables rules, changed in transactions of `nft -f -`: the kernel puts the new rules in place
// of the old in a single step, and keeps the old ones when it refuses any of the new.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbo {

/// The commands that put `definition`, the text of `table inet <name> { … }`, in place of the
/// table of that name, whether there is one or not.
std::string nft_table_replacement(std::string_view name, std::string_view definition);

/// Runs `script` as one transaction. After a failure the rules are as they were.
TextResult<void> load_nft_script(std::string_view script);

/// Removes the table, if there is one. What cannot be removed is logged.
void delete_nft_table(std::string_view name);

/// The ruleset as `nft -a list ruleset` prints it, with handles: one look at what there is to undo.
struct NftRuleset {
  std::string listing;

  /// Whether it holds the table `inet <name>`.
  bool has_table(std::string_view name) const;
};

/// Nothing when nft cannot list it.
std::optional<NftRuleset> list_nft_ruleset();

bool nft_table_exists(std::string_view name);

}  // namespace nimbo
