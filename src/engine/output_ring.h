#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace nimbo {

/// The newest lines that an engine has printed. Thread-safe. It has a lock of its own, so reading
/// an engine's output never waits for a start or a stop.
class OutputRing {
 public:
  static constexpr size_t kCapacity = 2000;

  void push(std::string line);
  /// Forgets the lines; `total` keeps counting.
  void clear();

  /// How many lines were ever pushed: a cursor for `since`.
  uint64_t total() const;

  /// Both give the oldest line first.
  std::vector<std::string> since(uint64_t cursor) const;
  std::vector<std::string> tail(size_t count) const;

 private:
  std::vector<std::string> newest(uint64_t count) const;

  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  uint64_t total_ = 0;
};

}  // namespace nimbo
