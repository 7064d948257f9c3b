#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.h"
#include "engine/output_capture.h"
#include "engine/output_ring.h"

namespace nimbo {

struct EngineSpawnSpec {
  std::string_view engine_name;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<uint32_t> gid;
  std::string_view config;  ///< For standard input.
  Millis config_write_limit = 10s;
  std::string_view data_dir;
  bool detach = false;  ///< In a session of its own, writing to a log file in `data_dir`.
};

/// Writes the configuration and closes the pipe.
IoResult<void> write_engine_config(UniqueFd input, std::string_view config, Millis limit);
/// The text of that operation's failure.
std::string describe_config_write_error(IoError error, Millis limit);

/// An engine that is our child, and whose output goes to the run log and to a ring. Unless it is
/// detached it is killed with this object. One thread at a time may use it.
class EngineProcess {
 public:
  /// Returns once the engine has taken its configuration. A failure leaves no process behind.
  /// `ring` must outlive the result.
  static TextResult<std::unique_ptr<EngineProcess>> spawn(const EngineSpawnSpec& spec,
                                                          OutputRing& ring);

  EngineProcess(std::string_view engine_name, Child child, OutputRing& ring);

  Child& child() { return child_; }

  /// Nothing while it runs; -1 after a signal.
  std::optional<int> exit_code();

  /// Kills and reaps it, detached or not.
  IoResult<void> kill();

  /// Brings the ring up to date with all that the engine has printed so far.
  void take_in_output();

 private:
  void add_line(std::string line);
  void read_detach_log();

  const std::string engine_name_;
  OutputRing& ring_;
  std::string detach_log_;    ///< Empty unless the output goes there.
  size_t detach_cursor_ = 0;  ///< How many lines of that log are dealt with.
  std::optional<OutputCapture> capture_;
  Child child_;  ///< Last, so that it ends first and the capture takes in its last lines.
};

}  // namespace nimbo
