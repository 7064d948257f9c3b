#include "openwrt/router/event_texts.h"

#include "base/text.h"

namespace nimbo {
namespace {

constexpr TextPair kTemplates[] = {
    {"evt_config_left_out", "代理核心不接受%1，已略去它继续运行（%2）"},
    {"evt_config_left_out_more", "代理核心另有 %1 项不接受，已一并略去，原因见运行日志"},
    {"evt_config_ready", "配置已就绪"},
    {"evt_config_udp_group_emptied",
     "代理核心不接受 PROXY-UDP 的全部原生 UDP 节点，已略去该组；WARP 出口改经 PROXY 连接"},
    {"evt_core_found", "已找到代理核心"},
    {"evt_core_initializing", "代理核心正在初始化，继续设置规则"},
    {"evt_core_ready", "代理核心已就绪"},
    {"evt_dns_restore_failed", "DNS 还原失败，可能影响上网，建议重启路由器"},
    {"evt_engine_died", "代理核心异常退出，已撤下网络规则并自动重启代理"},
    {"evt_mode_switched", "已切换代理模式：%1"},
    {"evt_netrules_applied_dual", "网络规则已生效（IPv4/IPv6）"},
    {"evt_netrules_applied_v4", "网络规则已生效（IPv4）"},
    {"evt_netrules_applying", "正在设置网络规则…"},
    {"evt_node_reload_failed",
     "新节点热重载连续失败 %1 次，引擎仍在跑旧节点列表；重启代理可强制加载"},
    {"evt_node_switched", "已切换节点：%1 → %2"},
    {"evt_proxy_started", "代理启动成功"},
    {"evt_proxy_starting", "正在启动代理…"},
    {"evt_proxy_stopped", "代理已停止"},
    {"evt_proxy_stopping", "正在停止代理…"},
    {"evt_replace_all_clear_failed", "完全替代清空节点失败，引擎可能仍在跑旧节点"},
    {"evt_replace_all_no_nodes", "完全替代模式下自建订阅无可用节点"},
    {"evt_rrule_added", "已添加远程规则订阅"},
    {"evt_rrule_deleted", "已删除远程规则订阅"},
    {"evt_rrule_refreshed", "远程规则已刷新"},
    {"evt_rrule_strategy", "远程规则合并方式：%1"},
    {"evt_rule_added", "已添加自定义规则：%1"},
    {"evt_rule_deleted", "已删除自定义规则：%1"},
    {"evt_rules_reset", "自定义规则已还原为默认"},
    {"evt_run_mode_switched", "已切换运行模式：%1"},
    {"evt_runtime_clear_failed", "运行态清理失败，建议重启路由器（%1）"},
    {"evt_runtime_persist_failed", "运行态持久化失败，建议重启路由器（%1）"},
    {"evt_start_node_left_out", "所选节点「%1」未能载入代理核心，已改用「%2」"},
    {"evt_sub_updated", "订阅已更新，共 %1 个节点"},
    {"evt_sub_updating", "正在更新订阅…"},
    {"evt_tun_kmod_installed", "已自动安装并加载 kmod-tun（TUN 内核模块）"},
    {"evt_tun_kmod_missing",
     "TUN 内核模块缺失且自动安装 kmod-tun 失败：请联网后重装安装包，或手动 opkg install kmod-tun / "
     "apk add kmod-tun"},
    {"evt_usersub_added", "已添加三方订阅：%1"},
    {"evt_usersub_deleted", "已删除三方订阅"},
    {"evt_usersub_strategy", "三方订阅合并方式：%1"},
};

constexpr TextPair kParameterTexts[] = {
    {"group_label_ai", "AI 服务"},
    {"group_label_apple", "苹果服务"},
    {"group_label_cn_domains", ".cn 域名"},
    {"group_label_direct", "直连"},
    {"group_label_domestic_sites", "国内常用网站"},
    {"group_label_foreign_sites", "常用国外网站"},
    {"group_label_games", "游戏平台"},
    {"group_label_global", "全局"},
    {"group_label_google", "谷歌服务"},
    {"group_label_google_cn", "Google 中国服务"},
    {"group_label_main", "节点选择"},
    {"group_label_microsoft", "微软服务"},
    {"group_label_reject", "拦截"},
    {"group_label_social", "社交媒体"},
    {"group_label_streaming", "流媒体"},
    {"group_label_telegram", "Telegram"},
    {"ui_mode_direct", "直连模式"},
    {"ui_mode_global", "全局模式"},
    {"ui_mode_rule", "规则模式"},
    {"ui_rm_fake_ip", "标准兼容"},
    {"ui_rm_mix", "混合"},
    {"ui_rm_redir_host", "增强"},
    {"ui_rm_tun", "TUN"},
    {"ui_rrule_merge_short", "合并"},
    {"ui_strategy_replace_short", "完全替代"},
};

std::optional<std::string_view> lookup_text_table(std::span<const TextPair> table,
                                                  std::string_view key) {
  for (const auto& [known, text] : table) {
    if (known == key) return text;
  }
  return std::nullopt;
}

}  // namespace

std::string event_message(std::string_view key, std::span<const std::string> params) {
  // In one pass, so that a "%2" inside the first parameter stays what it is.
  const std::string_view pattern = lookup_text_table(kTemplates, key).value_or(key);
  std::string message;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const size_t number =
        pattern[i] == '%' ? parse_digits<size_t>(pattern.substr(i + 1, 1)).value_or(0) : 0;
    if (number >= 1 && number <= params.size()) {
      const std::string& param = params[number - 1];
      message += lookup_text_table(kParameterTexts, param).value_or(param);
      ++i;
    } else {
      message += pattern[i];
    }
  }
  return message;
}

std::string strategy_event_param(std::string_view strategy) {
  if (strategy == "merge") return "ui_rrule_merge_short";
  if (strategy == "replaceAll") return "ui_strategy_replace_short";
  return std::string(strategy);
}

}  // namespace nimbo
