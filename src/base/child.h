#pragma once

// The one way a process is started. To run a program to its end, use base/run_program.h.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/descriptor.h"

namespace nimbo {

/// How a process ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  /// "exit status: 1" or "signal: 9"
  std::string to_string() const;
};

/// Where one of a child's standard streams leads.
struct Stdio {
  enum class Kind { Null, Piped, Descriptor };

  static Stdio null() { return {}; }
  static Stdio piped() { return {Kind::Piped}; }
  /// The child gets a copy; `fd` stays the caller's.
  static Stdio from(int fd) { return {Kind::Descriptor, fd}; }

  Kind kind = Kind::Null;
  int fd = -1;
};

struct SpawnOptions {
  std::vector<std::string> argv;  ///< A first word without "/" is looked up in PATH.
  std::vector<std::pair<std::string, std::string>> env;  ///< On top of our own environment.
  Stdio input;
  Stdio output;
  Stdio error;
  std::optional<gid_t> gid;
  bool new_session = false;
};

/// A child process, which is killed and reaped with its handle. It starts with no blocked or
/// ignored signal and no descriptor but its three streams. One thread at a time may use the handle.
class Child {
 public:
  /// Fails when the program cannot be found or executed.
  static IoResult<Child> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }

  /// Our ends of the streams that were `piped`; each can be taken once.
  UniqueFd take_input() { return std::move(input_); }
  UniqueFd take_output() { return std::move(output_); }
  UniqueFd take_error() { return std::move(error_); }

  /// Nothing while the child runs. The status is kept, so it can be asked for again.
  std::optional<ExitStatus> try_wait();
  std::optional<ExitStatus> wait_for(Clock::duration limit, std::stop_token stop = {});

  /// Does nothing once the child has been reaped, so it never hits a reused process id.
  IoResult<void> signal(int number);
  /// SIGKILL, then waits.
  ExitStatus kill();

  /// Lets the child outlive this handle. Nobody reaps it while this process lives.
  void detach() { detached_ = true; }

  /// For `poll`: readable once the child has ended. Negative on a kernel without pidfd.
  int exit_fd() const { return exit_fd_.get(); }
  /// How long such a `poll` may sleep: to the deadline, or only briefly without that descriptor.
  Instant next_look(Instant deadline) const;

 private:
  Child() = default;
  std::optional<ExitStatus> reap(int flags);

  pid_t pid_ = 0;
  std::optional<ExitStatus> status_;
  bool detached_ = false;
  UniqueFd exit_fd_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_;
};

/// Starts a process in a session of its own, as a child of init, and does not wait for it.
/// Its streams cannot be `piped`.
IoResult<void> spawn_detached(SpawnOptions options);

/// The executable that `name` means in PATH.
std::optional<std::string> find_in_path(std::string_view name);

/// Whether any process, ours or not, has this id.
bool process_exists(pid_t pid);

}  // namespace nimbo
