#include "engine/config_test.h"

#include "base/run_program.h"
#include "base/text.h"
#include "base/utf8.h"
#include "engine/output_scan.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::mihomo"};
constexpr size_t kMaxOutput = 256 * 1024;

}  // namespace

ConfigTest test_engine_config(const std::string& binary, const std::string& data_dir,
                              std::string_view config, ProgressBound bound, std::stop_token stop) {
  const Instant start = Clock::now();
  std::optional<ProgressWait> wait;
  const auto run = run_program({binary, "-t", "-d", data_dir, "-f", "-"},
                               {.input = config,
                                .timeout = bound.ceiling,
                                .max_output = kMaxOutput,
                                .stop = std::move(stop),
                                .keep_waiting = [&](pid_t pid, Instant now) {
                                  if (!wait) wait.emplace(bound, cpu_time_of(pid), start);
                                  return wait->may_go_on(now);
                                }});
  if (!run && run.error().kind == RunError::Kind::TimedOut) {
    LOG_WARN(kLog, "[mihomo] 配置预检超时，交由启动判定: {}",
             wait ? wait->reason(Clock::now()) : run.error().to_string());
    return {.heard = false};
  }
  if (!run) {
    LOG_WARN(kLog, "[mihomo] 配置预检未能运行，交由启动判定: {}", run.error().to_string());
    return {.heard = false};
  }
  if (run->status.success()) {
    LOG_INFO(kLog, "[mihomo] 配置预检通过 耗时={}ms", elapsed_ms(start));
    return {};
  }
  const std::string output = to_utf8_lossy(run->out + run->err);
  std::vector<std::string> lines;
  for (const std::string_view line : split(output, '\n')) lines.emplace_back(line);
  std::optional<std::string> refusal = config_refusal(lines);
  // The engine ends itself, on a refusal or a panic; a test that a signal ended, such as that of
  // the kernel's killer on a router short of memory, said nothing of the document.
  if (!refusal && run->status.signal) {
    LOG_WARN(kLog, "[mihomo] 配置预检被信号终止 ({})，不作判定: {}", run->status.to_string(),
             last_words(lines).value_or(""));
    return {.heard = false};
  }
  // A damaged cache.db crashes the test too, once it has read the document: the start sets it
  // aside.
  if (!refusal && configuration_taken(lines)) {
    LOG_WARN(kLog, "[mihomo] 配置预检读完配置后崩溃 ({})，交由启动判定: {}",
             run->status.to_string(), last_words(lines).value_or(""));
    return {};
  }
  const std::string reason = std::move(refusal)
                                 .or_else([&] { return last_words(lines); })
                                 .value_or(run->status.to_string());
  LOG_WARN(kLog, "[mihomo] 配置预检未通过 ({}) 耗时={}ms reason={}", run->status.to_string(),
           elapsed_ms(start), reason);
  return {.refusal = reason};
}

}  // namespace nimbo
