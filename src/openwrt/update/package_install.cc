#include "openwrt/update/package_install.h"

#include <unistd.h>

#include <array>
#include <optional>
#include <vector>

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

/// Where an executable is written beside its target, ready to be committed.
WriteResult<AtomicFile> create_beside(const std::string& target, std::string_view infix) {
  const std::string prefix = target + std::string(infix);
  remove_abandoned_temporaries(prefix);
  return AtomicFile::create(target,
                            {.mode = 0755, .temporary_path = prefix + fmt::to_string(::getpid())});
}

UpdateError stage_write_error(const WriteError& error) {
  return fmt::format("stage write {}: {}", error.path, error.cause);
}

UpdateResult<AtomicFile> stage_update_file(const std::string& target) {
  return map_error(create_beside(target, ".stage."), stage_write_error);
}

MemberWriter stage_writer(AtomicFile& staged) {
  return [&staged](std::string_view piece) {
    return map_error(staged.write(piece), stage_write_error);
  };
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

/// The engine's stage, in the data directory.
UpdateResult<AtomicFile> stage_engine(const std::string& engine) {
  const std::string directory(parent_path(engine));
  if (const auto made = create_real_directory(directory); !made) {
    LOG_WARN(kLog, "[update_apply] 创建引擎目录失败 dir={} error={}", directory, made.error());
    return fail_update("luci_upd_mkdir_failed", directory);
  }
  return stage_update_file(engine);
}

UpdateResult<UpdateApplyOutcome> install_archive(const std::string& data_dir,
                                                 const std::string& target, int package,
                                                 const PackageSurvey& survey) {
  const std::optional<PackageMember>& application = survey.application;
  const std::optional<PackageMember>& engine = survey.engine;
  if (!application) return fail_update("luci_upd_missing_app");
  TRY(check_update_binary(application->head, application->size));
  LOG_INFO(kLog, "[update_apply] tar 包解出应用（+可选核心），两阶段安装 has_engine={}",
           engine.has_value());

  AtomicFile staged = TRY(stage_update_file(target));
  std::vector<MemberCopy> copies{{application->ordinal, stage_writer(staged)}};
  const std::string engine_path = join_path(data_dir + "/mihomo", kEngineMember);
  std::optional<AtomicFile> staged_engine;
  if (engine) {
    TRY(check_update_binary(engine->head, engine->size));
    AtomicFile staged_file = TRY(stage_engine(engine_path));
    staged_engine.emplace(std::move(staged_file));
    copies.push_back({engine->ordinal, stage_writer(*staged_engine)});
  }
  TRY(copy_package_members(package, copies));

  if (staged_engine) {
    TRY(commit_rename(*staged_engine));
    // Should this fail, the engine is still found: the data directory is among the places searched.
    std::ignore =
        update_ow_config(data_dir, [&](OwConfig& config) { config.binary_path = engine_path; });
  }
  TRY(commit_rename(staged));
  return UpdateApplyOutcome{target, engine.has_value()};
}

UpdateError install_error(const WriteError& error) {
  if (error.step == Step::Rename) return fmt::format("rename: {}", error.cause);
  return fmt::format("{}: {}", error.step == Step::Chmod ? "chmod" : "write tmp", error.cause);
}

UpdateResult<UpdateApplyOutcome> install_executable(const std::string& target, int package,
                                                    const PackageMember& executable) {
  TRY(check_update_binary(executable.head, executable.size));
  AtomicFile file = TRY(map_error(create_beside(target, ".tmp."), install_error));
  const MemberWriter write = [&](std::string_view piece) {
    return map_error(file.write(piece), install_error);
  };
  TRY(copy_package_members(package, std::array{MemberCopy{executable.ordinal, write}}));
  TRY(map_error(file.commit(), install_error));
  return UpdateApplyOutcome{target};
}

}  // namespace

UpdateResult<UpdateApplyOutcome> install_package(const std::string& data_dir, int package,
                                                 const PackageSurvey& survey) {
  const std::string target = install_target();
  if (survey.executable) return install_executable(target, package, *survey.executable);
  return install_archive(data_dir, target, package, survey);
}

}  // namespace nimbo
