#pragma once

#include "base/json.h"
#include "config/document/rules_section.h"
#include "config/text_list.h"

namespace nimbo {

/// What the engine will find beside the configuration.
struct GeoData {
  const NameSet& geosite_codes;  ///< Of the geosite.dat that it reads, in lower case.
  bool asn_db_present = true;
};

/// Leaves out, with a warning each, the rules and DNS entries that name what the engine would not
/// find, which would make it refuse the whole configuration: a GEOSITE code that its geosite.dat
/// lacks, an ASN rule without the ASN database, a rule set that no provider gives. `dns` is the
/// mapping that build_mihomo_dns made.
void leave_out_missing_geo(RulesSection& rules, OrderedJson& dns, const GeoData& data);

}  // namespace nimbo
