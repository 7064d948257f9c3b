#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "config/rules/rule_document.h"
#include "core/engine_control/custom_exits.h"
#include "core/remote_rules/rule_store.h"
#include "core/subscriptions/user_sub_store.h"
#include "gtest/gtest.h"
#include "openwrt/router/ow_config.h"
#include "storage/store_names.h"
#include "support/source_tree.h"

namespace nimbo {
namespace {

// The data directory as the package's service spells it, which the opaque names depend on.
constexpr std::string_view kDataDir = "/etc/openwrt";

/// The lines of the Makefile's `define NAME` block, each trimmed.
std::vector<std::string> makefile_block(std::string_view name) {
  const std::string makefile = read_file(source_path("packaging/Makefile")).value_or("");
  const std::optional<TextPair> parts = split_once(makefile, fmt::format("define {}\n", name));
  std::vector<std::string> lines;
  for (const std::string_view line : lines_of(parts ? parts->second : "")) {
    if (trim(line) == "endef") break;
    lines.emplace_back(trim(line));
  }
  return lines;
}

// A system upgrade keeps what conffiles names. The logs, caches, socket, verdicts and engine files
// that the router writes for itself would only wear the flash and carry stale state across.
TEST(Package, ConffilesNameTheStoresThatTheOwnerConfiguredAndNothingElse) {
  const std::string dir(kDataDir);
  const std::set<std::string> configured = {
      ow_config_path(dir),                      // settings and login
      user_sub_store_path(dir),                 // the user's own subscriptions
      remote_rule_store_path(dir),              // remote rule sets
      custom_exits_store_path(dir),             // the chosen exit
      join_path(dir, kUserRulesFileName),       // the user's rules
      join_path(dir, "ui_prefs.json"),          // the page's choices
      join_path(dir, "group_selections.json"),  // members chosen in policy groups
      join_path(dir, "dgid"),                   // where it exists, what the names above follow
  };
  const std::vector<std::string> listed = makefile_block("Package/nimbo-openwrt/conffiles");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), configured);
}

// Each file is installed with its mode, not copied with whatever mode the checkout gave it.
TEST(Package, InstallsEachOfItsFilesAsAProgram) {
  const std::vector<std::string> install = makefile_block("Package/nimbo-openwrt/install");
  const std::filesystem::path files = source_path("packaging/files");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(files)) {
    if (!entry.is_regular_file()) continue;
    const std::filesystem::path file = entry.path().lexically_relative(files);
    const std::string line = fmt::format("$(INSTALL_BIN) ./files/{} $(1)/{}/", file.string(),
                                         file.parent_path().string());
    EXPECT_NE(std::ranges::find(install, line), install.end()) << line;
  }
  EXPECT_FALSE(std::ranges::any_of(
      install, [](std::string_view line) { return line.starts_with("$(CP)"); }));
}

}  // namespace
}  // namespace nimbo
