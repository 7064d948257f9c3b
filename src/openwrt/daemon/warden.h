#pragma once

// A full daemon's changes to the network must not outlive it, however it ends: SIGKILL, or the
// kernel short of memory, gives it no chance to undo them, and its engine soon follows it, for its
// output leads to the daemon. Its warden is a copy of the daemon, made before the first thread,
// that does nothing but wait for the daemon's end. When the daemon has gone without standing it
// down, the warden gives the network back, still holding the lock on the router's network that it
// shares with the daemon, so that no new daemon begins before it is done.

#include <sys/types.h>

#include <functional>

#include "base/descriptor.h"
#include "base/result.h"

namespace nimbo {

class Warden {
 public:
  /// Forks the warden, which runs `give_back` once this process has ended without destroying the
  /// warden, and then exits. Only while this process has a single thread: the copy has no other.
  static IoResult<Warden> start(std::function<void()> give_back);

  Warden(Warden&& other) noexcept;
  Warden& operator=(Warden&&) = delete;
  /// Stands the warden down, for the daemon has given the network back itself.
  ~Warden();

 private:
  Warden(pid_t pid, UniqueFd daemon_alive) : pid_(pid), daemon_alive_(std::move(daemon_alive)) {}

  pid_t pid_;
  UniqueFd daemon_alive_;  ///< The pipe's end whose closing the warden waits for.
};

}  // namespace nimbo
