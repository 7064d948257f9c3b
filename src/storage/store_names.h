#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// Where the stores live: `data_dir` itself, or its parent when its last component names an engine
/// ("mihomo", "xray" or "sing-box").
std::string resolve_data_dir(std::string_view data_dir);

/// The file name of a logical store in `dir`, such as "219efce5.9a1e". It depends on `dir` as it
/// is spelt (a trailing "/" counts), or on the text of the file "dgid" there when one exists.
std::string opaque_file_name(std::string_view dir, std::string_view logical_name);

/// `dir` without its trailing "/", a "/" and `opaque_file_name`.
std::string opaque_file_path(std::string_view dir, std::string_view logical_name);

/// Gives a store that still has its plain name its opaque one, unless that exists already.
/// Failures are only logged.
void migrate_to_opaque_name(std::string_view dir, std::string_view plain_name,
                            std::string_view logical_name);

}  // namespace nimbo
