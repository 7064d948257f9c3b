#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbo {

/// The panel software that a provider runs.
enum class PanelType : uint8_t { XBoard, V2BoardXiao, V2Board, Ostrel, SSPanelMetron, PPanel };

/// Reads a kind as people type it: letter case, blanks, "-" and "_" do not matter.
std::optional<PanelType> parse_panel_type(std::string_view text);

/// The provider name ("v2board_xiao") that logs show. `parse_panel_type` reads it back.
std::string_view panel_type_to_string(PanelType type);

/// The exact text ("V2BoardXiao") under which a session stores the kind, and its inverse.
std::string_view stored_panel_type(PanelType type);
std::optional<PanelType> parse_stored_panel_type(std::string_view text);

/// What only some kinds of panel offer.
enum class PanelCapability : uint8_t { ServerRates };

bool panel_supports(PanelType type, PanelCapability capability);

}  // namespace nimbo
