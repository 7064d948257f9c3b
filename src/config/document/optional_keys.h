#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace nimbo {

/// Present and not empty.
template <typename Container>
bool is_filled(const std::optional<Container>& value) {
  return value && !value->empty();
}

template <typename T>
void set_if_present(OrderedJson& mapping, std::string_view key, const std::optional<T>& value) {
  if (value) mapping[key] = *value;
}

template <typename Container>
void set_if_filled(OrderedJson& mapping, std::string_view key,
                   const std::optional<Container>& value) {
  if (is_filled(value)) mapping[key] = *value;
}

}  // namespace nimbo
