#include "openwrt/commands/asn.h"

#include "base/atomic_file.h"
#include "base/child.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/files.h"
#include "core/geo/geo_databases.h"
#include "core/nimbo_core.h"
#include "log/log.h"
#include "openwrt/commands/envelope.h"
#include "openwrt/commands/process_setup.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::commands"};
constexpr std::string_view kDownloadFailed = "luci_asn_download_failed";

/// A worker that has not reported for this long was killed.
constexpr Millis kMaxDownloadAge = 30min;

struct AsnState {
  bool downloading = false;
  std::string error_code;
};

std::string asn_state_path() { return join_path(temp_directory(), "openwrt.asn_download"); }

AsnState read_asn_state() {
  const Json stored = parse_json(read_owned_file(asn_state_path()).value_or("")).value_or(nullptr);
  const bool downloading = text_at(stored, "state") == "downloading";
  const Millis written(as_integer<int64_t>(member(stored, "at_ms")).value_or(0));
  if (downloading && written < Millis(now_unix_ms()) - kMaxDownloadAge) return {};
  return {downloading, text_at(stored, "error_code")};
}

void write_asn_state(std::string_view state, std::string_view error_code = "") {
  const Json stored{{"at_ms", now_unix_ms()}, {"error_code", error_code}, {"state", state}};
  if (const auto written = write_file_atomically(asn_state_path(), dump_json(stored)); !written)
    LOG_WARN(kLog, "[asn] 写状态文件失败，前端轮询会看不到结论 error={}", written.error());
}

Json report_failure(std::string_view cause) {
  write_asn_state("error", kDownloadFailed);
  return log_failure_envelope("asn_download", kDownloadFailed, cause);
}

bool database_present(NimboCore& core) { return core.geo_databases().asn_db_status().present; }

Json start_worker(NimboCore& core) {
  if (database_present(core)) return ok_envelope({{"present", true}, {"started", false}});
  if (read_asn_state().downloading)
    return ok_envelope({{"present", false}, {"started", false}, {"running", true}});

  write_asn_state("downloading");
  const std::optional<std::string> executable = current_executable();
  if (!executable) return report_failure(fmt::format("current_exe 失败: {}", IoError{}));
  const IoResult<void> spawned = spawn_detached(
      {.argv = {*executable, "--data-dir", core.data_dir(), "asn-download", "--blocking"}});
  if (!spawned) return report_failure(fmt::format("spawn 后台任务失败: {}", spawned.error()));
  LOG_INFO(kLog, "[asn] 已起后台 worker 下载 ASN 数据库");
  return ok_envelope({{"present", false}, {"started", true}});
}

Json download(NimboCore& core) {
  LOG_INFO(kLog, "[asn] worker 开始下载 ASN 数据库");
  if (const Result<void> done = core.geo_databases().asn_db_download(); !done) {
    // The state has no room for parameters, and a code cannot be translated without its own.
    const CoreError& error = done.error();
    write_asn_state("error", error.params.empty() ? error.code : kDownloadFailed);
    return log_core_error_envelope("asn_download", error);
  }
  if (!database_present(core)) return report_failure("下载返回成功但本地数据库仍不可用");
  LOG_INFO(kLog, "[asn] ASN 数据库就绪");
  write_asn_state("done");
  return ok_envelope({{"present", true}});
}

Json run_worker(const Invocation& call) {
  const auto core = init_core(call);
  if (core) return download(**core);
  write_asn_state("error", kDownloadFailed);
  return log_failure_envelope("core_init", "luci_core_init_failed", core.error());
}

}  // namespace

Json run_asn_status(const Invocation& call) {
  return with_core(call, [](NimboCore& core) {
    // In this order, so that a worker which ends between the two is not taken for none at all.
    const AsnState state = read_asn_state();
    const bool present = database_present(core);
    return ok_envelope({{"present", present},
                        {"downloading", !present && state.downloading},
                        {"error_code", state.error_code}});
  });
}

Json run_asn_download(const Invocation& call) {
  return call.flag("blocking") ? run_worker(call) : with_core(call, start_worker);
}

}  // namespace nimbo
