#include "openwrt/daemon/query_dispatch.h"

#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "core/nimbo_core.h"
#include "net/url.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/groups.h"
#include "openwrt/commands/logs.h"
#include "openwrt/commands/user_info.h"
#include "openwrt/router/daemon_query.h"
#include "panel/ui_locale.h"

namespace nimbo {
namespace {

constexpr uint64_t kDefaultTailLines = 200;

Json in_turn(std::mutex& turn, const std::stop_token& stop, const auto& poll) {
  const std::lock_guard lock(turn);
  // The daemon's exit does not wait for a whole queue to be served.
  return stop.stop_requested() ? error_value("daemon stopping") : poll();
}

}  // namespace

std::string QueryDispatch::answer(std::string_view request, std::stop_token stop) {
  std::string_view lang;
  std::vector<std::string_view> arguments;
  for (const std::string_view word : split_whitespace(request)) {
    if (const auto value = strip_prefix(word, "lang="); value && !value->empty()) {
      lang = *value;
    } else {
      arguments.push_back(word);
    }
  }
  speak(normalize_lang(lang));
  return dump_json(run(arguments, std::move(stop)));
}

void QueryDispatch::speak(std::string_view lang) {
  // Setting it is logged, and the log is on flash.
  const auto current = lang_.lock();
  if (*current == lang) return;
  *current = lang;
  set_ui_locale(lang);
}

Json QueryDispatch::run(std::span<const std::string_view> arguments, std::stop_token stop) {
  const auto argument = [&](size_t at) { return at < arguments.size() ? arguments[at] : ""; };
  const std::string_view query = argument(0);
  if (query == "status")
    return in_turn(status_turn_, stop, [&] { return status_.cmd_status(core_, stop); });
  if (query == "stats") return in_turn(stats_turn_, stop, [&] { return stats_.cmd_stats(core_); });
  if (query == "groups")
    return in_turn(groups_turn_, stop, [&] { return cmd_groups(core_, stop); });
  if (query == "user_info") return cmd_user_info(core_, core_.data_dir(), stop);
  if (query == kJudgeChosenNode) {
    const std::string name = percent_decode(argument(1));
    return ok_envelope(judged_node_json(core_.engine_control().judge_chosen_node(name)));
  }
  if (query == "log_tail") {
    return cmd_log_tail(core_.data_dir(),
                        parse_integer<uint64_t>(argument(1)).value_or(kDefaultTailLines));
  }
  return error_value(fmt::format("unknown query: {}", query));
}

}  // namespace nimbo
