#include "base/version.h"

#include <algorithm>

#include "base/text.h"

namespace nimbo {

std::vector<uint64_t> parse_version_parts(std::string_view version) {
  version = trim(version);
  if (starts_with_ignore_ascii_case(version, "v")) version.remove_prefix(1);

  std::vector<uint64_t> numbers;
  for (const std::string_view part : split(version, '.')) {
    numbers.push_back(parse_integer<uint64_t>(part.substr(0, part.find('-'))).value_or(0));
  }
  return numbers;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  std::vector<uint64_t> left = parse_version_parts(a);
  std::vector<uint64_t> right = parse_version_parts(b);
  const size_t length = std::max(left.size(), right.size());
  left.resize(length);
  right.resize(length);
  return left <=> right;
}

}  // namespace nimbo
