#include "base/json_record.h"

#include "base/format.h"

namespace nimbo {
namespace {

template <typename Value, typename Field>
bool assign_if_present(const std::optional<Value>& value, Field& field) {
  if (value) field = *value;
  return value.has_value();
}

}  // namespace

bool read_json(const Json& json, std::string& out) { return assign_if_present(as_text(json), out); }
bool read_json(const Json& json, bool& out) { return assign_if_present(as_bool(json), out); }
bool read_json(const Json& json, double& out) { return assign_if_present(as_double(json), out); }

bool read_json(const Json& json, Json& out) {
  out = json;
  drop_repeat_marks(out);
  return true;
}

RecordReader::RecordReader(const Json& object) : object_(object) {
  if (!object.is_object()) error_ = fmt::format("expected an object, found {}", object.type_name());
}

JsonResult<void> RecordReader::finish() const {
  if (error_) return fail(JsonError{.message = *error_});
  return {};
}

const Json* RecordReader::find(Key key) const {
  const Json::object_t& all = members(object_);
  auto found = all.find(std::string_view(key.name));
  if (found == all.end() && key.alias) found = all.find(std::string_view(key.alias));
  return found == all.end() ? nullptr : &found->second;
}

bool RecordReader::is_given_twice(Key key) const {
  if (is_repeated_key(object_, key.name)) return true;
  return key.alias && (is_repeated_key(object_, key.alias) || (find(key.name) && find(key.alias)));
}

void RecordReader::refuse(std::string_view fault, Key key) {
  if (!error_) error_ = fmt::format("{} `{}`", fault, key.name);
}

}  // namespace nimbo
