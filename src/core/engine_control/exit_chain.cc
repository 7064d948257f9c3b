#include "core/engine_control/exit_chain.h"

#include "config/generator.h"
#include "config/warp/warp_config.h"
#include "core/engine_control/start_tracker.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

/// An exit that is switched off still decides the WARP mode.
ExitChain stored_chain(const ExitChoice& choice) {
  if (!choice.exit) {
    LOG_DEBUG(kLog, "[NimboCore] WARP 未启用，跳过 warp_mode/exit2");
    return {};
  }
  return {.exit = choice.exit->enabled ? choice.exit : std::nullopt, .warp_mode = choice.warp_mode};
}

std::optional<CustomExit> renew_second_exit(const std::string& data_dir) {
  const std::optional<WarpConfig> stored = load_warp2_config(data_dir);
  LOG_INFO(kLog, "[NimboCore] WarpInWarp: {}第二 WARP 帐户...", stored ? "自动刷新" : "首次注册");
  if (auto fresh = refresh_warp_exit(data_dir, WarpAccount::Second)) return fresh;
  if (stored) {
    LOG_WARN(kLog, "[NimboCore] WARP2 刷新失败，继续用磁盘旧凭证");
    return custom_exit_from_warp(*stored);
  }
  LOG_ERROR(kLog,
            "[NimboCore] ❌ WARP2 首次注册失败。WarpInWarp 无法启用，将降级为 "
            "WarpOverProxy（功能等同单层 WARP）");
  return std::nullopt;
}

}  // namespace

void ExitChain::add_to(GeneratorOptions& options) const {
  options.custom_exit = exit;
  options.custom_exit2 = second_exit;
  options.warp_mode = warp_mode;
}

std::string exit_address_text(const std::optional<CustomExit>& exit) {
  return exit ? fmt::format("{}:{}", exit->server, exit->port) : "none";
}

ExitChain exit_chain_for_start(const std::string& data_dir, const ExitChoice& choice,
                               StartTracker& tracker) {
  tracker.mark_start_step(EngineStartStep::ResolveCustomExit);
  LOG_INFO(kLog, "[NimboCore] custom_exit 解析 = {}, enabled={}", exit_address_text(choice.exit),
           choice.exit && choice.exit->enabled);
  ExitChain chain = stored_chain(choice);
  if (chain.exit_is(ExitType::WireGuard)) {
    tracker.mark_start_step(EngineStartStep::WarpRefresh);
    LOG_INFO(kLog, "[NimboCore] WARP 出口已启用，自动刷新凭证...");
    if (auto fresh = refresh_warp_exit(data_dir, WarpAccount::First)) chain.exit = std::move(fresh);
  }
  if (chain.warp_mode == WarpMode::WarpInWarp) {
    tracker.mark_start_step(EngineStartStep::WarpInWarp);
    chain.second_exit = renew_second_exit(data_dir);
  }

  if (choice.exit) {
    LOG_INFO(kLog, "[NimboCore] warp_mode={}, has_exit2={}", chain.warp_mode,
             chain.second_exit.has_value());
  }
  if (chain.exit) {
    LOG_INFO(kLog, "[NimboCore] 最终 custom_exit = {} enabled=true", exit_address_text(chain.exit));
  } else {
    LOG_DEBUG(kLog, "[NimboCore] 最终 custom_exit = None");
  }
  return chain;
}

ExitChain exit_chain_for_reload(const std::string& data_dir, const ExitChoice& choice) {
  ExitChain chain = stored_chain(choice);
  if (!choice.exit) return chain;
  const std::optional<WarpConfig> second =
      chain.warp_mode == WarpMode::WarpInWarp ? load_warp2_config(data_dir) : std::nullopt;
  if (second) {
    LOG_INFO(kLog, "[NimboCore] WarpInWarp regenerate: 刷新第二帐户凭证...");
    chain.second_exit =
        refresh_warp_exit(data_dir, WarpAccount::Second).value_or(custom_exit_from_warp(*second));
  }
  LOG_INFO(kLog, "[NimboCore] regenerate warp_mode={}, has_exit2={}", chain.warp_mode,
           second.has_value());
  return chain;
}

}  // namespace nimbo
