#include "base/json.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace nimbo {
namespace {

// The 128th level of arrays and objects is refused.
constexpr size_t kMaxDepth = 127;

// Starts the name of the member that marks a repeated key. The parser refuses bytes that are not
// UTF-8, so no key of a text can look like a mark.
constexpr char kRepeatMark = '\xFF';

std::string repeat_mark(std::string_view key) { return kRepeatMark + std::string(key); }

/// Builds a value from the parser's events, with the limits that the library's own builder lacks.
template <typename Value>
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, RepeatedKeys repeated, const JsonLimits& limits = {})
      : text_(text), repeated_(repeated), limits_(limits) {}

  JsonResult<Value> build() && {
    // The library takes a NUL for the end of the input, and would ignore what follows it.
    if (text_.size() > limits_.max_bytes) {
      refuse(JsonError::Kind::Limit, fmt::format("document over {} KiB", limits_.max_bytes / 1024));
    } else if (const size_t nul = text_.find('\0'); nul != text_.npos) {
      refuse_at(nul + 1);
    } else if (Value::sax_parse(text_, this)) {
      return std::move(root_);
    }
    return fail(std::move(error_));
  }

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(int64_t value) { return add(value); }
  bool number_unsigned(uint64_t value) { return add(value); }
  bool number_float(double value, const std::string&) { return add(value); }
  bool string(std::string& value) { return add(value); }
  bool binary(typename Value::binary_t&) { return false; }
  bool start_object(size_t) { return open(Value::value_t::object); }
  bool start_array(size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (skipped_depth_ > 0) return true;
    if (open_.size() == 1 && !limits_.kept_keys.empty() &&
        std::ranges::find(limits_.kept_keys, name) == limits_.kept_keys.end()) {
      skipping_member_ = true;
      return true;
    }
    Value& object = *open_.back();
    if (object.size() == limits_.max_object_members) {
      return refuse(JsonError::Kind::Limit, "object with too many members");
    }
    if (repeated_ == RepeatedKeys::Refuse && object.contains(name)) object[repeat_mark(name)];
    member_ = &object[name];
    return true;
  }

  bool parse_error(size_t position, const std::string&, const typename Value::exception&) {
    refuse_at(position);
    return false;
  }

 private:
  Value& place(Value value) {
    if (open_.empty()) return root_ = std::move(value);
    if (open_.back()->is_object()) return *member_ = std::move(value);
    return open_.back()->emplace_back(std::move(value));
  }

  bool add(Value value) {
    if (skipped_depth_ > 0 || std::exchange(skipping_member_, false)) return true;
    if (++values_ > limits_.max_values) return refuse(JsonError::Kind::Limit, "document too large");
    place(std::move(value));
    return true;
  }

  bool open(typename Value::value_t type) {
    if (open_.size() + skipped_depth_ == kMaxDepth) {
      return refuse(JsonError::Kind::Syntax, "recursion limit exceeded");
    }
    if (skipped_depth_ > 0 || std::exchange(skipping_member_, false)) {
      ++skipped_depth_;
      return true;
    }
    if (++values_ > limits_.max_values) return refuse(JsonError::Kind::Limit, "document too large");
    open_.push_back(&place(Value(type)));
    return true;
  }

  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  bool refuse(JsonError::Kind kind, std::string message) {
    error_ = {.kind = kind, .message = std::move(message)};
    return false;
  }

  void refuse_at(size_t bytes_read) {
    const bool at_end = bytes_read > text_.size();
    const std::string_view read = text_.substr(0, bytes_read);
    error_ = {.kind = at_end ? JsonError::Kind::Eof : JsonError::Kind::Syntax,
              .message = at_end ? "unexpected end of input" : "syntax error",
              .line = size_t(std::ranges::count(read, '\n')) + 1,
              .column = read.size() - (read.rfind('\n') + 1)};
  }

  std::string_view text_;
  RepeatedKeys repeated_;
  JsonLimits limits_;
  Value root_;
  std::vector<Value*> open_;
  Value* member_ = nullptr;
  size_t values_ = 0;
  bool skipping_member_ = false;  ///< The next value is that of a member passed over.
  size_t skipped_depth_ = 0;      ///< Of the arrays and objects open within such a value.
  JsonError error_;
};

/// Counts the elements of the outermost array, and checks the text as `TreeBuilder` does.
class ArrayCounter {
 public:
  std::optional<size_t> count(std::string_view text) && {
    if (text.find('\0') != text.npos || !Json::sax_parse(text, this) || !is_array_) return {};
    return elements_;
  }

  bool null() { return add(); }
  bool boolean(bool) { return add(); }
  bool number_integer(int64_t) { return add(); }
  bool number_unsigned(uint64_t) { return add(); }
  bool number_float(double, const std::string&) { return add(); }
  bool string(std::string&) { return add(); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string&) { return true; }
  bool parse_error(size_t, const std::string&, const Json::exception&) { return false; }

 private:
  bool add() {
    if (depth_ == 1) ++elements_;
    return true;
  }

  bool open(bool array) {
    if (depth_ == kMaxDepth) return false;
    if (depth_ == 0) is_array_ = array;
    add();
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  size_t elements_ = 0;
  bool is_array_ = false;
};

template <typename Value>
std::string dump(const Value& value, int indent) {
  return value.dump(indent, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

std::string JsonError::to_string() const {
  return line == 0 ? message : fmt::format("{} at line {} column {}", message, line, column);
}

JsonResult<Json> parse_json(std::string_view text, RepeatedKeys repeated) {
  return TreeBuilder<Json>(text, repeated).build();
}

JsonResult<Json> parse_json(std::string_view text, const JsonLimits& limits,
                            RepeatedKeys repeated) {
  return TreeBuilder<Json>(text, repeated, limits).build();
}

JsonResult<OrderedJson> parse_ordered_json(std::string_view text) {
  return TreeBuilder<OrderedJson>(text, RepeatedKeys::LastWins).build();
}

std::optional<size_t> json_array_size(std::string_view text) { return ArrayCounter().count(text); }

std::string dump_json(const Json& value) { return dump(value, -1); }
std::string dump_json(const OrderedJson& value) { return dump(value, -1); }
std::string dump_json_pretty(const Json& value) { return dump(value, 2); }
std::string dump_json_pretty(const OrderedJson& value) { return dump(value, 2); }

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json::object_t& all = members(object);
  const auto found = all.find(key);
  return found == all.end() ? kNull : found->second;
}

bool is_repeated_key(const Json& object, std::string_view key) {
  return members(object).contains(repeat_mark(key));
}

bool is_repeat_mark(std::string_view key) { return key.starts_with(kRepeatMark); }

void drop_repeat_marks(Json& value) {
  if (value.is_object()) {
    std::erase_if(value.get_ref<Json::object_t&>(),
                  [](const auto& entry) { return is_repeat_mark(entry.first); });
  }
  if (value.is_structured()) {
    for (Json& inner : value) drop_repeat_marks(inner);
  }
}

const Json::array_t& elements(const Json& array) {
  static const Json::array_t kNone;
  return array.is_array() ? array.get_ref<const Json::array_t&>() : kNone;
}

const Json::object_t& members(const Json& object) {
  static const Json::object_t kNone;
  return object.is_object() ? object.get_ref<const Json::object_t&>() : kNone;
}

std::optional<std::string_view> as_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get_ref<const std::string&>();
}

std::optional<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<double> as_double(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::string text_at(const Json& object, std::string_view key, std::string_view fallback) {
  return std::string(as_text(member(object, key)).value_or(fallback));
}

}  // namespace nimbo
