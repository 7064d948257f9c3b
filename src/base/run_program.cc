#include "base/run_program.h"

#include <poll.h>

#include <algorithm>

namespace nimbo {
namespace {

using Kind = RunError::Kind;

std::unexpected<RunError> fail_as(Kind kind, int code) { return fail(RunError{kind, {code}}); }

/// Hands the input to the program as fast as it reads, then closes its pipe.
class Feeder {
 public:
  Feeder(UniqueFd pipe, std::string_view input) : pipe_(std::move(pipe)), rest_(input) {
    if (pipe_) set_nonblocking(pipe_.get());
  }

  pollfd watch() const { return {pipe_.get(), POLLOUT, 0}; }

  void feed() {
    if (!pipe_) return;
    const IoResult<size_t> count = write_some(pipe_.get(), rest_);
    rest_.remove_prefix(count.value_or(0));
    // A program that quits without reading tells so by its exit status.
    if (rest_.empty() || (!count && count.error().code != EAGAIN)) pipe_.reset();
  }

 private:
  UniqueFd pipe_;
  std::string_view rest_;
};

/// Gathers one output stream.
class Collector {
 public:
  Collector(UniqueFd pipe, size_t limit) : pipe_(std::move(pipe)), limit_(limit) {
    set_nonblocking(pipe_.get());
  }

  pollfd watch() const { return {pipe_.get(), POLLIN, 0}; }

  /// Takes what is there now. False when that is more than the limit.
  bool drain() {
    char buffer[16 * kKiB];
    while (pipe_) {
      const IoResult<size_t> count = read_some(pipe_.get(), buffer);
      if (!count && count.error().code == EAGAIN) break;
      const size_t size = count.value_or(0);
      if (size > limit_ - text_.size()) return false;
      if (size == 0) pipe_.reset();
      text_.append(buffer, size);
    }
    return true;
  }

  std::string take() { return std::move(text_); }

 private:
  UniqueFd pipe_;
  size_t limit_;
  std::string text_;
};

}  // namespace

Result<ProgramOutput, RunError> run_program(std::vector<std::string> argv,
                                            const RunOptions& options) {
  const Instant deadline = Clock::now() + options.timeout;
  IoResult<Child> child =
      Child::spawn({.argv = std::move(argv),
                    .input = options.input.empty() ? Stdio::null() : Stdio::piped(),
                    .output = Stdio::piped(),
                    .error = Stdio::piped(),
                    .new_session = options.new_session});
  if (!child) return fail_as(Kind::Spawn, child.error().code);

  Feeder input(child->take_input(), options.input);
  Collector out(child->take_output(), options.max_output);
  Collector err(child->take_error(), options.max_output);
  const StopEvent stop(options.stop);
  Instant next_look = Clock::now() + options.look;
  for (;;) {
    // The status first: once the program has ended, all that it wrote is in the pipes.
    const std::optional<ExitStatus> status = child->try_wait();
    if (!out.drain() || !err.drain()) return fail_as(Kind::TooMuchOutput, EFBIG);
    if (status) return ProgramOutput{*status, out.take(), err.take()};
    if (options.stop.stop_requested()) return fail_as(Kind::Stopped, ECANCELED);
    const Instant now = Clock::now();
    if (now >= deadline) return fail_as(Kind::TimedOut, ETIMEDOUT);
    if (options.keep_waiting && now >= next_look) {
      if (!options.keep_waiting(child->pid(), now)) return fail_as(Kind::TimedOut, ETIMEDOUT);
      next_look = now + options.look;
    }
    input.feed();

    pollfd watched[] = {input.watch(),
                        out.watch(),
                        err.watch(),
                        {child->exit_fd(), POLLIN, 0},
                        {stop.fd(), POLLIN, 0}};
    const Instant wake = options.keep_waiting ? std::min(deadline, next_look) : deadline;
    ::poll(watched, std::size(watched), int(time_until(child->next_look(wake)).count()));
  }
}

}  // namespace nimbo
