#pragma once

// fmt, taught to print our own types: a record with a `to_string()` member, and an enumeration with
// a free `to_string(value)`.

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

template <typename Record>
requires requires(const Record& record) { std::string_view(record.to_string()); }
struct fmt::formatter<Record> : fmt::formatter<std::string_view> {
  auto format(const Record& record, fmt::format_context& context) const {
    return formatter<std::string_view>::format(record.to_string(), context);
  }
};

template <typename Enum>
requires std::is_enum_v<Enum> && requires(Enum value) { std::string_view(to_string(value)); }
struct fmt::formatter<Enum> : fmt::formatter<std::string_view> {
  auto format(Enum value, fmt::format_context& context) const {
    return formatter<std::string_view>::format(to_string(value), context);
  }
};
