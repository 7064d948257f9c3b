#include "openwrt/router/daemon_query.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>

#include "base/descriptor.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "net/url.h"

namespace nimbo {
namespace {

constexpr size_t kMaxReplyBytes = 64 * kKiB;

using Outcome = WaitingNodeJudged::Outcome;

struct OutcomeName {
  Outcome outcome;
  std::string_view name;
};

constexpr OutcomeName kOutcomes[] = {
    {Outcome::NotWaiting, "not_waiting"},
    {Outcome::Joined, "joined"},
    {Outcome::Refused, "refused"},
    {Outcome::Undecided, "undecided"},
};

UniqueFd connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return {};
  path.copy(address.sun_path, path.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket &&
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
    socket.reset();
  return socket;
}

}  // namespace

std::string query_socket_path(const std::string& data_dir) { return data_dir + "/query.sock"; }

std::optional<std::string> ask_daemon(const std::string& data_dir, std::string_view request,
                                      Instant deadline) {
  const UniqueFd socket = connect_to(query_socket_path(data_dir));
  if (!socket || !write_before(socket.get(), std::string(request) + '\n', deadline))
    return std::nullopt;
  std::string reply;
  std::array<char, 4 * kKiB> buffer;
  while (reply.size() < kMaxReplyBytes && wait_ready(socket.get(), POLLIN, deadline)) {
    const IoResult<size_t> count = read_some(socket.get(), buffer);
    if (!count || *count == 0) break;
    reply.append(buffer.data(), *count);
    if (const size_t end = reply.find('\n'); end != reply.npos) return reply.substr(0, end);
  }
  return std::nullopt;
}

Json judged_node_json(const WaitingNodeJudged& judged) {
  const auto named = std::ranges::find(kOutcomes, judged.outcome, &OutcomeName::outcome);
  return {{"outcome", named->name}, {"reason", judged.reason}};
}

std::optional<WaitingNodeJudged> ask_daemon_to_judge(const std::string& data_dir,
                                                     std::string_view name, Instant deadline) {
  const std::optional<std::string> reply =
      ask_daemon(data_dir, fmt::format("{} {}", kJudgeChosenNode, percent_encode(name)), deadline);
  const Json envelope = parse_json(reply.value_or("")).value_or(Json());
  const Json& data = member(envelope, "data");
  const auto named = std::ranges::find(kOutcomes, text_at(data, "outcome"), &OutcomeName::name);
  if (named == std::end(kOutcomes)) return std::nullopt;
  return WaitingNodeJudged{.outcome = named->outcome, .reason = text_at(data, "reason")};
}

}  // namespace nimbo
