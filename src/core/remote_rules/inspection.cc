#include "core/remote_rules/inspection.h"

#include "base/files.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/geo/asn_db.h"
#include "config/mrs/mrs.h"
#include "config/rules/rule_source.h"
#include "core/remote_rules/dns_servers.h"
#include "core/remote_rules/remote_rules_log.h"
#include "core/remote_rules/rule_fetcher.h"

namespace nimbo {
namespace {

constexpr size_t kMaxSampleLines = 3000;
constexpr size_t kMaxSampleBytes = 256 * kKiB;

SourceInspection describe_rule_set(const MrsHeader& header) {
  return {.format = std::string(source_format_name(RemoteSourceFormat::MrsRuleSet)),
          .engine = std::string(source_engine_name(RuleSourceEngine::Clash)),
          .behavior = std::string(to_string(header.behavior)),
          .last_updated_ms = now_unix_ms(),
          .rule_count = header.rule_count};
}

/// Says why, when the file would take too much memory to read.
CoreError rule_set_refusal(MrsDecodeError error) {
  CoreError refusal = core_error_new("config_rule_mrs_invalid");
  if (error == MrsDecodeError::WindowTooLarge) refusal.detail = window_too_large_text();
  return refusal;
}

Result<SourceInspection> inspect_rule_set(std::string_view file) {
  const Result<MrsHeader, MrsDecodeError> header = mrs_is_rule_set(file);
  if (!header && header.error() == MrsDecodeError::WindowTooLarge) {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] .mrs 解压所需内存超过上限，拒绝添加 bytes={} error={}",
             file.size(), window_too_large_text());
  } else if (!header) {
    LOG_WARN(
        kRemoteRulesLog,
        "[RemoteRules] .mrs 头部不认识，拒绝添加（behavior 猜错会让引擎拒绝整份配置） bytes={}",
        file.size());
  }
  if (!header) return fail(rule_set_refusal(header.error()));
  LOG_INFO(kRemoteRulesLog, "[RemoteRules] mrs 规则集识别成功 bytes={} behavior={} rule_count={}",
           file.size(), header->behavior, header->rule_count);
  return describe_rule_set(*header);
}

Result<SourceInspection> inspect_text(std::string_view body, RuleAction outbound) {
  const ClassifiedSource source = classify_remote_source(body, outbound);
  TRY(check_rule_limits(source));
  return SourceInspection{.format = std::string(source_format_name(source.format)),
                          .engine = std::string(source_engine_name(source.engine)),
                          .cached_dns_servers = extract_dns_servers(body),
                          .last_updated_ms = now_unix_ms(),
                          .rule_count = source.rules_in_doc};
}

std::string rule_set_sample(std::string_view file) {
  const auto entries = mrs_read_entries(file, kMaxSampleLines);
  if (entries) return preview_content_sample(join(*entries, "\n"));
  LOG_WARN(kRemoteRulesLog, "[RemoteRules] mrs 正文解码失败，预览只显示元数据 e={}",
           entries.error());
  return {};
}

Result<RulePreview> preview_rule_set(std::string_view file) {
  const Result<MrsHeader, MrsDecodeError> header = mrs_is_rule_set(file);
  if (!header) return fail(rule_set_refusal(header.error()));
  const SourceInspection seen = describe_rule_set(*header);
  return RulePreview{.content = rule_set_sample(file),
                     .format = seen.format,
                     .engine = seen.engine,
                     .behavior = seen.behavior,
                     .rules_count = seen.rule_count};
}

Result<RulePreview> preview_text(std::string_view body, RuleAction outbound,
                                 const std::string& work_dir) {
  ClassifiedSource source = classify_remote_source(body, outbound);
  TRY(check_rule_limits(source));
  RulePreview preview{.content = preview_content_sample(body),
                      .top_keys = std::move(source.top_keys),
                      .format = std::string(source_format_name(source.format)),
                      .engine = std::string(source_engine_name(source.engine)),
                      .rules_count = source.rules_in_doc,
                      .carries_policy = source.carries_policy,
                      .requires_asn = source.requires_asn,
                      .asn_db_present = asn_db_present(work_dir)};
  LOG_INFO(kRemoteRulesLog,
           "[RemoteRules] preview 完成 bytes={} format={} engine={} rules_count={} "
           "carries_policy={}",
           preview.content.size(), preview.format, preview.engine, preview.rules_count,
           preview.carries_policy);
  return preview;
}

}  // namespace

Result<SourceInspection> fetch_and_inspect_source(const CoreHttp& http, RemoteRuleCache& cache,
                                                  const std::string& url, RuleAction outbound) {
  if (url_path_is_mrs(url)) {
    const std::string file = TRY(fetch_rule_bytes(http, url));
    return inspect_rule_set(file);
  }
  std::string body = TRY(http_get_rule_text(http, url));
  SourceInspection seen = TRY(inspect_text(body, outbound));
  if (seen.rule_count == 0) {
    LOG_INFO(kRemoteRulesLog,
             "[RemoteRules] 该源解析不出规则条目（可能只含 dns / proxy-groups，或根本不是规则源） "
             "url={} format={}",
             redact_url_path(url), seen.format);
    if (has_cached_rules(cache, url)) return fail_with("config_rule_no_rules");
  }
  cache.put(url, {seen.last_updated_ms, std::move(body)});
  return seen;
}

Result<RulePreview> preview_source(const CoreHttp& http, const std::string& url,
                                   RuleAction outbound, const std::string& engine_work_dir) {
  if (url_path_is_mrs(url)) {
    const std::string file = TRY(fetch_rule_bytes(http, url));
    return preview_rule_set(file);
  }
  const std::string body = TRY(http_get_rule_text(http, url));
  return preview_text(body, outbound, engine_work_dir);
}

std::string preview_content_sample(std::string_view text) {
  std::string sample;
  size_t count = 0;
  for (const std::string_view line : lines_of(text)) {
    if (count == kMaxSampleLines || sample.size() + line.size() > kMaxSampleBytes) {
      return sample + "\n…";
    }
    if (count++ > 0) sample += '\n';
    sample += line;
  }
  return sample;
}

}  // namespace nimbo
