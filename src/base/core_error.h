#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// The error of every core operation. The web interface translates `code` and fills in `params`.
struct CoreError {
  std::string code;  ///< A stable snake_case key with a family prefix: "net_timeout".
  std::vector<std::string> params;
  std::optional<std::string> detail;

  /// "code[first|second]: detail", without the parts that are absent.
  std::string to_string() const;

  bool operator==(const CoreError&) const = default;
};

CoreError core_error_new(std::string_view code);
CoreError core_error_with_params(std::string_view code, std::vector<std::string> params);

/// What a failure says about trying again, perhaps by another road.
enum class ErrorClass { None, Network, CdnBlocked, AuthRejected };

ErrorClass error_class(std::string_view code);
std::string_view to_string(ErrorClass error_class);

}  // namespace nimbo
