#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbo {
namespace {

constexpr int kStreamCount = 3;
constexpr int kReportFd = kStreamCount;

/// One standard stream: the descriptor that the child gets, and our end when it is a pipe.
struct Stream {
  UniqueFd theirs;
  UniqueFd ours;
};

IoResult<Stream> open_stream(Stdio stdio, bool is_input) {
  Stream stream;
  if (stdio.kind == Stdio::Kind::Piped) {
    Pipe pipe = TRY(make_pipe());
    stream = {std::move(pipe.write_end), std::move(pipe.read_end)};
    if (is_input) std::swap(stream.theirs, stream.ours);
  } else if (stdio.kind == Stdio::Kind::Null) {
    stream.theirs = TRY(open_file("/dev/null", O_RDWR));
  } else {
    stream.theirs.reset(::fcntl(stdio.fd, F_DUPFD_CLOEXEC, kStreamCount));
    if (!stream.theirs) return fail_errno();
  }
  return stream;
}

std::vector<std::string> environment_for(const SpawnOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : options.env) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

std::vector<char*> null_terminated(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

/// Everything the child needs, made beforehand: between fork and exec it may not allocate.
struct Launch {
  const SpawnOptions& options;
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::array<int, kStreamCount> streams;
  int report_fd;
};

/// Writes why the child failed for the parent to read, and gives the child's exit status.
int report_errno(int report_fd) {
  const int code = errno;
  std::ignore = ::write(report_fd, &code, sizeof code);
  return 127;
}

// Our own descriptors are close-on-exec, but those that we inherited may not be.
void close_from(int first) {
  if (::syscall(SYS_close_range, first, ~0u, 0) == 0) return;
  for (int fd = first; fd < 1024; ++fd) ::close(fd);
}

// The child shares our memory until its exec, so it calls the kernel directly where the C library
// would act for every thread of the process it thinks it is in (setgid does). For the same reason
// it never calls exit or a function that does not return: it ends by returning from the function
// that clone started, which leaves by the kernel's exit alone. Neither a sanitizer's exit handlers
// nor its unwinding of the stack, which is ours, may run there.
int execute(const Launch& launch) {
  for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const SpawnOptions& options = launch.options;
  if (options.new_session && ::syscall(SYS_setsid) < 0) return report_errno(launch.report_fd);
#ifdef SYS_setgid32
  constexpr long kSetGid = SYS_setgid32;  // Where SYS_setgid takes 16 bits.
#else
  constexpr long kSetGid = SYS_setgid;
#endif
  if (options.gid && ::syscall(kSetGid, *options.gid) < 0) return report_errno(launch.report_fd);
  for (int fd = 0; fd < kStreamCount; ++fd) {
    if (::dup2(launch.streams[fd], fd) < 0) return report_errno(launch.report_fd);
  }
  if (launch.report_fd != kReportFd) ::dup3(launch.report_fd, kReportFd, O_CLOEXEC);
  close_from(kReportFd + 1);

  ::execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
  return report_errno(kReportFd);
}

/// Room for a child's calls until its exec, of which it has two: its own and a grandchild's.
class ChildStacks {
 public:
  static constexpr size_t kSize = 64 * 1024;
  void* top(size_t which) { return bytes_.data() + (which + 1) * kSize; }

 private:
  alignas(16) std::array<std::byte, 2 * kSize> bytes_;
};

/// Starts `run(argument)` in a child that shares our memory and runs on `stack` until its exec or
/// its end, while we wait, as with vfork: a fork would copy the page tables of all that we hold,
/// and each page that we write next would fault. No handler of ours may run in the child, so
/// signals wait until it has reset them.
IoResult<pid_t> spawn_sharing_memory(int (*run)(void*), void* argument, void* stack) {
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(run, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
  const IoError error;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(error);
  return pid;
}

struct ChildStart {
  const Launch& launch;
  ChildStacks& stacks;
};

int run(void* start) { return execute(static_cast<ChildStart*>(start)->launch); }

// The grandchild is the init process's once the child ends, which it does once the grandchild has
// run exec.
int run_orphan(void* argument) {
  ChildStart& start = *static_cast<ChildStart*>(argument);
  if (::clone(run, start.stacks.top(1), CLONE_VM | CLONE_VFORK | SIGCHLD, argument) < 0)
    return report_errno(start.launch.report_fd);
  return 0;
}

enum class Parent { Us, Init };

struct Spawned {
  pid_t pid;
  std::array<Stream, kStreamCount> streams;
};

void wait_until_gone(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

IoResult<Spawned> spawn_process(const SpawnOptions& options, Parent parent) {
  const std::optional<std::string> program =
      options.argv.at(0).contains('/') ? options.argv[0] : find_in_path(options.argv[0]);
  if (!program) return fail_errno(ENOENT);

  Stream input = TRY(open_stream(options.input, true));
  Stream output = TRY(open_stream(options.output, false));
  Stream error = TRY(open_stream(options.error, false));
  Pipe report = TRY(make_pipe());
  const std::vector<std::string> environment = environment_for(options);
  const Launch launch{options,
                      *program,
                      null_terminated(options.argv),
                      null_terminated(environment),
                      {input.theirs.get(), output.theirs.get(), error.theirs.get()},
                      report.write_end.get()};

  const auto stacks = std::make_unique_for_overwrite<ChildStacks>();
  ChildStart start{launch, *stacks};
  const pid_t pid =
      TRY(spawn_sharing_memory(parent == Parent::Init ? run_orphan : run, &start, stacks->top(0)));

  // A successful exec closes the pipe with nothing written.
  report.write_end.reset();
  int code = 0;
  while (::read(report.read_end.get(), &code, sizeof code) < 0 && errno == EINTR) {
  }
  if (code != 0 || parent == Parent::Init) wait_until_gone(pid);
  if (code != 0) return fail_errno(code);
  return Spawned{pid, {std::move(input), std::move(output), std::move(error)}};
}

}  // namespace

std::string ExitStatus::to_string() const {
  return code ? fmt::format("exit status: {}", *code)
              : fmt::format("signal: {}", signal.value_or(0));
}

IoResult<Child> Child::spawn(const SpawnOptions& options) {
  Spawned spawned = TRY(spawn_process(options, Parent::Us));
  Child child;
  child.pid_ = spawned.pid;
  child.exit_fd_.reset(int(::syscall(SYS_pidfd_open, spawned.pid, 0)));
  child.input_ = std::move(spawned.streams[STDIN_FILENO].ours);
  child.output_ = std::move(spawned.streams[STDOUT_FILENO].ours);
  child.error_ = std::move(spawned.streams[STDERR_FILENO].ours);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// What this handle held goes to `other`, and ends with it.
Child& Child::operator=(Child&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(status_, other.status_);
  std::swap(detached_, other.detached_);
  std::swap(exit_fd_, other.exit_fd_);
  std::swap(input_, other.input_);
  std::swap(output_, other.output_);
  std::swap(error_, other.error_);
  return *this;
}

Child::~Child() {
  if (pid_ != 0 && !detached_) kill();
}

std::optional<ExitStatus> Child::try_wait() { return reap(WNOHANG); }

std::optional<ExitStatus> Child::wait_for(Clock::duration limit, std::stop_token stop) {
  const Instant deadline = Clock::now() + limit;
  while (!try_wait() && Clock::now() < deadline && !stop.stop_requested()) {
    wait_ready(exit_fd(), POLLIN, next_look(deadline), stop);
  }
  return status_;
}

Instant Child::next_look(Instant deadline) const {
  return exit_fd_ ? deadline : std::min(deadline, Clock::now() + 5ms);
}

IoResult<void> Child::signal(int number) {
  if (pid_ != 0 && !status_ && ::kill(pid_, number) < 0) return fail_errno();
  return {};
}

ExitStatus Child::kill() {
  std::ignore = signal(SIGKILL);
  return *reap(0);
}

std::optional<ExitStatus> Child::reap(int flags) {
  while (!status_) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, flags);
    if (reaped == 0) break;
    if (reaped > 0) {
      status_ = WIFEXITED(status) ? ExitStatus{.code = WEXITSTATUS(status)}
                                  : ExitStatus{.signal = WTERMSIG(status)};
    } else if (errno != EINTR) {
      status_ = ExitStatus{.code = -1};  // SIGCHLD is ignored, and the kernel kept no status.
    }
  }
  return status_;
}

IoResult<void> spawn_detached(SpawnOptions options) {
  options.new_session = true;
  TRY(spawn_process(options, Parent::Init));
  return {};
}

std::optional<std::string> find_in_path(std::string_view name) {
  const std::string search_path = get_env("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin");
  for (const std::string_view directory : split(search_path, ':')) {
    if (directory.empty()) continue;
    std::string candidate = join_path(directory, name);
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace nimbo
