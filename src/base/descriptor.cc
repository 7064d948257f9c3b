#include "base/descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace nimbo {
namespace {

template <typename Call>
IoResult<size_t> retry_interrupted(Call call) {
  for (;;) {
    const ssize_t count = call();
    if (count >= 0) return count;
    if (errno != EINTR) return fail_errno();
  }
}

IoResult<size_t> write_once(int fd, std::string_view bytes) {
  return retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
}

/// Keeps a SIGPIPE that this thread raises from being delivered.
class SigpipeShield {
 public:
  SigpipeShield() {
    ::sigemptyset(&sigpipe_);
    ::sigaddset(&sigpipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }

  ~SigpipeShield() {
    constexpr timespec kNoWait{};
    ::sigtimedwait(&sigpipe_, nullptr, &kNoWait);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
};

}  // namespace

std::string IoError::to_string() const { return std::generic_category().message(code); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return fail_errno();
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

IoResult<size_t> read_some(int fd, std::span<char> buffer) {
  return retry_interrupted([&] { return ::read(fd, buffer.data(), buffer.size()); });
}

IoResult<std::string> read_all(int fd, size_t max_bytes, size_t expected_bytes) {
  std::string bytes;
  bytes.reserve(std::min(expected_bytes, max_bytes));
  char buffer[16 * 1024];
  for (;;) {
    const size_t count = TRY(read_some(fd, buffer));
    if (count == 0) return bytes;
    if (count > max_bytes - bytes.size()) return fail_errno(EFBIG);
    bytes.append(buffer, count);
  }
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t count = TRY(write_once(fd, bytes));
    bytes.remove_prefix(count);
  }
  return {};
}

IoResult<size_t> write_some(int fd, std::string_view bytes) {
  const SigpipeShield shield;
  return write_once(fd, bytes);
}

IoResult<void> write_before(int fd, std::string_view bytes, Instant deadline) {
  set_nonblocking(fd);
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return fail_errno(ETIMEDOUT);
    const IoResult<size_t> count = write_some(fd, bytes);
    if (!count && count.error().code != EAGAIN) return fail(count.error());
    bytes.remove_prefix(count.value_or(0));
  }
  return {};
}

bool wait_ready(int fd, short events, Instant deadline, std::stop_token stop) {
  const StopEvent stop_event(stop);
  pollfd watched[] = {{fd, events, 0}, {stop_event.fd(), POLLIN, 0}};
  do {
    ::poll(watched, std::size(watched), int(std::min<Millis>(time_until(deadline), 1h).count()));
    if (stop.stop_requested()) return false;
    if (watched[0].revents != 0) return true;
  } while (Clock::now() < deadline);
  return false;
}

StopEvent::StopEvent(std::stop_token stop)
    : event_(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC) : -1),
      on_stop_(std::move(stop), Signal{event_.get()}) {}

void StopEvent::Signal::operator()() const { ::eventfd_write(fd, 1); }

}  // namespace nimbo
