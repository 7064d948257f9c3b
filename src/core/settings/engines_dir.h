#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// The folder for engine programs in the data directory. It is created if it can be.
std::string engines_dir(std::string_view data_dir);

}  // namespace nimbo
