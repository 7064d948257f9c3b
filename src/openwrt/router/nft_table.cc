#include "openwrt/router/nft_table.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "log/log.h"
#include "openwrt/router/system_tool.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::firewall"};

}  // namespace

std::string nft_table_replacement(std::string_view name, std::string_view definition) {
  // Adding the table first lets the deletion succeed when there was none.
  return fmt::format("table inet {0}\ndelete table inet {0}\n{1}", name, definition);
}

TextResult<void> load_nft_script(std::string_view script) {
  const ToolRun run = run_tool({"nft", "-f", "-"}, {.input = script});
  if (run.end == ToolRun::End::NotStarted) return fail(fmt::format("spawn nft 失败: {}", run.err));
  if (run.end == ToolRun::End::GivenUp) return fail(fmt::format("等待 nft 失败: {}", run.err));
  if (!run.ok()) return fail(fmt::format("nft -f 加载失败: {}", run.err));
  return {};
}

void delete_nft_table(std::string_view name) {
  const ToolRun run = run_tool({"nft", "delete", "table", "inet", std::string(name)});
  if (!run.ok() && nft_table_exists(name)) {
    LOG_WARN(kLog, "teardown: nft 表删除失败且表仍存在 table={} stderr={}", name, run.err);
  }
}

bool NftRuleset::has_table(std::string_view name) const {
  const std::string opening = fmt::format("table inet {} {{", name);
  return std::ranges::any_of(split_lines(listing),
                             [&](std::string_view line) { return line.starts_with(opening); });
}

std::optional<NftRuleset> list_nft_ruleset() {
  ToolRun run = run_tool({"nft", "-a", "list", "ruleset"});
  if (!run.ok()) return std::nullopt;
  return NftRuleset{std::move(run.out)};
}

bool nft_table_exists(std::string_view name) {
  return run_tool({"nft", "list", "table", "inet", std::string(name)}).ok();
}

}  // namespace nimbo
