#include "openwrt/commands/invocation.h"

#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"

namespace nimbo {

const std::string& Invocation::text(std::string_view name) const {
  return arguments.at(std::string(name));
}

uint64_t Invocation::number(std::string_view name) const {
  return parse_integer<uint64_t>(text(name)).value();
}

bool Invocation::flag(std::string_view name) const { return text(name) == "true"; }

std::optional<std::string> Invocation::optional_text(std::string_view name) const {
  if (!arguments.contains(name)) return std::nullopt;
  return text(name);
}

std::string_view Invocation::log_level() const {
  return verbose == 0 ? "info" : verbose == 1 ? "debug" : "trace";
}

std::string_view normalize_lang(std::string_view lang) {
  lang = trim(lang);
  return lang == "zh_tw" || lang == "zh_TW" || lang == "zh_hant" ? "zh_Hant" : lang;
}

bool parse_switch(std::string_view value) {
  const std::string word = to_lower(trim(value));
  return word == "1" || word == "true" || word == "on" || word == "yes";
}

TextResult<std::string> read_stdin_secret() {
  constexpr size_t kMaxLineBytes = 64 * kKiB;
  std::string input;
  while (!input.contains('\n') && input.size() <= kMaxLineBytes) {
    char buffer[4 * kKiB];
    const IoResult<size_t> count = read_some(STDIN_FILENO, buffer);
    if (!count) return fail(count.error().to_string());
    if (*count == 0) break;
    input.append(buffer, *count);
  }

  const std::string_view line = split(input, '\n').front();
  if (line.size() > kMaxLineBytes) return fail("line is too long");
  if (!is_utf8(line)) return fail("line is not UTF-8");
  return std::string(trim_end(line, "\r"));
}

TextResult<std::string> read_url_argument(const Invocation& call) {
  return call.flag("url-stdin") ? read_stdin_secret() : call.text("url");
}

}  // namespace nimbo
