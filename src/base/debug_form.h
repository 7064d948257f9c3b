#pragma once

// How log lines and detail texts spell compound values: `Some(1)`, `None`, `[("a", 2)]`.

#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace nimbo {

/// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);

template <typename T>
std::string debug_form(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return quote_text(value);
  } else if constexpr (requires { value.has_value(); }) {
    return value ? "Some(" + debug_form(*value) + ")" : "None";
  } else if constexpr (requires { value.second; }) {
    return "(" + debug_form(value.first) + ", " + debug_form(value.second) + ")";
  } else if constexpr (std::ranges::range<T>) {
    std::string list = "[";
    std::string_view separator;
    for (const auto& element : value) {
      list.append(std::exchange(separator, ", ")).append(debug_form(element));
    }
    return list + "]";
  } else {
    return fmt::format("{}", value);
  }
}

}  // namespace nimbo
