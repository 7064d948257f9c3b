#include "base/environment.h"

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace nimbo {

std::optional<std::string> get_env(const char* name) {
  const char* const value = std::getenv(name);
  if (!value) return std::nullopt;
  return value;
}

std::string temp_directory() {
  const std::string directory = get_env("TMPDIR").value_or("");
  return directory.empty() ? "/tmp" : directory;
}

std::optional<std::string> current_executable() {
  const IoResult<std::string> path = read_link("/proc/self/exe");
  if (!path) return std::nullopt;
  return std::string(strip_suffix(*path, " (deleted)").value_or(*path));
}

}  // namespace nimbo
