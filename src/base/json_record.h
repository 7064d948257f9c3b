#pragma once

// Reading typed records out of JSON, strictly or leniently.
//
// `read_json(json, out)` fills `out` and says whether the value had its type. A record joins in by
// declaring its own overload, and can then be an element of a list, a map or an optional.

#include <initializer_list>
#include <map>
#include <vector>

#include "base/json.h"

namespace nimbo {

bool read_json(const Json& json, std::string& out);
bool read_json(const Json& json, bool& out);
bool read_json(const Json& json, double& out);
bool read_json(const Json& json, Json& out);

template <std::integral T>
bool read_json(const Json& json, T& out) {
  const std::optional<T> number = as_integer<T>(json);
  if (number) out = *number;
  return number.has_value();
}

template <typename T>
bool read_json(const Json& json, std::optional<T>& out);
template <typename T>
bool read_json(const Json& json, std::vector<T>& out);
template <typename T>
bool read_json(const Json& json, std::map<std::string, T>& out);

/// The value as a `T`; nothing when any part of it has the wrong type.
template <typename T>
std::optional<T> json_as(const Json& json) {
  T value{};
  if (!read_json(json, value)) return std::nullopt;
  return value;
}

template <typename T>
bool read_json(const Json& json, std::optional<T>& out) {
  out = json.is_null() ? std::nullopt : json_as<T>(json);
  return out || json.is_null();
}

template <typename T>
bool read_json(const Json& json, std::vector<T>& out) {
  out.clear();
  for (const Json& element : elements(json)) {
    if (!read_json(element, out.emplace_back())) return false;
  }
  return json.is_array();
}

template <typename T>
bool read_json(const Json& json, std::map<std::string, T>& out) {
  out.clear();
  for (const auto& [key, value] : members(json)) {
    if (is_repeat_mark(key)) continue;
    if (!read_json(value, out[key])) return false;
  }
  return json.is_object();
}

/// Lenient: a member that is missing or has the wrong type leaves the field as it is.
template <typename T>
void read_member(const Json& object, std::string_view key, T& field) {
  if (auto value = json_as<T>(member(object, key))) field = *std::move(value);
}

/// Strict: a member of the wrong type, or a missing required one, refuses the record, and so does
/// a member that a text parsed with `RepeatedKeys::Refuse` gave twice. Unknown members are ignored.
///
///     return RecordReader(json).required("url", url).optional({"useProxy", "use_proxy"}, on).ok();
class RecordReader {
 public:
  /// A member's name, and the other spelling that is accepted in its place.
  struct Key {
    Key(const char* name, const char* alias = nullptr) : name(name), alias(alias) {}
    const char* name;
    const char* alias;
  };

  explicit RecordReader(const Json& object);

  template <typename T>
  RecordReader& required(Key key, T& field) {
    if (!find(key)) refuse("missing field", key);
    return optional(key, field);
  }

  /// A missing member leaves the field as it is.
  template <typename T>
  RecordReader& optional(Key key, T& field) {
    if (is_given_twice(key)) refuse("duplicate field", key);
    const Json* value = find(key);
    if (value && !read_json(*value, field)) refuse("invalid value for field", key);
    return *this;
  }

  bool ok() const { return !error_; }
  /// The first fault found.
  JsonResult<void> finish() const;

 private:
  const Json* find(Key key) const;
  bool is_given_twice(Key key) const;
  void refuse(std::string_view fault, Key key);

  const Json& object_;
  std::optional<std::string> error_;
};

}  // namespace nimbo
