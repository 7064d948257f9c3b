#pragma once

#include <string>

#include "base/descriptor.h"
#include "openwrt/update/update_error.h"

namespace nimbo {

/// The package at an HTTPS address, proved against the checksum published at that address with
/// ".sha256" appended. It is written to a file of the temporary directory as it arrives, a file
/// without a name that goes with the descriptor. Reports its progress up to 92 %.
UpdateResult<UniqueFd> download_verified_package(const std::string& url);

}  // namespace nimbo
