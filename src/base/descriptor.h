#pragma once

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"

namespace nimbo {

/// The failure of a system call.
struct IoError {
  int code = errno;

  bool is_missing() const { return code == ENOENT; }
  /// The C library's wording.
  std::string to_string() const;
};

template <typename T>
using IoResult = Result<T, IoError>;

/// `if (::call() < 0) return fail_errno();`
[[nodiscard]] inline std::unexpected<IoError> fail_errno(int code = errno) {
  return fail(IoError{code});
}

/// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

/// Both ends are close-on-exec.
IoResult<Pipe> make_pipe();
void set_nonblocking(int fd);

/// One read, repeated when a signal interrupts it. 0 is the end of the stream.
IoResult<size_t> read_some(int fd, std::span<char> buffer);
/// To the end of the stream; `EFBIG` when there is more than `max_bytes`.
IoResult<std::string> read_all(int fd, size_t max_bytes, size_t expected_bytes = 0);
IoResult<void> write_all(int fd, std::string_view bytes);

/// Writes to a pipe or a socket whose reader may stall or leave: `ETIMEDOUT` at the deadline, and
/// `EPIPE` rather than a SIGPIPE. Leaves the descriptor non-blocking.
IoResult<void> write_before(int fd, std::string_view bytes, Instant deadline);
/// One write to such a reader.
IoResult<size_t> write_some(int fd, std::string_view bytes);

/// Waits for poll's `events` or a hang-up. False at the deadline, or as soon as a stop is
/// requested.
bool wait_ready(int fd, short events, Instant deadline = Instant::max(), std::stop_token stop = {});

/// A descriptor that turns readable when a stop is requested, for use in a `poll`.
class StopEvent {
 public:
  explicit StopEvent(std::stop_token stop);

  /// Negative, which `poll` ignores, when no stop can come.
  int fd() const { return event_.get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const;
  };

  UniqueFd event_;
  std::stop_callback<Signal> on_stop_;
};

}  // namespace nimbo
