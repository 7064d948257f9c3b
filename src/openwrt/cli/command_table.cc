// The whole command line: every command, its arguments and its handler.

#include "base/json.h"
#include "config/rules/group_labels.h"
#include "openwrt/cli/grammar.h"
#include "openwrt/commands/asn.h"
#include "openwrt/commands/config.h"
#include "openwrt/commands/current_ip.h"
#include "openwrt/commands/diversion.h"
#include "openwrt/commands/groups.h"
#include "openwrt/commands/login.h"
#include "openwrt/commands/logs.h"
#include "openwrt/commands/mode.h"
#include "openwrt/commands/node_health.h"
#include "openwrt/commands/nodes.h"
#include "openwrt/commands/refresh.h"
#include "openwrt/commands/remote_rule.h"
#include "openwrt/commands/rules.h"
#include "openwrt/commands/rules_update.h"
#include "openwrt/commands/select.h"
#include "openwrt/commands/speed_test.h"
#include "openwrt/commands/stats.h"
#include "openwrt/commands/status.h"
#include "openwrt/commands/update.h"
#include "openwrt/commands/user_info.h"
#include "openwrt/commands/user_sub.h"
#include "openwrt/daemon/start.h"

namespace nimbo {
namespace {

using enum ArgumentKind;

constexpr Argument kProgramOptions[] = {
    {.name = "data-dir", .fallback = "/etc/openwrt", .help = "数据目录"},
    {.name = "json",
     .kind = Flag,
     .help = "JSON 输出（供 LuCI）。stdout 恒为纯 JSON，本 flag 仅保留兼容。"},
    {.name = "verbose",
     .kind = Counter,
     .letter = 'v',
     .help = "详细日志（-v=debug, -vv=trace），仅影响 start 的持久化日志。"},
    {.name = "lang",
     .fallback = "",
     .help = "界面语言（LuCI 每次请求带当前语言）：面板请求据此发 Accept-Language， "
             "服务端原文与页面语言一致。空 / 不认得 = 不发语言头，保持面板站点默认。"},
};

constexpr Argument kStart[] = {
    {.name = "standby", .kind = Flag, .help = "待命模式：起引擎但不挂透明代理（供测速/预热）"},
};

constexpr Argument kSelect[] = {
    {.name = "name", .kind = Positional, .required = true},
    {.name = "group"},
};

constexpr Argument kMode[] = {
    {.name = "mode", .kind = Positional, .required = true},
};

constexpr Argument kConfig[] = {
    {.name = "key", .kind = Positional, .required = true},
    {.name = "value", .kind = Positional},
};

constexpr Argument kTestSingle[] = {
    {.name = "name", .kind = Positional, .required = true},
};

constexpr Argument kAckNodeFaultNotice[] = {
    {.name = "node", .required = true},
    {.name = "since-ms", .kind = Number, .required = true},
};

constexpr Argument kLogin[] = {
    {.name = "email", .letter = 'e', .required = true},
    {.name = "password-stdin", .kind = Flag, .help = "密码走 stdin（不进 /proc/PID/cmdline）"},
};

constexpr Argument kUpdateCheck[] = {
    {.name = "cached",
     .kind = Boolean,
     .fallback = "false",
     .help = "true=只读本地缓存不联网（页面加载用）；false=联网强刷（用户点按钮）"},
};

constexpr Argument kUpdateApply[] = {
    {.name = "url", .letter = 'u', .required = true},
    {.name = "version", .letter = 'v', .required = true},
};

constexpr Argument kRules[] = {
    {.name = "action", .kind = Positional, .required = true, .help = "list | add | del | reset"},
    {.name = "label", .kind = HyphenText, .fallback = kCustomRuleLabel},
    {.name = "outbound", .fallback = "proxy", .help = "策略：proxy / direct / reject"},
    {.name = "rule-type",
     .fallback = "DOMAIN-SUFFIX",
     .help = "DOMAIN-SUFFIX / DOMAIN / DOMAIN-KEYWORD / IP-CIDR"},
    {.name = "pattern", .kind = HyphenText, .fallback = ""},
};

constexpr Argument kUserSub[] = {
    {.name = "action", .kind = Positional, .required = true},
    {.name = "id", .fallback = ""},
    {.name = "url", .fallback = ""},
    {.name = "name", .kind = HyphenText, .fallback = ""},
    {.name = "enabled", .fallback = ""},
    {.name = "strategy", .fallback = ""},
    {.name = "name-prefix",
     .kind = HyphenText,
     .fallback = "",
     .help = "节点名前缀（add 设初值，options 改这一条）；空 = 跟随服务端"},
    {.name = "dedupe",
     .fallback = "",
     .help = "单条订阅的去重开关（options 专用）；空 = 跟随服务端"},
    {.name = "use-proxy",
     .fallback = "",
     .help = "单条订阅拉取是否走本机代理（options 专用）；空 = 跟随服务端"},
    {.name = "url-stdin",
     .kind = Flag,
     .help = "订阅地址改从 stdin 读：URL 等价凭证，不进任何 argv / /proc/PID/cmdline"},
};

constexpr Argument kRemoteRule[] = {
    {.name = "action", .kind = Positional, .required = true},
    {.name = "id", .fallback = ""},
    {.name = "url", .fallback = ""},
    {.name = "strategy", .fallback = "", .help = "合并方式（strategy 专用）：merge / replaceAll"},
    {.name = "outbound",
     .fallback = "",
     .help = "出站策略（add 专用，仅对纯域名/IP 裸列表生效）：proxy / direct / reject"},
    {.name = "name",
     .fallback = "",
     .help = "条目显示名（add / rename 专用）；空 = 列表回落显示 host"},
    {.name = "url-stdin", .kind = Flag, .help = "规则地址可能带 token，走 stdin 不进 argv"},
};

constexpr Argument kLogTail[] = {
    {.name = "lines", .kind = Number, .letter = 'n', .fallback = "200"},
};

constexpr Argument kAsnDownload[] = {
    {.name = "blocking",
     .kind = Flag,
     .help = "后台 worker 模式：本进程阻塞下载。由 asn-download 自己 spawn，别手工调。"},
};

constexpr Command kCommands[] = {
    {
        .name = "start",
        .help = "启动 daemon（procd 前台）：挂透明代理 + spawn mihomo",
        .arguments = kStart,
        .foreground = run_start,
    },
    {
        .name = "stop",
        .help = "停止代理（撤透明代理 + 停引擎）",
        .handler = run_stop,
    },
    {
        .name = "status",
        .help = "运行/登录/节点/模式/核心版本快照",
        .handler = run_status,
        .is_poll = true,
    },
    {
        .name = "select",
        .help = "选节点（Clash API 热切）；--group 指定策略组（组内选择走 core 持久化 + replay）",
        .arguments = kSelect,
        .handler = run_select,
    },
    {
        .name = "groups",
        .help = "策略组快照（引擎运行时 live，未运行返回 running=false）",
        .handler = run_groups,
        .is_poll = true,
    },
    {
        .name = "mode",
        .help = "路由模式：rule | global | direct（Clash API 热切）",
        .arguments = kMode,
        .handler = run_proxy_mode,
    },
    {
        .name = "config",
        .help = "读/写配置：`config <key> [value]`，`key=all` + JSON 批量",
        .arguments = kConfig,
        .handler = run_config,
    },
    {
        .name = "nodes",
        .help = "节点列表",
        .handler = run_nodes,
        .is_poll = true,
    },
    {
        .name = "refresh",
        .help = "更新订阅（core 多源拉取）",
        .handler = run_refresh,
    },
    {
        .name = "test",
        .help = "全部测速（core polling）",
        .handler = run_test,
    },
    {
        .name = "test-single",
        .help = "单节点测速",
        .arguments = kTestSingle,
        .handler = run_test_single,
    },
    {
        .name = "node-health",
        .help = "连接后节点健康检查：当前节点不通时按 OSS autoSwitch "
                "切换或出故障通告（判定与持久化都在 core）",
        .handler = run_node_health,
    },
    {
        .name = "node-fault-notice",
        .help = "读节点故障通告",
        .handler = run_node_fault_notice,
    },
    {
        .name = "ack-node-fault-notice",
        .help = "标记节点故障通告已弹过（node + since_ms 必须与当前通告一致）",
        .arguments = kAckNodeFaultNotice,
        .handler = run_ack_node_fault_notice,
    },
    {
        .name = "login",
        .help = "登录面板",
        .arguments = kLogin,
        .handler = run_login,
    },
    {
        .name = "logout",
        .help = "退出登录",
        .handler = run_logout,
    },
    {
        .name = "user-info",
        .help = "账户信息（邮箱/套餐/流量/到期）",
        .handler = run_user_info,
    },
    {
        .name = "stats",
        .help = "8 个统计卡数据源（上下行/总量/连接/mem/cpu/load）",
        .handler = run_stats,
        .is_poll = true,
    },
    {
        .name = "update-check",
        .help = "检查应用更新（自家 OSS update_info 通道）",
        .arguments = kUpdateCheck,
        .handler = run_update_check,
    },
    {
        .name = "update-apply",
        .help = "一键应用更新：下载更新包并覆盖应用二进制（+ 随包 mihomo）",
        .arguments = kUpdateApply,
        .handler = run_update_apply,
    },
    {
        .name = "update-progress",
        .help = "更新下载进度快照（LuCI 1s 轮询）",
        .handler = run_update_progress,
        .is_poll = true,
    },
    {
        .name = "rules-update",
        .help = "更新 Geo 数据库（geosite / geoip / geoip.metadb）",
        .handler = run_rules_update,
    },
    {
        .name = "rules",
        .help = "自定义规则：list / add / del / reset（存储在 core 加密 user_rules.json）",
        .arguments = kRules,
        .handler = run_rules,
    },
    {
        .name = "user-sub",
        .help =
            "用户自建三方订阅：list / add / del / toggle / strategy / accept / options / refresh",
        .arguments = kUserSub,
        .handler = run_user_sub,
    },
    {
        .name = "remote-rule",
        .help = "远程规则订阅：action=list/add/del/strategy/preview/refresh",
        .arguments = kRemoteRule,
        .handler = run_remote_rule,
    },
    {
        .name = "log-tail",
        .help = "实时日志尾部 N 行（解密后）",
        .arguments = kLogTail,
        .handler = run_log_tail,
        .is_poll = true,
    },
    {
        .name = "log-clear",
        .help = "清空运行日志",
        .handler = run_log_clear,
    },
    {
        .name = "log-export",
        .help = "导出加密日志（最新一份，CTR 解密 → CBC+Base64 再加密，供客服排查）",
        .handler = run_log_export,
    },
    {
        .name = "asn-status",
        .help = "ASN 数据库状态（IP-ASN 规则的前置库；LuCI 轮询）",
        .handler = run_asn_status,
        .is_poll = true,
    },
    {
        .name = "asn-download",
        .help = "下载 ASN 数据库（起后台任务立刻返回；结果轮询 asn-status）",
        .arguments = kAsnDownload,
        .handler = run_asn_download,
    },
    {
        .name = "current-ip",
        .help = "当前出口 IP",
        .handler = run_current_ip,
        .is_poll = true,
    },
    {
        .name = "firewall-reapply",
        .help = "fw4 重载后重挂透明代理（hotplug 调用）",
        .handler = run_firewall_reapply,
        .ignores_sigpipe = true,
    },
};

}  // namespace

std::span<const Command> all_commands() { return kCommands; }

std::span<const Argument> program_options() { return kProgramOptions; }

std::span<const Argument> global_options() { return program_options().subspan(1); }

}  // namespace nimbo
