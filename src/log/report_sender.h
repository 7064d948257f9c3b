#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"

namespace nimbo {

/// Where a Sentry project takes its envelopes.
struct ReportEndpoint {
  /// From "https://KEY@host/PROJECT".
  static std::optional<ReportEndpoint> from_dsn(std::string_view dsn);

  std::string url;
  std::string public_key;
};

/// Posts envelopes in the background, each once. Its thread starts with the first one, and what is
/// unsent when the sender ends is dropped. Thread-safe.
class ReportSender {
 public:
  ReportSender(ReportEndpoint endpoint, std::string client_name);

  void send(std::string envelope);
  /// Waits until nothing is unsent, or the time is up.
  void flush(Millis limit);

 private:
  void post_all(std::stop_token stop);

  const ReportEndpoint endpoint_;
  const std::string client_name_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> unsent_;  // The first may be on its way.
  std::jthread thread_;
};

}  // namespace nimbo
