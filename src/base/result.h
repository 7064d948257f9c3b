#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/core_error.h"

namespace nimbo {

template <typename T, typename Error = CoreError>
using Result = std::expected<T, Error>;

/// For operations whose failure is one line of text, meant for a log or an envelope.
template <typename T>
using TextResult = Result<T, std::string>;

/// `return fail(error);`
template <typename Error>
[[nodiscard]] std::unexpected<std::decay_t<Error>> fail(Error&& error) {
  return std::unexpected<std::decay_t<Error>>(std::forward<Error>(error));
}

/// `return fail_with("engine_not_running");`
[[nodiscard]] inline std::unexpected<CoreError> fail_with(std::string_view code) {
  return fail(core_error_new(code));
}

/// The same value, or the error as `convert` turns it: `TRY(map_error(step(), map_engine_error))`.
template <typename T, typename Error, typename Convert>
auto map_error(Result<T, Error> result, Convert&& convert)
    -> Result<T, std::decay_t<std::invoke_result_t<Convert, Error>>> {
  if (!result) return fail(std::forward<Convert>(convert)(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

}  // namespace nimbo

/// The value of a `Result`; on an error, returns that error from the enclosing function.
/// Use it as a statement or to initialise a variable, not among the arguments of a call.
#define TRY(...)                                                          \
  __extension__({                                                         \
    auto try_result = (__VA_ARGS__);                                      \
    if (!try_result) return ::nimbo::fail(std::move(try_result).error()); \
    *std::move(try_result);                                               \
  })
