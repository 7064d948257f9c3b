#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.h"
#include "base/files.h"

namespace nimbo {

struct RunOptions {
  std::string_view input;
  Millis timeout = 10s;
  size_t max_output = 16 * kMiB;  ///< For each of the two streams.
  bool new_session = false;
  std::stop_token stop;
  /// Asked with the program's id at least every `look` while it runs, once a look is due: a no
  /// ends the run as `TimedOut`. `timeout` bounds the run all the same.
  std::function<bool(pid_t pid, Instant now)> keep_waiting;
  Millis look = 200ms;
};

struct ProgramOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct RunError {
  enum class Kind { Spawn, TimedOut, Stopped, TooMuchOutput };

  Kind kind;
  IoError cause;

  std::string to_string() const { return cause.to_string(); }
};

/// Runs a program to its end, feeding its input and draining both outputs together. Any exit status
/// is a success here. It waits for the program, not for descendants that keep its pipes open; after
/// an error the program has been killed and reaped.
Result<ProgramOutput, RunError> run_program(std::vector<std::string> argv,
                                            const RunOptions& options = {});

}  // namespace nimbo
