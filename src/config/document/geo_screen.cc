#include "config/document/geo_screen.h"

#include <optional>

#include "base/text.h"
#include "config/document/generator_log.h"
#include "config/rules/rule_line.h"

namespace nimbo {
namespace {

constexpr std::string_view kAsnTypes[] = {"IP-ASN", "SRC-IP-ASN"};

class GeoScreen {
 public:
  GeoScreen(const RulesSection& rules, const GeoData& data) : rules_(rules), data_(data) {}

  // Why the engine could not load the rule; nothing when it could.
  std::optional<std::string> rule_fault(std::string_view line) const {
    const auto conditions = rule_conditions(parse_rule_line(line));
    for (const auto& [type, value] : conditions.value_or(std::vector<RuleCondition>())) {
      if (type == "GEOSITE" && !has_code(value)) return fmt::format("geosite.dat 无 {}", value);
      if (is_listed(kAsnTypes, type) && !has_asn_db()) return "ASN.mmdb 不在位";
    }
    return std::nullopt;
  }

  // For a DNS key or entry such as "geosite:cn" or "rule-set:x"; nothing for a domain.
  std::optional<std::string> key_fault(std::string_view key) const {
    if (const auto codes = strip_prefix(key, "geosite:")) {
      for (const std::string_view code : split(*codes, ',')) {
        if (!has_code(trim(code))) return fmt::format("geosite.dat 无 {}", trim(code));
      }
    }
    // The engine trims a geosite code but not a rule set's name, and wants a set of domains.
    if (const auto names = strip_prefix(key, "rule-set:")) {
      for (const std::string_view name : split(*names, ',')) {
        const auto provider = rules_.providers.find(name);
        if (provider == rules_.providers.end()) return fmt::format("规则集 '{}' 不存在", name);
        if (provider->value("behavior", "") == "ipcidr") {
          return fmt::format("规则集 {} 是 IP 网段集，不能匹配域名", name);
        }
      }
    }
    return std::nullopt;
  }

 private:
  bool has_code(std::string_view code) const {
    return data_.geosite_codes.contains(to_ascii_lower(code));
  }

  bool has_asn_db() const {
    if (!asn_db_present_) asn_db_present_ = data_.asn_db();
    return *asn_db_present_;
  }

  const RulesSection& rules_;
  const GeoData& data_;
  mutable std::optional<bool> asn_db_present_;
};

void screen_rules(TextList& rules, const GeoScreen& screen) {
  std::erase_if(rules, [&](const std::string& line) {
    const auto fault = screen.rule_fault(line);
    if (fault) {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] 规则所需的 geo 数据不在，已跳过 rule={} 原因={}",
               line, *fault);
    }
    return fault.has_value();
  });
}

void screen_dns(OrderedJson& dns, const GeoScreen& screen) {
  OrderedJson& policy = dns["nameserver-policy"];
  for (auto entry = policy.begin(); entry != policy.end();) {
    const auto fault = screen.key_fault(entry.key());
    if (!fault) {
      ++entry;
      continue;
    }
    LOG_WARN(kGeneratorLog, "[MihomoGenerator] nameserver-policy 键已跳过 key={} 原因={}",
             entry.key(), *fault);
    entry = policy.erase(entry);
  }
  if (!dns.contains("fake-ip-filter")) return;
  auto filter = dns["fake-ip-filter"].get<TextList>();
  std::erase_if(filter, [&](const std::string& entry) {
    const auto fault = screen.key_fault(entry);
    if (fault) {
      LOG_WARN(kGeneratorLog, "[MihomoGenerator] fake-ip-filter 条目已跳过 entry={} 原因={}", entry,
               *fault);
    }
    return fault.has_value();
  });
  dns["fake-ip-filter"] = filter;
}

}  // namespace

void leave_out_missing_geo(RulesSection& rules, OrderedJson& dns, const GeoData& data) {
  const GeoScreen screen(rules, data);
  for (TextList* list : {&rules.own, &rules.remote, &rules.builtin}) screen_rules(*list, screen);
  for (SubRules& list : rules.sub_rules) screen_rules(list.rules, screen);
  screen_dns(dns, screen);
}

}  // namespace nimbo
