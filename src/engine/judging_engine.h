#pragma once

// An engine that stays up to judge documents of nodes. Judging a list costs a document for each
// odd node in it, and on a router a start of the engine costs more than its reading of a few
// hundred nodes: sent to one engine through its controller, each document costs the reading alone.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/child.h"
#include "base/clock.h"
#include "engine/config_test.h"
#include "engine/progress_wait.h"
#include "net/http.h"

namespace nimbo {

/// One engine process whose controller, on a unix socket in a folder of its own that only we may
/// enter, judges each document that it is sent with the reading of the engine's test, and in the
/// same words. What it takes it runs, so give it nothing but `proxies`, which open no port.
/// Thread-safe: documents may be judged side by side. The handle ends the engine with it.
class JudgingEngine {
 public:
  /// Starts `binary` in `dir`, which it makes, and waits for the controller within `bound`, kept
  /// while the engine works at its start. Nothing when it cannot start, ends, or does not answer.
  static std::unique_ptr<JudgingEngine> start(const std::string& binary, const std::string& dir,
                                              ProgressBound bound, std::stop_token stop = {});

  JudgingEngine(const JudgingEngine&) = delete;
  JudgingEngine& operator=(const JudgingEngine&) = delete;
  ~JudgingEngine();

  /// The engine's verdict on `config`, answered by `deadline`. Nothing where it gave none: it has
  /// ended, the time ran out, a stop came, or it dropped the request, as it does where a document
  /// makes it panic. Its test can be asked then.
  std::optional<ConfigTest> judge(const std::string& config, Instant deadline,
                                  std::stop_token stop = {});

  /// Whether the process has ended.
  bool ended();

 private:
  JudgingEngine(Child child, std::string socket);

  bool answers(Instant deadline, std::stop_token stop);

  std::mutex mutex_;  ///< Guards `child_`.
  Child child_;
  const std::string socket_;
  HttpClient client_;
};

}  // namespace nimbo
