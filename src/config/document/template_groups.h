#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/document/outbounds.h"

namespace nimbo {

struct SkippedTemplate {
  std::string name;
  std::string_view reason;  ///< A key such as "reserved_name".
};

struct TemplateGroups {
  std::vector<ProxyGroup> groups;
  std::vector<SkippedTemplate> skipped;
};

/// Turns the operator's templates into groups that fit beside `outbounds`: no name is taken twice,
/// every member exists, and no group is empty or contains itself. A member "/pattern/" stands for
/// the nodes it matches; a template without one gets all nodes. Behind a custom exit, no group
/// picks a node of its own accord, as that would go round the exit.
TemplateGroups instantiate_template_groups(std::span<const Json> templates,
                                           const Outbounds& outbounds);

}  // namespace nimbo
