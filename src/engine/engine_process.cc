#include "engine/engine_process.h"

#include <signal.h>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "engine/detach_log.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

TextResult<Child> spawn_child(const EngineSpawnSpec& spec, Stdio output) {
  return map_error(Child::spawn({.argv = spec.argv,
                                 .env = spec.env,
                                 .input = Stdio::piped(),
                                 .output = output,
                                 .error = output,
                                 .gid = spec.gid,
                                 .new_session = spec.detach}),
                   [](IoError error) { return error.to_string(); });
}

}  // namespace

IoResult<void> write_engine_config(UniqueFd input, std::string_view config, Millis limit) {
  return write_before(input.get(), config, Clock::now() + limit);
}

std::string describe_config_write_error(IoError error, Millis limit) {
  if (error.code != ETIMEDOUT) return error.to_string();
  return fmt::format("写入引擎 stdin 超时({}s),引擎未读取配置", limit / 1s);
}

TextResult<std::unique_ptr<EngineProcess>> EngineProcess::spawn(const EngineSpawnSpec& spec,
                                                                OutputRing& ring) {
  const std::string_view name = spec.engine_name;
  const size_t old_lines = spec.detach ? detach_log_cursor(spec.data_dir, name) : 0;
  const UniqueFd log = spec.detach ? open_detach_log(spec.data_dir, name) : UniqueFd();
  const Stdio output = !spec.detach ? Stdio::piped() : log ? Stdio::from(log.get()) : Stdio::null();
  Child child = TRY(spawn_child(spec, output));

  // Capture begins first: an engine may fill its output pipe before it reads anything.
  auto process = std::make_unique<EngineProcess>(name, std::move(child), ring);
  if (log) {
    process->detach_log_ = detach_log_path(spec.data_dir, name);
    process->detach_cursor_ = old_lines;
  }

  const auto written =
      write_engine_config(process->child_.take_input(), spec.config, spec.config_write_limit);
  if (!written) {
    std::string error = describe_config_write_error(written.error(), spec.config_write_limit);
    LOG_ERROR(kLog, "[{}] 写 stdin 失败,终止子进程: {}", name, error);
    if (const auto killed = process->kill(); !killed) {
      LOG_WARN(kLog, "[{}] 写 stdin 失败后 kill 失败: {}", name, killed.error());
    }
    return fail(std::move(error));
  }

  if (spec.detach) process->child_.detach();
  if (log) start_detach_log_watchdog(process->child_.pid(), process->detach_log_);
  return process;
}

EngineProcess::EngineProcess(std::string_view engine_name, Child child, OutputRing& ring)
    : engine_name_(engine_name), ring_(ring), child_(std::move(child)) {
  if (UniqueFd output = child_.take_output()) {
    capture_.emplace(engine_name, std::move(output), child_.take_error(),
                     [this](std::string line) { add_line(std::move(line)); });
  }
}

std::optional<int> EngineProcess::exit_code() {
  const std::optional<ExitStatus> status = child_.try_wait();
  if (!status) return std::nullopt;
  return status->code.value_or(-1);
}

IoResult<void> EngineProcess::kill() {
  const IoResult<void> signalled = child_.signal(SIGKILL);
  if (signalled) {
    child_.kill();
  } else {
    child_.detach();  // Waiting for a process that we may not kill could take for ever.
  }
  return signalled;
}

void EngineProcess::take_in_output() {
  if (capture_) capture_->drain();
  if (!detach_log_.empty()) read_detach_log();
}

void EngineProcess::add_line(std::string line) {
  LOG_INFO(kLog, "[{}] {}", engine_name_, line);
  ring_.push(std::move(line));
}

void EngineProcess::read_detach_log() {
  const auto text = read_file(detach_log_);
  if (!text) return;
  const std::vector<std::string_view> lines = split_lines(*text);
  if (lines.size() < detach_cursor_) detach_cursor_ = 0;  // The watchdog has emptied it.
  for (; detach_cursor_ < lines.size(); ++detach_cursor_) {
    add_line(to_utf8_lossy(lines[detach_cursor_]));
  }
}

}  // namespace nimbo
