#include "config/document/template_groups.h"

#include <re2/re2.h>

#include <map>

#include "base/text.h"
#include "config/document/group_options.h"
#include "config/rules/group_labels.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::template_groups"};
constexpr int64_t kMaxPatternMemory = 10 << 20;

std::optional<std::string> group_type_of(const Json& source) {
  const std::string type = to_ascii_lower(trim(text_at(source, "type", "select")));
  if (type == "select" || type == "selector") return "select";
  if (type == "url-test" || type == "urltest") return "url-test";
  if (type == "fallback" || type == "load-balance") return type;
  return std::nullopt;
}

bool is_pattern(std::string_view member) {
  return member.size() >= 3 && member.starts_with('/') && member.ends_with('/');
}

void append_matches(TextList& members, std::string_view pattern, const TextList& names) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  options.set_max_mem(kMaxPatternMemory);
  const RE2 expression(std::string(pattern.substr(1, pattern.size() - 2)), options);
  if (!expression.ok()) {
    LOG_WARN(kLog, "[TemplateGroups] 模板组正则非法，按不匹配处理 pattern={} error={}", pattern,
             expression.error());
    return;
  }
  for (const std::string& name : names) {
    if (RE2::PartialMatch(name, expression)) members.push_back(name);
  }
}

class Instantiation {
 public:
  explicit Instantiation(const Outbounds& outbounds)
      : outbounds_(outbounds),
        nodes_(outbounds.node_names.begin(), outbounds.node_names.end()),
        existing_(outbounds.names()),
        behind_exit_(outbounds.main_target == kExitGroupName) {}

  TemplateGroups run(std::span<const Json> templates) && {
    // Members can be resolved only when it is known what became of every template.
    std::vector<const Json*> kept;
    for (const Json& source : templates) {
      const std::string name = text_at(source, "name");
      if (const auto reason = screen(name, group_type_of(source))) {
        result_.skipped.push_back({name, *reason});
      } else {
        kept.push_back(&source);
      }
    }
    for (const Json* source : kept) add_group(*source);
    drop_unknown_members();
    break_cycles();
    drop_unknown_members();
    if (behind_exit_) start_selectors_on_main_group();
    return std::move(result_);
  }

 private:
  // Why the template gets no group; nothing when it gets one.
  std::optional<std::string_view> screen(const std::string& name,
                                         const std::optional<std::string>& type) {
    if (is_blank(name)) return "empty_name";
    if (name == kMainGroupPlaceholder) return "main_placeholder";
    if (is_reserved_outbound_name(name)) return "reserved_name";
    if (is_main_group_alias(name)) return "main_alias";
    if (nodes_.contains(name)) return "node_name_clash";
    if (existing_.contains(name)) return "existing_group";
    const std::string alias = legacy_group_alias(name).value_or("");
    if (is_label_group_name(alias) && existing_.contains(alias)) {
      stand_ins_[name] = alias;
      return "legacy_label_alias";
    }
    if (accepted_.contains(name)) return "duplicate_name";
    if (!type) return "unsupported_type";
    accepted_.insert(name);
    if (behind_exit_ && type != "select") {
      stand_ins_[name] = outbounds_.main_target;
      return "exit_bypass";
    }
    return std::nullopt;
  }

  void add_group(const Json& source) {
    const std::string type = *group_type_of(source);
    std::string name = text_at(source, "name");
    OrderedJson options = template_group_options(source, type, name);
    result_.groups.push_back({std::move(name), members_of(source), ProxyGroup::Origin::Template,
                              type, std::move(options)});
  }

  TextList members_of(const Json& source) const {
    TextList members;
    bool has_pattern = false;
    for (const Json& item : elements(member(source, "proxies"))) {
      const std::optional<std::string_view> text = as_text(item);
      if (!text) continue;
      if (is_pattern(*text)) {
        has_pattern = true;
        append_matches(members, *text, outbounds_.node_names);
      } else {
        members.push_back(resolve_member(std::string(*text)));
      }
    }
    if (!has_pattern) append_all(members, outbounds_.node_names);
    NameSet seen;
    std::erase_if(members, [&](const std::string& name) { return !seen.insert(name).second; });
    return members;
  }

  std::string resolve_member(const std::string& name) const {
    if (name == kMainGroupPlaceholder) return outbounds_.main_target;
    if (nodes_.contains(name)) return name;
    if (is_main_group_alias(name)) return outbounds_.main_target;
    const auto stand_in = stand_ins_.find(name);
    return stand_in == stand_ins_.end() ? name : stand_in->second;
  }

  // A group that loses its last member goes, which can empty others.
  void drop_unknown_members() {
    NameSet alive;
    for (const ProxyGroup& group : result_.groups) alive.insert(group.name);
    const auto is_unknown = [&](const std::string& name) {
      return !existing_.contains(name) && !alive.contains(name) && !is_builtin_policy(name);
    };
    const auto is_empty = [](const ProxyGroup& group) { return group.members.empty(); };
    do {
      for (ProxyGroup& group : result_.groups) {
        std::erase_if(group.members, [&](const std::string& name) {
          if (!is_unknown(name)) return false;
          LOG_WARN(kLog, "[TemplateGroups] 模板组成员不存在，已去掉 group={} member={}", group.name,
                   name);
          return true;
        });
        if (!is_empty(group)) continue;
        alive.erase(group.name);
        result_.skipped.push_back({group.name, "empty_after_filter"});
      }
    } while (std::erase_if(result_.groups, is_empty) > 0);
  }

  void break_cycles() {
    for (const auto& [name, member] : find_cycle_edges(member_graph(result_.groups))) {
      LOG_WARN(kLog, "[TemplateGroups] 模板策略组互相引用成环，已去掉该成员 group={} member={}",
               name, member);
      std::erase(std::ranges::find(result_.groups, name, &ProxyGroup::name)->members, member);
    }
  }

  void start_selectors_on_main_group() {
    for (ProxyGroup& group : result_.groups) {
      if (!nodes_.contains(group.members.front())) continue;
      std::erase(group.members, outbounds_.main_target);
      group.members.insert(group.members.begin(), outbounds_.main_target);
    }
  }

  const Outbounds& outbounds_;
  const NameSet nodes_;
  const NameSet existing_;
  const bool behind_exit_;
  NameSet accepted_;
  std::map<std::string, std::string> stand_ins_;  // Skipped template to the group in its place.
  TemplateGroups result_;
};

}  // namespace

TemplateGroups instantiate_template_groups(std::span<const Json> templates,
                                           const Outbounds& outbounds) {
  return Instantiation(outbounds).run(templates);
}

}  // namespace nimbo
