#include "openwrt/update/package_install.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "openwrt/router/ow_config.h"
#include "openwrt/update/package_contents.h"

namespace nimbo {
namespace {

using Step = WriteError::Step;

constexpr LogTarget kLog{"nimbo_openwrt::update"};

std::string install_target() {
  const std::optional<std::string> running = current_executable();
  return running && is_utf8(*running) ? *running : "/usr/bin/nimbo-openwrt";
}

/// The executable, written beside its target and ready to be committed.
WriteResult<AtomicFile> write_beside(const std::string& target, std::string_view infix,
                                     std::string_view bytes) {
  const std::string prefix = target + std::string(infix);
  remove_abandoned_temporaries(prefix);
  const WriteOptions options{.mode = 0755, .temporary_path = prefix + fmt::to_string(::getpid())};
  AtomicFile file = TRY(AtomicFile::create(target, options));
  TRY(file.write(bytes));
  return file;
}

UpdateResult<AtomicFile> stage_update_file(const std::string& target, std::string_view bytes) {
  return map_error(write_beside(target, ".stage.", bytes), [](const WriteError& error) {
    return UpdateError(fmt::format("stage write {}: {}", error.path, error.cause));
  });
}

UpdateResult<void> commit_rename(AtomicFile& staged) {
  const WriteResult<void> committed = staged.commit();
  if (committed) return {};
  const auto& [step, path, cause] = committed.error();
  if (step == Step::Rename) {
    return fail_update_text("commit rename {} → {}: {}", staged.temporary_path(), path, cause);
  }
  return fail_update_text("stage {} {}: {}", step == Step::Chmod ? "chmod" : "write", path, cause);
}

UpdateResult<void> install_engine(const std::string& data_dir, std::string_view bytes) {
  TRY(check_update_binary(bytes));
  const std::string directory = data_dir + "/mihomo";
  if (const auto made = create_directories(directory); !made) {
    LOG_WARN(kLog, "[update_apply] 创建引擎目录失败 dir={} error={}", directory, made.error());
    return fail_update("luci_upd_mkdir_failed", directory);
  }
  const std::string engine = join_path(directory, kEngineMember);
  AtomicFile staged = TRY(stage_update_file(engine, bytes));
  TRY(commit_rename(staged));
  // Should this fail, the engine is still found: the data directory is among the places searched.
  std::ignore = update_ow_config(data_dir, [&](OwConfig& config) { config.binary_path = engine; });
  return {};
}

UpdateResult<UpdateApplyOutcome> install_archive(const std::string& data_dir,
                                                 const std::string& target,
                                                 std::string_view archive) {
  const auto [application, engine] = find_package_members(archive);
  if (!application) return fail_update("luci_upd_missing_app");
  TRY(check_update_binary(*application));
  LOG_INFO(kLog, "[update_apply] tar 包解出应用（+可选核心），两阶段安装 has_engine={}",
           engine.has_value());

  AtomicFile staged = TRY(stage_update_file(target, *application));
  if (engine) TRY(install_engine(data_dir, *engine));
  TRY(commit_rename(staged));
  return UpdateApplyOutcome{target, engine.has_value()};
}

UpdateResult<UpdateApplyOutcome> install_executable(const std::string& target,
                                                    std::string_view bytes) {
  TRY(check_update_binary(bytes));
  WriteResult<AtomicFile> file = write_beside(target, ".tmp.", bytes);
  const WriteResult<void> installed = file ? file->commit() : fail(file.error());
  if (installed) return UpdateApplyOutcome{target};

  const auto& [step, path, cause] = installed.error();
  if (step == Step::Rename) return fail_update_text("rename: {}", cause);
  return fail_update_text("{}: {}", step == Step::Chmod ? "chmod" : "write tmp", cause);
}

}  // namespace

UpdateResult<UpdateApplyOutcome> install_package(const std::string& data_dir,
                                                 std::string_view package) {
  const std::string target = install_target();
  return is_tar_archive(package) ? install_archive(data_dir, target, package)
                                 : install_executable(target, package);
}

}  // namespace nimbo
