#pragma once

#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/json_fwd.h"
#include "openwrt/commands/stats.h"
#include "openwrt/commands/status.h"

namespace nimbo {

class NimboCore;

/// Answers the query socket's requests as the commands would, but with the daemon's core, whose
/// application settings the daemon keeps up to date. Thread-safe.
class QueryDispatch {
 public:
  explicit QueryDispatch(NimboCore& core) : core_(core) {}

  /// The envelope, on one line, for "status", "stats", "groups", "user_info" or "log_tail [COUNT]",
  /// and for the judging of a chosen node that waits (`kJudgeChosenNode`). "lang=LANG" may stand
  /// anywhere among the words. A `QuerySocket::Responder`.
  std::string answer(std::string_view request, std::stop_token stop);

 private:
  void speak(std::string_view lang);
  Json run(std::span<const std::string_view> arguments, std::stop_token stop);

  NimboCore& core_;
  /// These three hold the engine's whole node or connection list, or run `nft`. A crowd that asked
  /// at once would take all of a router's memory, so those who ask the same thing take turns.
  std::mutex status_turn_, stats_turn_, groups_turn_;
  StatusPoll status_;
  StatsPoll stats_;
  Guarded<std::string> lang_;
};

}  // namespace nimbo
