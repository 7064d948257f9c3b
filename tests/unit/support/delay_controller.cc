#include "support/delay_controller.h"

#include "base/format.h"
#include "base/text.h"
#include "net/url.h"

namespace nimbo {

DelayController::DelayController(Script script)
    : script_(std::move(script)),
      server_([this](const ServedRequest& request) { return answer(request); }) {}

std::vector<StandardNode> DelayController::nodes(const std::vector<std::string>& names) {
  std::vector<StandardNode> nodes;
  for (const std::string& name : names) nodes.emplace_back().name = name;
  return nodes;
}

HttpReply DelayController::answer(const ServedRequest& request) {
  const auto script = script_.lock();
  for (auto& [name, outcomes] : *script) {
    if (percent_decode(request.path) != "/proxies/" + name + "/delay") continue;
    const int outcome = outcomes.front();
    if (outcomes.size() > 1) outcomes.erase(outcomes.begin());
    if (outcome == kHangs) return HttpReply::hang();
    if (outcome != kFails) return HttpReply::json(fmt::format(R"({{"delay":{}}})", outcome));
  }
  return HttpReply::json("{}", 503);
}

}  // namespace nimbo
