#include "panel/sspanel_plans.h"

#include <algorithm>
#include <map>
#include <span>
#include <utility>

#include "base/guarded.h"
#include "base/json.h"
#include "base/text.h"
#include "log/log.h"
#include "net/answer_limits.h"
#include "panel/lenient.h"
#include "panel/sspanel_auth.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::sspanel"};

// A suffix stands before those that it ends with.
constexpr std::string_view kPeriodSuffixes[] = {
    "半年套餐", "半年付套餐", "月付套餐", "季付套餐", "年付套餐", "月度套餐", "季度套餐",
    "年度套餐", "月套餐",     "季套餐",   "年套餐",   "套餐",     "半年付",   "半年",
    "月付",     "季付",       "年付",     "月",       "季",       "年",
};
constexpr std::string_view kDashes[] = {"-", "_", "·", "—", "–"};

// By panel address and class.
Guarded<std::map<std::pair<std::string, int64_t>, std::string>> class_name_cache;

std::optional<std::string_view> strip_any_suffix(std::string_view text,
                                                 std::span<const std::string_view> suffixes) {
  for (const std::string_view suffix : suffixes) {
    if (const auto rest = strip_suffix(text, suffix)) return rest;
  }
  return std::nullopt;
}

// A shop's "content" is a JSON document inside a text.
int64_t class_sold_by(const Json& shop) {
  const auto content = parse_json(text_at(shop, "content"), kSmallAnswerLimits);
  return content ? lenient_i64(member(*content, "class")) : 0;
}

PanelResult<std::vector<PanelPlan>> fetch_plans_from_api(const PanelClientOptions& options,
                                                         const Session& session) {
  const Json answer = TRY(sspanel_get(options, session, "/getusershops", "fetch_plans_from_api"));
  auto plans = plans_from_sspanel_shops(member(member(answer, "arr"), "shops"));
  if (!plans.empty()) LOG_INFO(kLog, "[sspanel] fetch_plans_from_api 合并 {} 个套餐", plans.size());
  return plans;
}

std::optional<std::string> configured_class_name(const PanelClientOptions& options,
                                                 int64_t class_id) {
  if (!options.sspanel_config || !options.sspanel_config->shop) return std::nullopt;
  const auto& shop = *options.sspanel_config->shop;
  const auto plan = std::ranges::find(shop, class_id, &SSPanelShopConfig::class_id);
  if (plan == shop.end()) return std::nullopt;
  return plan->name;
}

std::optional<std::string> cached_class_name(const std::string& base_url, int64_t class_id) {
  const auto cache = class_name_cache.lock();
  const auto found = cache->find({base_url, class_id});
  if (found == cache->end()) return std::nullopt;
  return found->second;
}

void learn_class_names(const PanelClientOptions& options, const Session& session) {
  const auto plans = fetch_plans_from_api(options, session);
  if (!plans) {
    LOG_WARN(kLog, "[sspanel] resolve_class_name 拉 /getusershops 失败: {}", plans.error());
    return;
  }
  const auto cache = class_name_cache.lock();
  for (const PanelPlan& plan : *plans) (*cache)[{options.base_url, plan.id}] = plan.name;
}

}  // namespace

std::string resolve_class_name(const PanelClientOptions& options, const Session& session,
                               int64_t class_id) {
  if (auto name = configured_class_name(options, class_id)) return *std::move(name);
  if (auto name = cached_class_name(options.base_url, class_id)) return *std::move(name);
  learn_class_names(options, session);
  if (auto name = cached_class_name(options.base_url, class_id)) return *std::move(name);
  LOG_WARN(kLog, "[sspanel] resolve_class_name class_id={0} OSS/API 都未命中 → 兜底 \"Class {0}\"",
           class_id);
  return fmt::format("Class {}", class_id);
}

std::vector<PanelPlan> plans_from_sspanel_shops(const Json& shops) {
  std::map<int64_t, std::string> first_shops;
  for (const Json& shop : elements(shops)) {
    first_shops.try_emplace(class_sold_by(shop), text_at(shop, "name"));
  }
  std::vector<PanelPlan> plans;
  for (const auto& [class_id, name] : first_shops)
    plans.push_back({class_id, clean_plan_name(name)});
  return plans;
}

std::string clean_plan_name(std::string_view shop_name) {
  std::string_view name = trim(shop_name);
  while (const auto rest = strip_any_suffix(name, kPeriodSuffixes)) name = trim(*rest);
  while (const auto rest = strip_any_suffix(name, kDashes)) name = *rest;
  return std::string(is_blank(name) ? shop_name : trim(name));
}

}  // namespace nimbo
