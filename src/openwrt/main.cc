#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "base/descriptor.h"
#include "openwrt/cli/dispatch.h"

namespace {

// Or the first file that we open would become standard output.
void reopen_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> words(argv + (argc > 0), argv + argc);
  const auto cli = nimbo::parse_command_line(words);
  if (cli) return nimbo::run_command(*cli);

  const auto& [status, text] = cli.error();
  std::ignore = nimbo::write_all(status == 0 ? STDOUT_FILENO : STDERR_FILENO, text);
  return status;
}
