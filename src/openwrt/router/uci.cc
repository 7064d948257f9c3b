#include "openwrt/router/uci.h"

#include "base/text.h"
#include "log/log.h"
#include "openwrt/router/system_tool.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::dnsmasq"};

constexpr int kEntryNotFound = 1;

using Argv = std::vector<std::string>;

std::string joined_arguments(const Argv& argv) { return join(std::span(argv).subspan(1), " "); }

std::string report_failure(const Argv& argv, const ToolRun& run) {
  if (run.end == ToolRun::End::NotStarted) {
    return fmt::format("{} {} spawn 失败: {}", argv[0], joined_arguments(argv), run.err);
  }
  const std::string& message = run.err.empty() ? run.out : run.err;
  LOG_WARN(kLog, "dnsmasq 关键命令失败 cmd={} code={} msg={}", argv[0], debug_form(run.code),
           message);
  return fmt::format("{} {} failed: {}", argv[0], joined_arguments(argv), message);
}

/// What the command printed; empty when the option is not set.
TextResult<std::string> run_on_option(const char* command, const std::string& key) {
  const Argv argv = {"uci", "-q", command, key};
  const ToolRun run = run_tool(argv);
  if (run.code == kEntryNotFound) return "";
  if (!run.ok()) return fail(report_failure(argv, run));
  return run.out;
}

/// Removes the first entry from `rest`, which starts with it.
std::string take_entry(std::string_view& rest) {
  if (!rest.starts_with('\'')) {
    const std::string_view word = split_whitespace(rest).front();
    rest.remove_prefix(word.size());
    return std::string(word);
  }
  constexpr std::string_view kEscapedQuote = R"('\'')";
  std::string entry;
  for (rest.remove_prefix(1); !rest.empty();) {
    const char next = rest.front();
    const bool escaped = rest.starts_with(kEscapedQuote);
    rest.remove_prefix(escaped ? kEscapedQuote.size() : 1);
    if (next == '\'' && !escaped) break;
    entry += next;
  }
  return entry;
}

}  // namespace

TextResult<std::optional<std::string>> uci_get(const std::string& key) {
  std::string value = TRY(run_on_option("get", key));
  if (value.empty()) return std::nullopt;
  return value;
}

TextResult<std::vector<std::string>> uci_get_list(const std::string& key) {
  const std::string printed = TRY(run_on_option("get", key));
  return parse_uci_list(printed);
}

TextResult<void> uci_delete(const std::string& key) {
  TRY(run_on_option("delete", key));
  return {};
}

TextResult<void> uci_run(const Argv& argv, Millis timeout) {
  const ToolRun run = run_tool(argv, {.timeout = timeout});
  if (!run.ok()) return fail(report_failure(argv, run));
  return {};
}

bool uci_run_noncritical(const Argv& argv) {
  const ToolRun run = run_tool(argv);
  if (run.end == ToolRun::End::NotStarted) {
    LOG_WARN(kLog, "dnsmasq 非关键命令 spawn 失败 cmd={} error={}", argv[0], run.err);
  } else if (!run.ok()) {
    LOG_DEBUG(kLog, "dnsmasq 非关键命令非零退出（多为删不存在的项） cmd={} args={} stderr={}",
              argv[0], joined_arguments(argv), run.err);
  }
  return run.ok();
}

std::vector<std::string> parse_uci_list(std::string_view printed) {
  std::vector<std::string> entries;
  while (!(printed = trim_start(printed)).empty()) entries.push_back(take_entry(printed));
  return entries;
}

}  // namespace nimbo
