#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/modes.h"
#include "engine/engine_type.h"

namespace nimbo {

/// The user's choices that outlive the process.
struct UiPrefs {
  bool allow_lan = false;
  bool block_ads = true;
  std::optional<std::string> custom_dns_url{};
  std::optional<std::string> engine_override{};  ///< Lower case; may name an engine we lack.
  ProxyMode proxy_mode = ProxyMode::Rule;

  bool operator==(const UiPrefs&) const = default;
};

/// "ui_prefs.json" in the data directory. With an empty `data_dir` nothing is stored. Thread-safe.
class UiPrefsStore {
 public:
  explicit UiPrefsStore(const std::string& data_dir);

  /// What the file held when the store was made; the default for each member that it lacked.
  const UiPrefs& restored() const { return restored_; }

  /// A failure is only logged: the choice then holds for this process alone.
  void save_ui_prefs(const UiPrefs& prefs) const;

 private:
  const std::string path_;
  const UiPrefs restored_;
};

/// Accepts "sing-box", "singbox", "mihomo", "clash", "clashmeta" and "xray", in any letter case.
std::optional<EngineType> parse_engine_name(std::string_view name);

struct EngineChoice {
  EngineType kind;
  bool from_override = false;
};

/// The engine that the user asked for if this build has it, or else the build's first.
EngineChoice choose_engine_kind(const UiPrefs& prefs);

}  // namespace nimbo
