#pragma once

// Parsing, printing and looking into JSON without exceptions. Records are read with
// base/json_record.h.

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_fwd.h"
#include "base/result.h"

namespace nimbo {

/// Says what is wrong and where, and never quotes the document: it may hold secrets.
struct JsonError {
  enum class Kind { Syntax, Eof, Data, Limit };

  Kind kind = Kind::Data;
  std::string message;
  size_t line = 0;  ///< From 1; 0 when there is no position.
  size_t column = 0;

  std::string to_string() const;
};

template <typename T>
using JsonResult = Result<T, JsonError>;

/// What a key given twice in one object does. Either way its last value stands; `Refuse` also
/// marks the key for `is_repeated_key`, so that a record refuses a repeat of one of its own keys
/// and lets an unknown member or a map's entry repeat (base/json_record.h does).
enum class RepeatedKeys { LastWins, Refuse };

/// The whole text as one value, nested at most 127 deep.
JsonResult<Json> parse_json(std::string_view text, RepeatedKeys repeated = RepeatedKeys::LastWins);

/// What a text from outside may make the reader build. A text over a limit is refused whole, as
/// soon as the limit is passed and before more of it is built.
struct JsonLimits {
  size_t max_bytes = SIZE_MAX;   ///< Of the text; a longer one is refused unread.
  size_t max_values = SIZE_MAX;  ///< Built, of any kind, the nested ones included.
  size_t max_object_members = SIZE_MAX;
  /// Of an object at the top only these members are built; the others are checked and passed
  /// over, so that a long section that no one reads costs no memory. Empty builds them all.
  std::span<const std::string_view> kept_keys;
};

JsonResult<Json> parse_json(std::string_view text, const JsonLimits& limits,
                            RepeatedKeys repeated = RepeatedKeys::LastWins);
JsonResult<OrderedJson> parse_ordered_json(std::string_view text);

/// The number of elements when the text is one array that `parse_json` would accept; nothing when
/// it is no array or does not parse. It builds no value, so it costs a fraction of a parse.
std::optional<size_t> json_array_size(std::string_view text);

/// On one line, or indented by two. Bytes that are not UTF-8 become U+FFFD.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
std::string dump_json_pretty(const Json& value);
std::string dump_json_pretty(const OrderedJson& value);

/// The member; null when it is missing or `object` is no object. So calls can be nested.
const Json& member(const Json& object, std::string_view key);
const Json& member(Json&& object, std::string_view key) = delete;

/// Whether a text parsed with `RepeatedKeys::Refuse` gave the object `key` more than once.
bool is_repeated_key(const Json& object, std::string_view key);
/// Whether a member's name is such a mark, which is no member of the text.
bool is_repeat_mark(std::string_view key);
/// Removes every such mark from a value, as one that is kept or written out again must be.
void drop_repeat_marks(Json& value);

/// The elements of an array or the members of an object; none for any other value.
const Json::array_t& elements(const Json& array);
const Json::object_t& members(const Json& object);

/// Each gives nothing for a value of another type: "1" is no number, and 1.0 is no integer.
std::optional<std::string_view> as_text(const Json& value);
std::optional<bool> as_bool(const Json& value);
std::optional<double> as_double(const Json& value);

template <std::integral T>
std::optional<T> as_integer(const Json& value) {
  const auto narrow = [](auto number) {
    return std::in_range<T>(number) ? std::optional(static_cast<T>(number)) : std::nullopt;
  };
  if (value.is_number_unsigned()) return narrow(value.get<uint64_t>());
  if (value.is_number_integer()) return narrow(value.get<int64_t>());
  return std::nullopt;
}

/// The member's text; `fallback` when it is missing or no text.
std::string text_at(const Json& object, std::string_view key, std::string_view fallback = {});

}  // namespace nimbo

/// An absent optional is written as null.
template <typename T>
struct nlohmann::adl_serializer<std::optional<T>> {
  template <typename AnyJson>
  static void to_json(AnyJson& json, const std::optional<T>& value) {
    json = value ? AnyJson(*value) : AnyJson();
  }
};
