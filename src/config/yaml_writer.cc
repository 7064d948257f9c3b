#include "config/yaml_writer.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace nimbo {
namespace {

constexpr size_t kIndent = 2;

// Readers look no further than this for the colon after a key.
constexpr size_t kMaxSimpleKeyBytes = 1000;

constexpr std::string_view kTypedWords[] = {"y",   "n",    "yes",   "no",  "on",
                                            "off", "true", "false", "null"};

// What a reader refuses, drops or takes for a line break.
bool needs_escape(char32_t c) {
  return is_control(c) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool has_character_to_escape(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char next = first_char(text);
    if (needs_escape(next.code_point)) return true;
    text.remove_prefix(next.size);
  }
  return false;
}

// Numbers, dates and indicators all begin with an ASCII character that is no letter.
bool can_be_plain(std::string_view text) {
  if (text.empty() || text.ends_with(' ') || text.ends_with(':')) return false;
  if (!is_ascii_alpha(text.front()) && static_cast<unsigned char>(text.front()) < 0x80) {
    return false;
  }
  if (text.contains(": ") || text.contains(" #") || has_character_to_escape(text)) return false;
  return std::ranges::none_of(
      kTypedWords, [&](std::string_view word) { return equals_ignore_ascii_case(text, word); });
}

// YAML 1.1 wants a point in every fraction, also before an exponent.
std::string fraction_text(double number) {
  if (std::isnan(number)) return ".nan";
  if (std::isinf(number)) return number > 0 ? ".inf" : "-.inf";
  std::string text = fmt::to_string(number);
  if (!text.contains('.')) text.insert(std::min(text.find('e'), text.size()), ".0");
  return text;
}

bool is_block(const OrderedJson& value) { return value.is_structured() && !value.empty(); }

class YamlWriter {
 public:
  TextResult<std::string> write(const OrderedJson& document) && {
    node(document, 0);
    if (!is_utf8(out_)) return fail("a string is not valid UTF-8");
    return std::move(out_);
  }

 private:
  // Starts in the current line, which has reached column `indent`, and ends its last line.
  void node(const OrderedJson& value, size_t indent) {
    if (!is_block(value)) return scalar(value);
    for (auto entry = value.begin(); entry != value.end(); ++entry) {
      if (entry != value.begin()) out_.append(indent, ' ');
      if (value.is_object()) {
        key(entry.key(), indent);
        member_value(*entry, indent);
      } else {
        out_ += "- ";
        node(*entry, indent + kIndent);
      }
    }
  }

  void key(std::string_view name, size_t indent) {
    const size_t start = out_.size();
    string(name);
    if (out_.size() - start > kMaxSimpleKeyBytes) {
      out_.insert(start, "? ").append("\n").append(indent, ' ');
    }
    out_ += ':';
  }

  void member_value(const OrderedJson& member, size_t indent) {
    if (!is_block(member)) {
      out_ += ' ';
      return scalar(member);
    }
    const size_t inner = member.is_object() ? indent + kIndent : indent;
    out_.append("\n").append(inner, ' ');
    node(member, inner);
  }

  void scalar(const OrderedJson& value) {
    if (value.is_string()) {
      string(value.get_ref<const std::string&>());
    } else if (value.is_number_float()) {
      out_ += fraction_text(value.get<double>());
    } else {
      out_ += dump_json(value);
    }
    out_ += '\n';
  }

  void string(std::string_view text) {
    if (can_be_plain(text)) {
      out_ += text;
      return;
    }
    out_ += '"';
    while (!text.empty()) {
      const Utf8Char next = first_char(text);
      if (next.code_point == '"' || next.code_point == '\\') out_ += '\\';
      if (needs_escape(next.code_point)) {
        out_ += fmt::format("\\u{:04X}", static_cast<uint32_t>(next.code_point));
      } else {
        out_ += text.substr(0, next.size);
      }
      text.remove_prefix(next.size);
    }
    out_ += '"';
  }

  std::string out_;
};

}  // namespace

TextResult<std::string> write_yaml(const OrderedJson& mapping) {
  return YamlWriter().write(mapping);
}

}  // namespace nimbo
