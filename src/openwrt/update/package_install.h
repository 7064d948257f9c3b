#pragma once

#include <string>
#include <string_view>

#include "openwrt/update/package_contents.h"
#include "openwrt/update/update_error.h"

namespace nimbo {

struct UpdateApplyOutcome {
  std::string app_binary;
  bool engine_updated = false;
};

/// Installs a package that `survey` has read: the application over the running executable, and the
/// engine, when there is one, into the data directory. Each file is written as it unpacks, and is
/// whole and executable before it is renamed into place, so whatever happens the router keeps a
/// program that runs.
UpdateResult<UpdateApplyOutcome> install_package(const std::string& data_dir, int package,
                                                 const PackageSurvey& survey);

}  // namespace nimbo
