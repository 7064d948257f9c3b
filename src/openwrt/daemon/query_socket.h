#pragma once

// The Unix socket on which the daemon answers the web interface's polls: one line in, one line out.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/descriptor.h"
#include "openwrt/router/daemon_query.h"

namespace nimbo {

/// Owns the socket's file and the thread that accepts its clients, one thread more for each.
class QuerySocket {
 public:
  /// Gives the reply, without a line break, to a request in UTF-8. Runs on many threads at once.
  using Responder = std::function<std::string(std::string_view request, std::stop_token)>;

  /// Serves at once. A socket that cannot be opened is only logged: polls then run as commands.
  /// A client has `patience` for its request, and as much to take the reply.
  QuerySocket(std::string path, Responder respond, Millis patience = 5s);
  /// Waits for the responders, which it has asked to stop.
  ~QuerySocket() { close(); }

  /// Removes the socket and takes no more clients. Does not wait.
  void close();

 private:
  void accept_clients(int listener, std::stop_token stop) const;
  void serve(int client, std::stop_token stop) const;

  const std::string path_;
  const Responder respond_;
  const Millis patience_;
  std::jthread acceptor_;
};

}  // namespace nimbo
