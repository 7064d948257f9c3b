#include "openwrt/commands/update.h"

#include "base/redact.h"
#include "base/version.h"
#include "engine/binary_version.h"
#include "log/log.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"
#include "openwrt/router/app_config.h"
#include "openwrt/router/daemon_control.h"
#include "openwrt/router/daemon_processes.h"
#include "openwrt/router/edition.h"
#include "openwrt/router/engine_binary.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/update/package_contents.h"
#include "openwrt/update/package_download.h"
#include "openwrt/update/package_install.h"
#include "openwrt/update/update_progress.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::update"};
constexpr std::string_view kApply = "update_apply";

std::string installed_engine_version(const std::string& data_dir) {
  const auto engine =
      find_mihomo_binary(load_ow_config(data_dir).binary_path.value_or(""), data_dir);
  return engine ? detect_binary_version_at(*engine, EngineType::Mihomo).value_or("-") : "-";
}

struct PublishedSettings {
  std::shared_ptr<const AppSettings> settings;
  bool stale = false;
};

PublishedSettings published_settings(NimboCore& core, bool cached) {
  if (cached) return {load_app_config(core)};
  const auto fresh = refresh_remote_app_config(core);
  if (fresh) return {*fresh};
  LOG_WARN(kLog, "[update_check] OSS 刷新失败，回退本地缓存配置 err={}", fresh.error());
  return {load_app_config(core), true};
}

std::string download_url(const UpdateInfo& info, std::string_view package_key) {
  for (const std::string_view key : {package_key, kEdition}) {
    const auto found = info.downloads.find(std::string(key));
    if (found != info.downloads.end()) return found->second;
  }
  return {};
}

Json describe_offer(const UpdateInfo& info, bool stale) {
  const std::string_view package_key = build_processor().package_key;
  const bool has_update = compare_versions(info.latest_version, kAppVersion) > 0;
  const std::string url = download_url(info, package_key);
  LOG_INFO(
      kLog,
      "[update_check] 版本比对 current={} latest={} has_update={} stale={} arch_key={} has_url={}",
      kAppVersion, info.latest_version, has_update, stale, package_key, !url.empty());
  if (has_update && url.empty()) {
    LOG_WARN(kLog, "[update_check] 有新版本但缺本机架构更新包 arch_key={}", package_key);
  }

  Json offer{{"latest", info.latest_version},
             {"has_update", has_update},
             {"url", url},
             {"release_notes", info.release_notes},
             {"is_mandatory", info.is_mandatory},
             {"auto_popup", info.auto_popup}};
  if (stale) offer["message_code"] = "luci_update_stale_cache";
  return offer;
}

Json describe_no_offer(bool stale) {
  return {{"latest", nullptr},
          {"has_update", false},
          {"message_code", stale ? "luci_update_stale_no_info" : "luci_update_no_remote_info"}};
}

UpdateResult<UpdateApplyOutcome> cmd_update_apply(const std::string& data_dir,
                                                  const std::string& url) try {
  const UniqueFd package = TRY(download_verified_package(url));
  const PackageSurvey survey = TRY(survey_package(package.get()));
  write_update_progress(96, "downloading", "luci_upd_installing");
  const UpdateApplyOutcome outcome = TRY(install_package(data_dir, package.get(), survey));
  LOG_INFO(kLog, "[update_apply] 安装完成 app={} engine_updated={}", outcome.app_binary,
           outcome.engine_updated);
  return outcome;
} catch (const std::bad_alloc&) {
  return fail_update_text("out of memory");
}

Json report_failure(const UpdateError& error) {
  write_update_failure(error);
  if (const auto* coded = std::get_if<CoreError>(&error)) {
    return log_params_error_envelope(kApply, coded->code, coded->params);
  }
  LOG_ERROR(kLog, "[openwrt] 操作失败 op={} error={}", kApply, std::get<std::string>(error));
  return error_value(std::get<std::string>(error));
}

}  // namespace

Json run_update_check(const Invocation& call) {
  return with_core(call, [&](NimboCore& core) {
    const std::string engine_version = installed_engine_version(call.data_dir);
    const auto [settings, stale] = published_settings(core, call.flag("cached"));
    const Processor processor = build_processor();

    Json data = settings->update_info ? describe_offer(*settings->update_info, stale)
                                      : describe_no_offer(stale);
    data.update({{"current", kAppVersion},
                 {"engine_version", engine_version},
                 {"arch", processor.name},
                 {"arch_key", processor.package_key},
                 {"stale", stale}});
    return ok_envelope(std::move(data));
  });
}

Json run_update_apply(const Invocation& call) {
  const std::string& url = call.text("url");
  LOG_INFO(kLog, "[update_apply] 开始一键更新 version={}", call.text("version"));
  if (url.empty())
    return log_failure_envelope(kApply, "luci_update_url_empty", "download url empty");
  if (!url.starts_with("https://")) {
    return log_failure_envelope(kApply, "luci_update_url_not_https", redact_url(url));
  }

  write_update_progress(0, "downloading", "luci_upd_starting");
  const UpdateResult<UpdateApplyOutcome> outcome = cmd_update_apply(call.data_dir, url);
  if (!outcome) return report_failure(outcome.error());

  const bool restarts = !find_all_daemon_pids().empty();
  if (const auto restarted = restarts ? restart_daemon_default(call.data_dir) : TextResult<void>();
      !restarted) {
    return report_failure(
        core_error_with_params("luci_update_installed_restart_failed", {restarted.error()}));
  }
  write_update_progress(100, "done", "luci_upd_done");
  return ok_envelope({{"app_binary", outcome->app_binary},
                      {"engine_updated", outcome->engine_updated},
                      {"restarted", restarts},
                      {"sha256_verified", true},
                      {"version", call.text("version")}});
}

Json run_update_progress(const Invocation&) { return ok_envelope(read_update_progress()); }

}  // namespace nimbo
