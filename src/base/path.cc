#include "base/path.h"

#include "base/text.h"

namespace nimbo {

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  return path.append(name);
}

std::string_view file_name(std::string_view path) {
  path = trim_end(path, "/");
  return path.substr(path.rfind('/') + 1);
}

std::string_view parent_path(std::string_view path) {
  std::string_view parent = trim_end(path, "/");
  parent.remove_suffix(file_name(parent).size());
  parent = trim_end(parent, "/");
  return parent.empty() && path.starts_with('/') ? path.substr(0, 1) : parent;
}

}  // namespace nimbo
