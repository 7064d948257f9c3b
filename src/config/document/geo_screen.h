#pragma once

#include <functional>

#include "base/json.h"
#include "config/document/rules_section.h"
#include "config/text_list.h"

namespace nimbo {

/// Whether the engine will find ASN.mmdb. It may fetch the database, so it is asked only when a
/// rule needs it, and at most once for a configuration.
using AsnDbProbe = std::function<bool()>;

/// What the engine will find beside the configuration.
struct GeoData {
  const NameSet& geosite_codes;  ///< Of the geosite.dat that it reads, in lower case.
  const AsnDbProbe& asn_db;
};

/// Leaves out, with a warning each, the rules and DNS entries that name what the engine would not
/// find, which would make it refuse the whole configuration: a GEOSITE code that its geosite.dat
/// lacks, an ASN rule without the ASN database, a rule set that no provider gives. `dns` is the
/// mapping that build_mihomo_dns made.
void leave_out_missing_geo(RulesSection& rules, OrderedJson& dns, const GeoData& data);

}  // namespace nimbo
