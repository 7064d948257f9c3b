// EngineControl: the settings that the next configuration is made from.

#include "base/debug_form.h"
#include "base/text.h"
#include "core/engine_control/engine_control.h"
#include "engine/engine_context.h"
#include "log/log.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

template <typename Number>
std::optional<Number> announce_number(std::string_view setter, Number number) {
  const std::optional<Number> value = number == 0 ? std::nullopt : std::optional(number);
  LOG_INFO(kLog, "[NimboCore] {}: {}", setter, debug_form(value));
  return value;
}

std::optional<std::string> unless_blank(std::string_view text) {
  return is_blank(text) ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

void EngineControl::set_run_mode(std::string_view run_mode) {
  run_mode = trim(run_mode);
  session_.lock()->run_mode = run_mode;
  LOG_INFO(kLog, "[NimboCore] set_run_mode: {}",
           run_mode.empty() ? "清空（走桌面/移动端旧行为）" : run_mode);
}

void EngineControl::set_proxy_ipv6(bool enabled) {
  session_.lock()->proxy_ipv6 = enabled;
  LOG_INFO(kLog, "[NimboCore] set_proxy_ipv6: {}", enabled);
}

void EngineControl::set_redir_port(uint16_t port) {
  session_.lock()->redir_port = announce_number("set_redir_port", port);
}

void EngineControl::set_tproxy_port(uint16_t port) {
  session_.lock()->tproxy_port = announce_number("set_tproxy_port", port);
}

void EngineControl::set_dns_listen_port(uint16_t port) {
  session_.lock()->dns_listen_port = announce_number("set_dns_listen_port", port);
}

void EngineControl::set_engine_subprocess_gid(uint32_t gid) {
  session_.lock()->engine_subprocess_gid = announce_number("set_engine_subprocess_gid", gid);
}

void EngineControl::set_dns_config_json(std::string_view json) {
  session_.lock()->dns_config_json = unless_blank(json);
  if (is_blank(json)) {
    LOG_INFO(kLog, "[NimboCore] DNS 高级配置未启用，引擎将使用默认 DNS ({})",
             join(kDomesticDohServers, " / "));
  } else {
    LOG_INFO(kLog, "[NimboCore] ✅ 用户自定义 DNS 配置已注入，将在下次 engine_start 生效");
  }
}

void EngineControl::set_selected_node(std::string_view name) {
  const std::optional<std::string> selected = unless_blank(trim(name));
  session_.lock()->selected_node = selected;
  LOG_INFO(kLog, "[NimboCore] set_selected_node: {}", debug_form(selected));
}

void EngineControl::set_allow_lan(bool allowed) {
  LOG_DEBUG(kLog, "[NimboCore] set_allow_lan: {}", allowed);
  session_.lock()->prefs.allow_lan = allowed;
  save_ui_prefs();
}

void EngineControl::set_api_port_hint(uint16_t port) {
  // Polls call this, and must not wait for a reload's downloads.
  const std::unique_lock lock(engine_op_lock_, std::try_to_lock);
  // The settings name the port that was asked for; our own engine may have had to take another.
  if (port == 0 || !lock || manager_.get_state() == EngineState::Running) return;
  session_.lock()->api_port = port;
  peers_.engines.api_port_hint = port;
  LOG_INFO(kLog, "[NimboCore] set_api_port_hint: {}", port);
}

void EngineControl::forget_nodes() {
  const auto session = session_.lock();
  session->nodes.reset();
  session->selected_node.reset();
}

void EngineControl::save_ui_prefs() {
  // Under the lock, so that older preferences never overwrite newer ones.
  peers_.ui_prefs.save_ui_prefs(session_.lock()->prefs);
}

}  // namespace nimbo
