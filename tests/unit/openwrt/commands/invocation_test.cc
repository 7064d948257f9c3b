#include "openwrt/commands/invocation.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TextResult<std::string> read_secret_from(std::string_view input) {
  const TempDir dir;
  const std::string path = join_path(dir.path(), "input");
  EXPECT_TRUE(write_file_atomically(path, input));

  const UniqueFd original(::dup(STDIN_FILENO));
  const ScopeExit restore([&] { ::dup2(original.get(), STDIN_FILENO); });
  ::dup2(open_file(path, O_RDONLY).value().get(), STDIN_FILENO);
  return read_stdin_secret();
}

TEST(StdinSecret, IsTheFirstLineWithItsSpaces) {
  const std::string longest(64 * kKiB, 'x');
  EXPECT_EQ(read_secret_from(" pass word \r\r\n\xFF").value(), " pass word ");
  EXPECT_EQ(read_secret_from("unended").value(), "unended");
  EXPECT_EQ(read_secret_from("").value(), "");
  EXPECT_EQ(read_secret_from(longest + "\n").value(), longest);

  EXPECT_FALSE(read_secret_from(longest + "x\n"));
  EXPECT_FALSE(read_secret_from("\xFF\n"));
}

}  // namespace
}  // namespace nimbo
