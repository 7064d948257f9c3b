#pragma once

// Paths as text. Nothing here touches the disk or normalises: store names depend on the spelling.

#include <string>
#include <string_view>

namespace nimbo {

/// With one "/" between the two, unless `directory` is empty or ends in one.
std::string join_path(std::string_view directory, std::string_view name);

/// The last component; trailing slashes do not count. "/x/y/" gives "y".
std::string_view file_name(std::string_view path);
/// What stands before it: "/x/y/" gives "/x", "/x" gives "/", and "x" gives "".
std::string_view parent_path(std::string_view path);

}  // namespace nimbo
