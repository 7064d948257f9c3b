#pragma once

#include <cstddef>
#include <stop_token>

#include "base/file_memo.h"
#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"
#include "openwrt/router/ow_config.h"

namespace nimbo {

class NimboCore;

/// The web interface's main poll. Thread-safe.
class StatusPoll {
 public:
  /// Never fails: what cannot be read shows its default. The application settings must be loaded.
  Json cmd_status(NimboCore& core, std::stop_token stop = {});

 private:
  struct Stored {
    OwConfig config;  ///< Without the nodes and their delays.
    size_t node_count = 0;
  };

  static Stored load_stored(const std::string& data_dir);

  FileMemo<Stored> stored_;
};

Json run_status(const Invocation& call);

}  // namespace nimbo
