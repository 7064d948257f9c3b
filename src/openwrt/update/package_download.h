#pragma once

#include <string>

#include "openwrt/update/update_error.h"

namespace nimbo {

/// The package at an HTTPS address, proved against the checksum published at that address with
/// ".sha256" appended. Reports its progress up to 92 %.
UpdateResult<std::string> download_verified_package(const std::string& url);

}  // namespace nimbo
