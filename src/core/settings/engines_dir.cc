#include "core/settings/engines_dir.h"

#include "base/files.h"
#include "base/path.h"
#include "storage/store_names.h"

namespace nimbo {

std::string engines_dir(std::string_view data_dir) {
  std::string path = join_path(resolve_data_dir(data_dir), "engines");
  (void)create_real_directory(path);
  return path;
}

}  // namespace nimbo
