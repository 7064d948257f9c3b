// EngineControl: giving a running engine a new configuration.

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/redact.h"
#include "base/utf8.h"
#include "core/account/account.h"
#include "core/engine_control/engine_control.h"
#include "core/engine_control/exit_chain.h"
#include "core/engine_control/refusal_probes.h"
#include "core/engine_control/start_inputs.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/remote_rules/remote_rules.h"
#include "core/settings/settings.h"
#include "engine/controller.h"
#include "engine/engine_context.h"
#include "log/errors.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};

constexpr int kBadRequest = 400;
constexpr size_t kShownAnswer = 500;

/// Sends `config`. When the engine refuses it, `refusal` holds the whole of its answer, for the
/// reason that decides what the next document leaves out; the error shows only its head. `dropped`
/// tells of a connection that closed unanswered, as the engine's controller does where the document
/// makes it panic.
Result<void> put_config(uint16_t api_port, const std::string& config, ProgressBound bound,
                        const ProgressSource& progress, std::stop_token stop,
                        std::optional<std::string>& refusal, bool& dropped) {
  LOG_INFO(kLog, "[engine_hot_reload] PUT {} payload_len={}",
           controller_url(api_port, "/configs?force=true"), config.size());
  const HttpResult answer = controller_put_config(api_port, config, bound, progress, stop);
  dropped = !answer && (answer.error().kind == HttpErrorKind::Send ||
                        answer.error().kind == HttpErrorKind::Body);
  if (!answer) {
    LOG_INFO(kLog, "[engine_hot_reload] Clash API 请求失败 (调用方按 Err fallback): {}",
             answer.error().text);
    return fail(internal_error("engine_api_request_failed", answer.error().text));
  }
  if (answer->is_success()) {
    LOG_INFO(kLog, "[engine_hot_reload] Clash API 热重载成功");
    return {};
  }
  const std::string head(take_chars(answer->body, kShownAnswer));
  LOG_INFO(
      kLog,
      "[engine_hot_reload] Clash API 返回非 2xx (调用方按 Err fallback) status={} body_head={}",
      answer->status, head);
  if (answer->status == kBadRequest) refusal = answer->body;
  return fail(core_error_with_params("engine_reload_failed",
                                     {controller_status_text(answer->status), head}));
}

/// A reload that the settling could not make the engine take, with the settling's reason in place
/// of the engine's last answer: it may name what the engine refused in another document.
CoreError refused_reload(const Result<void>& put, bool dropped, std::string_view reason) {
  const std::string shown = shown_refusal(reason);
  if (dropped) return core_error_with_params("engine_reload_dropped", {shown});
  const std::vector<std::string>& params = put ? std::vector<std::string>() : put.error().params;
  return core_error_with_params(
      "engine_reload_failed",
      {params.empty() ? controller_status_text(kBadRequest) : params.front(), shown});
}

}  // namespace

bool reload_refused(const CoreError& error) {
  const std::vector<std::string>& params = error.params;
  if (error.code == "engine_reload_dropped") return true;
  return error.code == "engine_reload_failed" && !params.empty() &&
         params.front().starts_with(std::to_string(kBadRequest));
}

GeneratorOptions EngineControl::generator_options(const EngineSession& session,
                                                  EngineType kind) const {
  GeneratorOptions options;
  options.mixed_port = session.mixed_port;
  options.api_port = session.api_port;
  options.redir_port = session.redir_port;
  options.tproxy_port = session.tproxy_port;
  options.dns_listen_port = session.dns_listen_port;
  options.mode = session.prefs.proxy_mode;
  options.run_mode = parse_run_mode(session.run_mode);
  options.tun_pref = session.tun_enabled;
  options.allow_lan = session.prefs.allow_lan;
  options.block_ads = session.prefs.block_ads;
  options.proxy_ipv6 = session.proxy_ipv6;
  options.selected_node = session.selected_node;
  options.engine_subprocess_gid = session.engine_subprocess_gid;
  options.engine_work_dir = ensure_engine_work_dir(kind);
  options.direct_domains = direct_domains_for_engine(peers_.account.cached_user_info().panel_url);

  const std::shared_ptr<const AppSettings> settings = peers_.settings.snapshot();
  options.dns_url = user_custom_dns(settings->dns, session.prefs.custom_dns_url);
  options.dns_config = session.dns_config_json
                           ? session.dns_config_json
                           : operator_dns_config_json(settings->dns, options.dns_url.has_value());
  return options;
}

void EngineControl::tell_left_out(std::span<const LeftOut> left_out, bool udp_group_emptied,
                                  bool anew) {
  if (anew) told_left_out_.clear();
  std::vector<LeftOut> untold;
  for (const LeftOut& left : left_out)
    if (told_left_out_.insert(left.what).second) untold.push_back(left);
  if (left_out_sink_ && !untold.empty()) left_out_sink_(untold, udp_group_emptied);
}

void EngineControl::refresh_campus_verdicts(std::span<const StandardNode> nodes) {
  const bool engine_in_the_way = peers_.engines.tun_active || manager_.get_state().is_active();
  peers_.engines.campus_probe.refresh_campus_resolutions(nodes, engine_in_the_way);
}

// Another process may have switched the mode, and a new configuration must not undo that.
void EngineControl::adopt_running_mode() {
  if (manager_.get_state() != EngineState::Running) return;
  if (const std::optional<std::string> mode = read_configs_mode(session().api_port)) {
    session_.lock()->prefs.proxy_mode = parse_proxy_mode(*mode);
  }
}

Result<std::string> EngineControl::regenerate_engine_config(bool tun_enabled,
                                                            const LeftOutParts& left_out) {
  peers_.remote_rules.refresh_remote_rule_snapshot();
  session_.lock()->tun_enabled = tun_enabled;
  const EngineSession current = session();
  if (!current.nodes) return fail_with("engine_no_session");

  GeneratorOptions options = generator_options(current, manager_.engine_type());
  options.left_out = left_out;
  exit_chain_for_reload(data_dir_, load_custom_exits(data_dir_)).add_to(options);
  options.pre_proxy_nodes = peers_.pre_proxy.preproxy_standard_nodes();
  if (!options.pre_proxy_nodes.empty())
    options.preproxy_port = peers_.pre_proxy.integrated_preproxy_port();
  refresh_campus_verdicts(*current.nodes);
  return map_error(
      manager_.generate_config_for_type(manager_.engine_type(), *current.nodes, options),
      [](const EngineError& error) {
        return internal_error("config_generate_failed", error.to_string());
      });
}

Result<bool> EngineControl::engine_hot_reload(bool tun_enabled) {
  const std::lock_guard lock(engine_op_lock_);
  return hot_reload(tun_enabled);
}

Result<bool> EngineControl::hot_reload(bool tun_enabled, bool defer, std::stop_token stop) {
  if (!defer) return reload_document(tun_enabled, false, false, stop);
  // The judging of the nodes that wait would share the verdicts with this settling. An engine
  // that keeps its document keeps them waiting.
  std::vector<PendingNode> waiting = stop_judging();
  Result<bool> reloaded = reload_document(tun_enabled, true, true, stop);
  if (!reloaded) judge_later(std::move(waiting));
  return reloaded;
}

Result<bool> EngineControl::reload_document(bool tun_enabled, bool defer, bool anew,
                                            std::stop_token stop) {
  start_list_.set(nullptr);  // The engine's list changes with its document.
  if (standby_.get().active) {
    LOG_INFO(kLog,
             "[engine_hot_reload] 待机引擎不接热重载，快照已更新等正式连接生效 tun_enabled={}",
             tun_enabled);
    return false;
  }
  if (manager_.get_state() != EngineState::Running) {
    LOG_INFO(kLog, "[engine_hot_reload] 引擎未运行，跳过配置生成与热重载");
    return false;
  }
  if (manager_.engine_type() != EngineType::Mihomo) {
    LOG_INFO(kLog, "[engine_hot_reload] 引擎={} 无可用热重载端点，交由调用方重启生效",
             engine_type_name(manager_.engine_type()));
    return false;
  }
  adopt_running_mode();
  std::string config = TRY(regenerate_engine_config(tun_enabled));
  const auto make = [&](const GeneratorOptions& chosen) -> std::optional<std::string> {
    auto fewer = regenerate_engine_config(tun_enabled, chosen.left_out);
    return fewer ? std::optional(*std::move(fewer)) : std::nullopt;
  };
  // A refused configuration leaves the old one running; any other failure ends the reload. The
  // settling sends no refused document twice.
  // Verdicts hold for the executable that gave them; without one the reload remembers nothing.
  const std::string binary = session().binary_path.value_or("");
  if (!binary.empty()) verdicts_.use_engine(binary);
  const std::string work_dir = ensure_engine_work_dir(manager_.engine_type());
  const DocumentJudge probe = engine_probe(binary, work_dir, stop);
  Result<void> put;
  bool dropped = false;
  bool undecided = false;  ///< The engine neither took a dropped document nor refused it.
  const auto judge = [&](const std::string& candidate,
                         Instant deadline) -> std::optional<std::string> {
    std::optional<std::string> refusal;
    put = put_config(session().api_port, candidate, timings_.reload, engine_progress(), stop,
                     refusal, dropped);
    if (!dropped) return refusal;
    // No answer is no verdict: the engine's test judges the document, as at a start.
    std::optional<std::string> tested = probe(candidate, deadline);
    if (tested == kUndecided) {
      undecided = true;
      return std::nullopt;
    }
    if (tested)
      LOG_WARN(kLog, "[engine_hot_reload] 引擎未答即断开，预检判定拒绝 reason={}",
               redact_text(*tested));
    return tested;
  };
  GeneratorOptions chosen;
  auto settled = settle_document(std::move(config), chosen, make,
                                 {.document = judge,
                                  .probe = probe,
                                  .nodes = node_probe(binary, work_dir, timings_.judge_ready, stop),
                                  .verdicts = binary.empty() ? nullptr : &verdicts_},
                                 Clock::now() + timings_.refusals,
                                 {.enabled = defer, .chosen = session().selected_node});
  // A document that could not be sent was judged by no one; what the probes heard holds.
  if (settled && !put && (!dropped || undecided)) verdicts_.forget_document(settled->config);
  verdicts_.save();
  // Time that ran out is no verdict: the next try takes up where this one stopped.
  if (!settled && settled.error().out_of_time)
    return fail(
        core_error_with_params("engine_reload_timed_out", {shown_refusal(settled.error().reason)}));
  if (!settled) return fail(refused_reload(put, dropped, settled.error().reason));
  // Nobody judged it: a failure that may pass, not a refusal.
  if (undecided && !put) return fail(put.error());
  // The engine's test took what its controller drops: sent again, it would drop it again.
  if (!put) return fail(dropped ? core_error_new("engine_reload_dropped") : put.error());
  tell_left_out(settled->left_out, settled->udp_group_emptied, anew);
  if (chosen.left_out.remote_rules)
    peers_.engines.remote_rules.remote_rule_breaker_trip("ui_rrule_reason_engine_reject");
  count_nodes_in_engine(chosen.left_out, settled->pending);
  // The judging of pending nodes reloads with `defer` off, and ends once it has.
  if (defer) judge_later(std::move(settled->pending));
  return true;
}

Result<bool> EngineControl::set_nodes(std::vector<StandardNode> nodes) {
  if (nodes.empty())
    return fail(internal_error("engine_nodes_empty", "set_nodes 拒绝空节点列表：不覆盖现有快照"));
  const auto list = std::make_shared<const std::vector<StandardNode>>(std::move(nodes));
  std::set<std::string_view> names;
  for (const StandardNode& node : *list) names.insert(node.name);

  const std::lock_guard lock(engine_op_lock_);
  {
    const auto session = session_.lock();
    session->nodes = list;
    if (session->selected_node && !names.contains(*session->selected_node)) {
      LOG_INFO(kLog, "[set_nodes] 选中节点 {} 不在新订阅，清空由引擎回落默认",
               *session->selected_node);
      session->selected_node.reset();
    }
  }
  LOG_INFO(kLog, "[set_nodes] 会话节点已更新，触发引擎热重载 node_count={}", names.size());
  return hot_reload(session().tun_enabled);
}

}  // namespace nimbo
