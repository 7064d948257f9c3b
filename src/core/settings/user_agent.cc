#include "core/settings/user_agent.h"

#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace nimbo {
namespace {

std::string_view version_or_zero(std::string_view version) {
  return is_blank(version) ? "0.0.0" : trim(version);
}

}  // namespace

std::string default_user_agent(std::string_view app_id, std::string_view version) {
  std::vector<std::string_view> pieces = split(app_id, '.');
  std::erase(pieces, "");
  if (pieces.size() > 1) pieces.pop_back();
  return fmt::format("{}/{}", pieces.empty() ? "App" : pieces.back(), version_or_zero(version));
}

std::string apply_version_template(std::string_view text, std::string_view version) {
  constexpr std::string_view kPlaceholder = "{version}";
  std::string expanded;
  while (!text.empty()) {
    const bool found = starts_with_ignore_ascii_case(text, kPlaceholder);
    expanded += found ? version_or_zero(version) : text.substr(0, 1);
    text.remove_prefix(found ? kPlaceholder.size() : 1);
  }
  return expanded;
}

}  // namespace nimbo
