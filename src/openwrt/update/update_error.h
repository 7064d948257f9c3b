#pragma once

#include <string>
#include <variant>

#include "base/format.h"
#include "base/result.h"

namespace nimbo {

/// A key and parameters that the page explains, or a plain text that it shows as it is.
using UpdateError = std::variant<CoreError, std::string>;

template <typename T>
using UpdateResult = Result<T, UpdateError>;

template <typename... Params>
std::unexpected<UpdateError> fail_update(std::string_view key, const Params&... params) {
  return fail(UpdateError(core_error_with_params(key, {fmt::to_string(params)...})));
}

template <typename... Args>
std::unexpected<UpdateError> fail_update_text(fmt::format_string<Args...> format, Args&&... args) {
  return fail(UpdateError(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace nimbo
