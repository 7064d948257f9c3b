#include <unistd.h>

#include "base/atomic_file.h"
#include "base/files.h"
#include "config/geo/embedded_assets.h"
#include "config/geo/geo_ensure.h"
#include "config/geo/geo_needs.h"
#include "engine/config_test.h"
#include "engine/leftovers.h"
#include "engine/mihomo/child_start.h"
#include "engine/mihomo/mihomo_engine.h"
#include "engine/mihomo/root_helper.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::mihomo"};

EngineResult<void> make_directories(const EngineStartParams& params) {
  if (const auto made = create_real_directory(params.data_dir); !made) {
    LOG_ERROR(kLog, "[mihomo] 创建 data_dir 失败 path={}: {}", params.data_dir, made.error());
    return fail_engine(EngineError::Kind::IoError, made.error().to_string());
  }
  // The engine, as root, opens its cache, rules and geo files by name and writes some of them.
  if (const auto cleared = remove_all_but_plain_files_within(params.data_dir); !cleared) {
    LOG_ERROR(kLog, "[mihomo] 清除 data_dir 内的链接失败 path={}: {}", params.data_dir,
              cleared.error());
    return fail_engine(EngineError::Kind::IoError, cleared.error().to_string());
  }
  const std::string config_dir(parent_path(params.config_path));
  if (const auto made = create_directories(config_dir.empty() ? "." : config_dir); !made) {
    LOG_ERROR(kLog, "[mihomo] 创建配置目录失败 config_path={}: {}", params.config_path,
              made.error());
    return fail_engine(EngineError::Kind::IoError, made.error().to_string());
  }
  return {};
}

TextResult<size_t> copy_database(const std::string& source, const std::string& target) {
  const auto bytes = read_file(source);
  if (!bytes) return fail(bytes.error().to_string());
  const auto written = write_file_atomically(target, *bytes);
  if (!written) return fail(written.error().to_string());
  return bytes->size();
}

void seed_country_database(const std::string& data_dir) {
  const std::string source = join_path(parent_path(data_dir), "geo/country.mmdb");
  const std::string target = join_path(data_dir, "Country.mmdb");
  const auto offered = file_info(source);
  if (!offered) {
    LOG_DEBUG(kLog, "[mihomo] 内置 country.mmdb 不存在: {}（mihomo 会尝试联网下载）", source);
    return;
  }
  if (const auto present = file_info(target); present && present->size == offered->size) return;
  if (const auto copied = copy_database(source, target)) {
    LOG_INFO(kLog, "[mihomo] ✅ 预置 Country.mmdb ({} 字节) ← {}", *copied, source);
  } else {
    LOG_WARN(kLog, "[mihomo] ❌ Country.mmdb 复制失败: {}", copied.error());
  }
}

/// A refusal here leaves the state as it was.
EngineResult<void> prepare_directory(const EngineStartParams& params) {
  if (!path_exists(params.binary)) {
    LOG_ERROR(kLog, "[mihomo] start: 二进制不存在 path={}", params.binary);
    return fail_engine(EngineError::Kind::BinaryNotFound, params.binary);
  }
  TRY(make_directories(params));
  delete_engine_config(params.config_path);
  place_embedded_rule_assets(params.data_dir);
  seed_country_database(params.data_dir);
  return {};
}

EngineResult<void> provide_geo_data(MihomoEngine& engine, const EngineStartParams& params) {
  if (!place_embedded_geosite(params.data_dir)) {
    if (config_uses_geosite(params.config)) {
      const std::string message = "内嵌 geosite.dat 写不进 HomeDir " + params.data_dir;
      LOG_ERROR(kLog, "[mihomo] ❌ {}", message);
      engine.state = EngineFailure{EngineFailure::Kind::StartFailed, message};
      return fail_engine(EngineError::Kind::IoError, message);
    }
    LOG_WARN(kLog,
             "[mihomo] 内嵌 geosite.dat 写不进 HomeDir，本配置未引用 geosite，继续启动 data_dir={}",
             params.data_dir);
  }
  geo_ensure(params.data_dir, params.config);
  return {};
}

EngineResult<void> prepare(MihomoEngine& engine, const EngineStartParams& params) {
  if (engine.state.is_active()) {
    LOG_DEBUG(kLog, "[mihomo] start: 状态 {} 不允许启动,拒绝重复启动", engine.state);
    engine.answered_port.reset();  // A start that keeps the engine asks it anew.
    return fail_engine(EngineError::Kind::AlreadyRunning);
  }
  TRY(prepare_directory(params));

  engine.state = EngineState::Starting;
  engine.answered_port.reset();
  engine.output.clear();
  LOG_INFO(kLog, "[mihomo] 启动: binary={}, config={}, data_dir={}, tun={}, 平台=linux",
           params.binary, params.config_path, params.data_dir, params.tun);
  // Most starts find none: the daemon has ended any before, and then there is no one to wait for.
  if (kill_stale_engine_processes(params.binary, /*force=*/false) > 0)
    sleep_for(engine.timings.stale_exit);
  TRY(provide_geo_data(engine, params));
  if (const auto ports = pass_port_gate(params, engine.timings); !ports)
    return engine.fail_start(ports.error());
  return {};
}

}  // namespace

std::optional<std::string> judge_mihomo_config(MihomoEngine& engine,
                                               const EngineStartParams& params, Millis limit) {
  // The files that the document needs, or the test would miss them where the start would not.
  if (!prepare_directory(params)) return std::nullopt;
  geo_ensure(params.data_dir, params.config);
  const ProgressBound own = engine.timings.config_test;
  return test_engine_config(params.binary, params.data_dir, params.config,
                            {std::min(limit, own.patience), std::min(limit, own.ceiling)})
      .refusal;
}

bool starts_through_root_helper(bool tun) { return tun && ::geteuid() != 0; }

EngineResult<void> start_mihomo(MihomoEngine& engine, const EngineStartParams& params) {
  EngineLock lock(engine.mutex);
  TRY(prepare(engine, params));
  if (!params.tun) {
    lock.unlock();
    return start_direct(engine, params);
  }
  if (!starts_through_root_helper(params.tun)) {
    LOG_INFO(kLog, "[mihomo] TUN 模式 (Linux): 当前已 root (euid=0)，直接 spawn 无需 sudo");
    return start_tun_as_root(engine, std::move(lock), params);
  }
  LOG_INFO(kLog, "[mihomo] TUN 模式: 需要 root 权限，使用 helper 脚本提权启动");
  return start_through_root_helper(engine, std::move(lock), params);
}

}  // namespace nimbo
