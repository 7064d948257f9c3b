#include "config/port_list.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace nimbo {
namespace {

constexpr size_t kMaxRanges = 28;

bool is_bound(std::string_view text) {
  return parse_digits<uint64_t>(trim_end(trim_start(text, "[ ]"), "[ ]")).has_value();
}

bool is_range(std::string_view text) {
  if (text.empty()) return true;
  const std::vector<std::string_view> bounds = split(trim(text), '-');
  return bounds.size() <= 2 && std::ranges::all_of(bounds, is_bound);
}

}  // namespace

bool is_port_list(std::string_view text) {
  text = trim(text);
  if (text == "*") return true;
  const std::string list = replace_all(text, ",", "/");
  const std::vector<std::string_view> ranges = split(list, '/');
  return ranges.size() <= kMaxRanges && std::ranges::all_of(ranges, is_range);
}

}  // namespace nimbo
