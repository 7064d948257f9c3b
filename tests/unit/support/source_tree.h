#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// The absolute path of a file of this project: `source_path("tests/lab/sandbox")`.
std::string source_path(std::string_view relative);

}  // namespace nimbo
