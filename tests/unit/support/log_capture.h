#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace nimbo {

/// Collects the log lines of all threads, at every level, while it lives. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  /// The lines so far, each as "LEVEL target: message\n".
  std::string text() const;
  bool contains(std::string_view piece) const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace nimbo
