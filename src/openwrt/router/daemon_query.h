#pragma once

// The daemon's query socket, as other processes reach it: one line in, one line out.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "core/engine_control/engine_control.h"

namespace nimbo {

std::string query_socket_path(const std::string& data_dir);

/// The daemon's reply to `request` (one line, without its line break); nothing when no daemon
/// listens, or none replies by `deadline`.
std::optional<std::string> ask_daemon(const std::string& data_dir, std::string_view request,
                                      Instant deadline);

// A node chosen while it waits to be judged is the daemon's to judge: it owns the engine and the
// nodes that wait for it.

/// The first word of the request, which is followed by the node's name, percent-encoded.
inline constexpr std::string_view kJudgeChosenNode = "judge_chosen_node";

/// The `data` of the daemon's reply.
Json judged_node_json(const WaitingNodeJudged& judged);

/// Nothing when no daemon answers by `deadline`, or its reply cannot be read.
std::optional<WaitingNodeJudged> ask_daemon_to_judge(const std::string& data_dir,
                                                     std::string_view name, Instant deadline);

}  // namespace nimbo
