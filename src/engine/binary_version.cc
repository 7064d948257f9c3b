#include "engine/binary_version.h"

#include <re2/re2.h>

#include "base/run_program.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::updater"};
constexpr LogTarget kEngineLog{"proxy_engine::engine"};

constexpr std::string_view kPrereleaseWords[] = {"prerelease", "alpha", "beta"};

// Without the word boundary, an alpha build's "go1.23.6" would pass for its version.
std::optional<std::string> find_dotted_version(std::string_view text) {
  static const RE2 kPattern(R"(\bv?(\d+\.\d+\.\d+(?:\.\d+)?))");
  std::string number;
  if (!RE2::PartialMatch({text.data(), text.size()}, kPattern, &number)) return std::nullopt;
  return "v" + number;
}

std::optional<std::string> parse_version_output(std::string_view output, std::string_view path,
                                                EngineType kind) {
  const std::string_view first = trim(output.substr(0, output.find('\n')));
  if (auto version = find_dotted_version(first)) {
    LOG_INFO(kLog, "[EngineUpdater] 解析得到版本 {} (engine={}, 来源=first_line)", *version, kind);
    return version;
  }
  if (to_ascii_lower(first).contains("version unknown")) {
    LOG_WARN(kLog, "[EngineUpdater] {} 输出 'version unknown'，标记为 unknown (engine={})", path,
             kind);
    return "unknown";
  }
  for (const std::string_view word : split_whitespace(first)) {
    if (!contains_any(to_ascii_lower(word), kPrereleaseWords)) continue;
    LOG_WARN(kLog, "[EngineUpdater] 检测到非稳定构建 tag={} (engine={}, 完整首行={})", word, kind,
             first);
    return std::string(word);
  }
  if (auto version = find_dotted_version(output)) {
    LOG_INFO(kLog, "[EngineUpdater] 解析得到版本 {} (engine={}, 来源=full_output 兜底)", *version,
             kind);
    return version;
  }
  LOG_WARN(kLog, "[EngineUpdater] 未能从 {} 输出解析出版本 (engine={}, 首行={})", path, kind,
           first);
  return std::nullopt;
}

void log_failed_run(const RunError& error, std::string_view path, EngineType kind, Millis limit) {
  if (error.kind == RunError::Kind::Spawn) {
    LOG_ERROR(kLog, "[EngineUpdater] 启动 {} 失败 (engine={}): {}", path, kind, error);
  } else if (error.kind == RunError::Kind::TimedOut) {
    LOG_ERROR(kLog, "[EngineUpdater] 运行 {} 超时 ({}s, engine={})", path, limit / 1s, kind);
  } else {
    LOG_ERROR(kLog, "[EngineUpdater] 读取 {} 输出失败 (engine={}): {}", path, kind, error);
  }
}

}  // namespace

std::string engine_binary_path(std::string_view directory, EngineType kind) {
  return join_path(directory, engine_executable_name(kind));
}

std::optional<std::string> detect_binary_version_at(const std::string& path, EngineType kind,
                                                    Millis limit) {
  if (!path_exists(path)) {
    LOG_DEBUG(kLog, "[EngineUpdater] detect_binary_version_at: 二进制不存在 path={}, engine={}",
              path, kind);
    return std::nullopt;
  }
  const std::string argument = kind == EngineType::Mihomo ? "-v" : "version";
  LOG_DEBUG(kLog, "[EngineUpdater] detect_binary_version_at: 运行 {} {} (engine={})", path,
            argument, kind);
  const auto run = run_program({path, argument}, {.timeout = limit, .max_output = kMiB});
  if (!run) {
    log_failed_run(run.error(), path, kind, limit);
    return std::nullopt;
  }
  const std::string out = to_utf8_lossy(run->out);
  const std::string err = to_utf8_lossy(run->err);
  LOG_DEBUG(kLog, "[EngineUpdater] {} 版本输出 (engine={}, exit={}): stdout={}, stderr={}", path,
            kind, debug_form(run->status.code), quote_text(trim(out)), quote_text(trim(err)));
  return parse_version_output(out + err, path, kind);
}

std::optional<std::string> detect_binary_version_in(std::string_view directory, EngineType kind) {
  return detect_binary_version_at(engine_binary_path(directory, kind), kind);
}

std::optional<std::string> detect_binary_version(const std::string& path,
                                                 std::string_view argument) {
  if (!path_exists(path)) {
    LOG_WARN(kEngineLog, "[engine] detect_binary_version: 二进制不存在 path={}", path);
    return std::nullopt;
  }
  const EngineType kind = argument == "-v"        ? EngineType::Mihomo
                          : path.contains("xray") ? EngineType::Xray
                                                  : EngineType::SingBox;
  LOG_INFO(kEngineLog, "[engine] detect_binary_version: path={}, args={}, 推断引擎类型={}", path,
           argument, kind);
  std::optional<std::string> version = detect_binary_version_at(path, kind);
  if (version) {
    LOG_INFO(kEngineLog, "[engine] detect_binary_version: 解析得到 {} (path={})", *version, path);
  } else {
    LOG_WARN(kEngineLog, "[engine] detect_binary_version: 解析失败 path={}, 引擎={}", path, kind);
  }
  return version;
}

}  // namespace nimbo
