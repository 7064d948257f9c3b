#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/files.h"

namespace nimbo {

TempDir::TempDir() : path_(join_path(temp_directory(), "nimbo-test-XXXXXX")) {
  if (!::mkdtemp(path_.data())) throw std::runtime_error("cannot create " + path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::path(std::string_view name) const { return join_path(path_, name); }

std::string TempDir::write(std::string_view name, std::string_view content, mode_t mode) const {
  const std::string file = path(name);
  create_directories(std::string(parent_path(file))).value();
  write_file_atomically(file, content, {.mode = mode}).value();
  return file;
}

std::string TempDir::read(std::string_view name) const { return read_file(path(name)).value(); }

std::vector<std::string> TempDir::list() const { return list_directory(path_).value(); }

}  // namespace nimbo
