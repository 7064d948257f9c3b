#include "openwrt/daemon/warden.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <utility>

#include "base/clock.h"
#include "openwrt/router/daemon_processes.h"

namespace nimbo {
namespace {

constexpr Millis kPauseAfterReadError = 100ms;
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stop_signals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  for (const int number : kStopSignals) ::sigaddset(&signals, number);
  return signals;
}

// Nothing is ever written to the pipe: only its end tells.
void wait_for_the_end(int daemon_alive) {
  char byte;
  for (;;) {
    const IoResult<size_t> read = read_some(daemon_alive, {&byte, 1});
    if (read && *read == 0) return;
    if (!read) sleep_for(kPauseAfterReadError);
  }
}

[[noreturn]] void keep_watch(int daemon_alive, const std::function<void()>& give_back) {
  // No longer a daemon to those who look for one, nor to a `kill` of every daemon.
  ::prctl(PR_SET_NAME, kWardenName);
  // A terminal's interrupt reaches the whole group, and the daemon answers it itself.
  for (const int number : kStopSignals) std::signal(number, SIG_IGN);
  const sigset_t stop = stop_signals();
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  // Whoever reads the daemon's output waits for no end of the warden's.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  wait_for_the_end(daemon_alive);
  give_back();
  ::_exit(EXIT_SUCCESS);  // The daemon's state, copied at the fork, is not the warden's to end.
}

}  // namespace

IoResult<Warden> Warden::start(std::function<void()> give_back) {
  Pipe pipe = TRY(make_pipe());
  // Until the warden ignores them: a signal meant for the daemons would end it too.
  const sigset_t stop = stop_signals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &stop, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    pipe.write_end.reset();
    keep_watch(pipe.read_end.get(), give_back);
  }
  const int forked = errno;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return fail_errno(forked);
  return Warden(pid, std::move(pipe.write_end));
}

Warden::Warden(Warden&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), daemon_alive_(std::move(other.daemon_alive_)) {}

Warden::~Warden() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace nimbo
