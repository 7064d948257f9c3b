#include "openwrt/cli/parser.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "openwrt/cli/help.h"
#include "openwrt/router/edition.h"

namespace nimbo {
namespace {

using enum ArgumentKind;

constexpr int kUsageStatus = 2;

using Step = Result<void, CliExit>;

std::unexpected<CliExit> show(std::string text) { return fail(CliExit{0, std::move(text)}); }

bool looks_like_option(std::string_view word) { return word.starts_with('-') && word != "-"; }

bool fits(ArgumentKind kind, std::string_view value) {
  if (kind == Number) return parse_integer<uint64_t>(value).has_value();
  return kind != Boolean || value == "true" || value == "false";
}

class Parser {
 public:
  explicit Parser(std::span<const std::string_view> words) : rest_(words) {}

  Result<Cli, CliExit> parse() && {
    if (rest_.empty()) return fail(CliExit{kUsageStatus, help_text(nullptr)});
    if (!std::ranges::all_of(rest_, is_utf8)) return refuse("an argument is not UTF-8");
    while (!rest_.empty()) TRY(read_word(take_word()));
    if (!command_) return refuse("a command is required");

    TRY(complete(program_options()));
    TRY(complete(command_->arguments));
    call_.data_dir = call_.text("data-dir");
    call_.reports_errors = !command_->is_poll;
    return Cli{command_, std::move(call_)};
  }

 private:
  std::string_view take_word() { return std::exchange(rest_, rest_.subspan(1)).front(); }

  Step read_word(std::string_view word) {
    if (options_ended_ || !looks_like_option(word)) {
      return command_ ? read_positional(word) : read_command(word);
    }
    if (word == "--") {
      options_ended_ = true;
      return {};
    }
    return word.starts_with("--") ? read_long_option(word.substr(2))
                                  : read_short_options(word.substr(1));
  }

  Step read_command(std::string_view name) {
    const bool wants_help = name == "help";
    if (wants_help && rest_.empty()) return show(help_text(nullptr));
    if (wants_help) name = take_word();

    const auto found = std::ranges::find(all_commands(), name, &Command::name);
    if (found == all_commands().end()) return refuse("unknown command '{}'", name);
    command_ = &*found;
    if (wants_help) return show(help_text(command_));
    return {};
  }

  Step read_positional(std::string_view word) {
    for (const Argument& argument : command_->arguments) {
      if (argument.kind == Positional && !is_given(argument)) return store(argument, word);
    }
    return refuse("unexpected argument '{}'", word);
  }

  Step read_long_option(std::string_view word) {
    const auto halves = split_once(word, "=");
    const std::string_view name = halves ? halves->first : word;
    if (word == "help") return show(help_text(command_));
    if (word == "version" && !command_) return show_version();

    const Argument* option = find_option(&Argument::name, name);
    if (!option) return refuse("unknown option '--{}'", name);
    return read_option(*option, halves ? std::optional(halves->second) : std::nullopt);
  }

  // "-vv", "-n5", "-n=5"
  Step read_short_options(std::string_view letters) {
    while (!letters.empty()) {
      if (letters[0] == 'h') return show(help_text(command_));
      if (letters[0] == 'V' && !command_) return show_version();
      const Argument* option = find_option(&Argument::letter, letters[0]);
      if (!option) return refuse("unknown option '-{}'", take_chars(letters, 1));

      letters.remove_prefix(1);
      if (letters.starts_with('=')) return read_option(*option, letters.substr(1));
      if (option->takes_value() && !letters.empty()) return read_option(*option, letters);
      TRY(read_option(*option, std::nullopt));
    }
    return {};
  }

  /// A command's own options hide the global ones.
  template <typename Key>
  const Argument* find_option(Key Argument::*key, Key wanted) const {
    const auto own = command_ ? command_->arguments : program_options();
    for (const auto options : {own, global_options()}) {
      for (const Argument& option : options) {
        if (option.kind != Positional && option.*key == wanted) return &option;
      }
    }
    return nullptr;
  }

  Step read_option(const Argument& option, std::optional<std::string_view> attached_value) {
    if (!option.takes_value()) {
      if (attached_value) return refuse("'{}' takes no value", argument_usage(option));
      if (option.kind == Flag) return store(option, "true");
      if (call_.verbose < UINT8_MAX) ++call_.verbose;
      return {};
    }
    if (attached_value) return store(option, *attached_value);
    if (rest_.empty() || (looks_like_option(rest_.front()) && option.kind != HyphenText)) {
      return refuse("'{}' needs a value", argument_usage(option));
    }
    return store(option, take_word());
  }

  Step store(const Argument& argument, std::string_view value) {
    if (is_given(argument)) return refuse("'{}' is given twice", argument_usage(argument));
    if (!fits(argument.kind, value))
      return refuse("invalid value '{}' for '{}'", value, argument_usage(argument));
    call_.arguments.emplace(argument.name, value);
    return {};
  }

  Step complete(std::span<const Argument> arguments) {
    for (const Argument& argument : arguments) {
      if (is_given(argument)) continue;
      if (argument.required) return refuse("'{}' is required", argument_usage(argument));
      if (argument.kind == Flag) call_.arguments.emplace(argument.name, "false");
      if (argument.fallback) call_.arguments.emplace(argument.name, *argument.fallback);
    }
    return {};
  }

  bool is_given(const Argument& argument) const { return call_.arguments.contains(argument.name); }

  static Step show_version() { return show(fmt::format("{} {}\n", kProgramName, kAppVersion)); }

  template <typename... Args>
  std::unexpected<CliExit> refuse(fmt::format_string<Args...> reason, Args&&... args) const {
    return fail(CliExit{kUsageStatus, fmt::format("error: {}\n\n{}\nTry '--help' for more.\n",
                                                  fmt::format(reason, std::forward<Args>(args)...),
                                                  usage_line(command_))});
  }

  std::span<const std::string_view> rest_;
  bool options_ended_ = false;
  const Command* command_ = nullptr;
  Invocation call_;
};

}  // namespace

Result<Cli, CliExit> parse_command_line(std::span<const std::string_view> words) {
  return Parser(words).parse();
}

}  // namespace nimbo
