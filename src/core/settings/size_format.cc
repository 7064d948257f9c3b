#include "core/settings/size_format.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "base/format.h"

namespace nimbo {
namespace {

struct Unit {
  std::string_view name;
  int decimals;
};

/// Each of `units` is 1024 times the one before it.
std::string format_scaled(int64_t count, std::initializer_list<Unit> units) {
  double value = static_cast<double>(std::max<int64_t>(count, 0));
  const Unit* unit = units.begin();
  for (; value >= 1024 && unit + 1 != units.end(); ++unit) value /= 1024;
  return fmt::format("{:.{}f} {}", value, unit->decimals, unit->name);
}

}  // namespace

std::string format_bytes(int64_t bytes) {
  return format_scaled(bytes, {{"B", 0}, {"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}});
}

std::string format_speed(int64_t bytes_per_second) {
  return format_scaled(bytes_per_second, {{"B/s", 0}, {"KB/s", 1}, {"MB/s", 1}, {"GB/s", 1}});
}

}  // namespace nimbo
