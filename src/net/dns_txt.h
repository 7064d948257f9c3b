#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace nimbo {

struct DnsTxtQuery {
  std::string domain;
  /// The name servers to ask, as "192.0.2.1", "192.0.2.1:5353" or "[2001:db8::1]:53". The system's
  /// own resolver is never asked: on a router it may lead into a proxy that is down.
  std::vector<std::string> servers;
  /// For one question to one server.
  std::chrono::milliseconds timeout = std::chrono::seconds(3);
  int attempts = 2;
};

/// The domain's TXT records in the order of the answer, the strings of each joined; they may hold
/// any bytes. A domain without such a record is an error. Takes at most `timeout` * `attempts`.
TextResult<std::vector<std::string>> query_dns_txt(const DnsTxtQuery& query,
                                                   std::stop_token stop = {});

}  // namespace nimbo
