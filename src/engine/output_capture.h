#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/descriptor.h"

namespace nimbo {

/// Reads a process's two output pipes on a thread of its own, so that the process never blocks on
/// them, and hands over each line: without its line end, as valid UTF-8, and cut at 64 KiB.
class OutputCapture {
 public:
  /// Is called for one line at a time, on the capture's thread or on that of `drain`'s caller.
  using LineHandler = std::function<void(std::string line)>;

  OutputCapture(std::string_view label, UniqueFd output, UniqueFd error, LineHandler on_line);
  ~OutputCapture();

  /// Returns when every line that was written before the call has been handed over. Thread-safe.
  void drain();

 private:
  struct Stream {
    UniqueFd pipe;
    std::string line;  ///< As much as is kept of the line being read.
    int failures = 0;
    bool ended = false;
  };

  void run(std::stop_token stop);
  /// False when there is nothing to read just now.
  bool read_once(Stream& stream);
  void take(Stream& stream, std::string_view bytes);
  void finish_line(Stream& stream);
  void note_failure(Stream& stream, IoError error);

  const std::string label_;
  const LineHandler on_line_;
  std::mutex mutex_;
  std::array<Stream, 2> streams_;
  std::jthread thread_;
};

}  // namespace nimbo
