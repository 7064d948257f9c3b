#include "net/dns_txt.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <algorithm>
#include <optional>

#include "base/bytes.h"
#include "base/descriptor.h"
#include "base/scope_exit.h"
#include "base/text.h"

namespace nimbo {
namespace {

using Records = TextResult<std::vector<std::string>>;

Records parse_answer(const unsigned char* answer, int size) {
  ares_txt_ext* strings = nullptr;
  if (const int status = ares_parse_txt_reply_ext(answer, size, &strings); status != ARES_SUCCESS) {
    return fail(ares_strerror(status));
  }
  const ScopeExit release([&] { ares_free_data(strings); });

  std::vector<std::string> records;
  for (const ares_txt_ext* next = strings; next; next = next->next) {
    if (next->record_start || records.empty()) records.emplace_back();
    records.back() += as_chars(next->txt, next->length);
  }
  if (records.empty()) return fail(ares_strerror(ARES_ENODATA));
  return records;
}

void on_answer(void* outcome, int status, int, unsigned char* answer, int size) {
  *static_cast<std::optional<Records>*>(outcome) =
      status == ARES_SUCCESS ? parse_answer(answer, size) : fail(ares_strerror(status));
}

/// Waits a little for the channel's sockets, and lets it act on them and on its time-outs.
void drive(ares_channel channel, Instant deadline, const StopEvent& stop) {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  const unsigned wanted = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
  std::vector<pollfd> watched;
  for (unsigned i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    const short events =
        (wanted >> i & 1 ? POLLIN : 0) | (wanted >> (i + ARES_GETSOCK_MAXNUM) & 1 ? POLLOUT : 0);
    if (events != 0) watched.push_back({sockets[i], events, 0});
  }
  watched.push_back({stop.fd(), POLLIN, 0});
  ::poll(watched.data(), watched.size(), int(std::min<Millis>(time_until(deadline), 50ms).count()));
  watched.pop_back();

  for (const pollfd& socket : watched) {
    ares_process_fd(channel, socket.revents & ~POLLOUT ? socket.fd : ARES_SOCKET_BAD,
                    socket.revents & POLLOUT ? socket.fd : ARES_SOCKET_BAD);
  }
}

}  // namespace

Records query_dns_txt(const DnsTxtQuery& query, std::stop_token stop) {
  if (query.servers.empty()) return fail("no name server");
  const Instant deadline = Clock::now() + query.timeout * query.attempts;

  // The servers share each attempt's time, or a silent first one would use up all of it.
  ares_options options{.flags = ARES_FLAG_EDNS,
                       .timeout = int(query.timeout.count() / query.servers.size()) + 1,
                       .tries = query.attempts};
  std::optional<Records> outcome;
  ares_channel channel = nullptr;
  int status =
      ares_init_options(&channel, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) return fail(ares_strerror(status));
  const ScopeExit release([&] { ares_destroy(channel); });
  status = ares_set_servers_ports_csv(channel, join(query.servers, ",").c_str());
  if (status != ARES_SUCCESS) return fail(ares_strerror(status));

  const StopEvent stop_event(stop);
  ares_query(channel, query.domain.c_str(), ns_c_in, ns_t_txt, on_answer, &outcome);
  while (!outcome) {
    if (stop.stop_requested()) return fail(ares_strerror(ARES_ECANCELLED));
    if (Clock::now() >= deadline) return fail(ares_strerror(ARES_ETIMEOUT));
    drive(channel, deadline, stop_event);
  }
  return *std::move(outcome);
}

}  // namespace nimbo
