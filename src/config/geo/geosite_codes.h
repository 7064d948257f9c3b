#pragma once

#include <string_view>

#include "config/text_list.h"

namespace nimbo {

/// The codes of the lists in a v2ray geosite.dat, in lower case; as many as could be read.
NameSet read_geosite_codes(std::string_view dat);

/// The codes of the embedded geosite.dat, which is the one that the engine reads.
const NameSet& embedded_geosite_codes();

}  // namespace nimbo
