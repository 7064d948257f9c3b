#include "support/source_tree.h"

#include "base/path.h"

namespace nimbo {

std::string source_path(std::string_view relative) { return join_path(NIMBO_SOURCE_DIR, relative); }

}  // namespace nimbo
