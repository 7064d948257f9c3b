#pragma once

#include <optional>
#include <string>

#include "core/engine_control/custom_exits.h"

namespace nimbo {

struct GeneratorOptions;
class StartTracker;

/// The custom exits that one configuration chains with its nodes.
struct ExitChain {
  std::optional<CustomExit> exit{};  ///< Never one that is switched off.
  std::optional<CustomExit> second_exit{};
  WarpMode warp_mode = WarpMode::WarpOverProxy;

  bool exit_is(ExitType type) const { return exit && exit->exit_type == type; }
  void add_to(GeneratorOptions& options) const;
};

/// "server:port", or "none".
std::string exit_address_text(const std::optional<CustomExit>& exit);

/// Replaces each WARP account of the chain by a new one, where one can be registered.
ExitChain exit_chain_for_start(const std::string& data_dir, const ExitChoice& choice,
                               StartTracker& tracker);

/// Replaces only the second account, and only one that exists.
ExitChain exit_chain_for_reload(const std::string& data_dir, const ExitChoice& choice);

}  // namespace nimbo
