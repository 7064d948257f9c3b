#include "base/debug_form.h"

namespace nimbo {

std::string quote_text(std::string_view text) {
  constexpr std::string_view kSpecial = "\"\\\n\r\t";
  constexpr std::string_view kEscapes = "\"\\nrt";

  std::string quoted = "\"";
  for (const unsigned char c : text) {
    if (const size_t special = kSpecial.find(c); special != kSpecial.npos) {
      quoted += {'\\', kEscapes[special]};
    } else if (c < 0x20 || c == 0x7F) {
      quoted += fmt::format("\\u{{{:x}}}", c);
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

}  // namespace nimbo
