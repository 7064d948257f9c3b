// Everything that depends on the list of kinds. A new kind is a row here and a client of its own.

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/text.h"
#include "panel/panel_client.h"
#include "panel/panel_type.h"
#include "panel/ppanel.h"
#include "panel/sspanel.h"
#include "panel/v2board.h"

namespace nimbo {
namespace {

struct KindRow {
  PanelType type;
  std::string_view stored_text;
  std::string_view provider_name;
  std::unique_ptr<PanelClient> (*make_client)(PanelType, PanelClientOptions);
  bool has_server_rates;
};

constexpr KindRow kKinds[] = {
    {PanelType::XBoard, "XBoard", "xboard", make_v2board_client, true},
    {PanelType::V2BoardXiao, "V2BoardXiao", "v2board_xiao", make_v2board_client, true},
    {PanelType::V2Board, "V2Board", "v2board", make_v2board_client, true},
    {PanelType::Ostrel, "Ostrel", "ostrel", make_v2board_client, true},
    {PanelType::SSPanelMetron, "SSPanelMetron", "sspanel", make_sspanel_client, false},
    {PanelType::PPanel, "PPanel", "ppanel", make_ppanel_client, false},
};

const KindRow& row_of(PanelType type) { return *std::ranges::find(kKinds, type, &KindRow::type); }

std::string squeezed(std::string_view name) {
  std::string letters = to_lower(trim(name));
  std::erase_if(letters, [](char c) { return c == ' ' || c == '-' || c == '_'; });
  return letters;
}

}  // namespace

std::optional<PanelType> parse_panel_type(std::string_view text) {
  const std::string wanted = squeezed(text);
  for (const KindRow& row : kKinds) {
    if (wanted == squeezed(row.stored_text) || wanted == squeezed(row.provider_name)) {
      return row.type;
    }
  }
  return std::nullopt;
}

std::string_view panel_type_to_string(PanelType type) { return row_of(type).provider_name; }

std::string_view stored_panel_type(PanelType type) { return row_of(type).stored_text; }

std::optional<PanelType> parse_stored_panel_type(std::string_view text) {
  const KindRow* row = std::ranges::find(kKinds, text, &KindRow::stored_text);
  if (row == std::end(kKinds)) return std::nullopt;
  return row->type;
}

bool panel_supports(PanelType type, PanelCapability capability) {
  return capability == PanelCapability::ServerRates && row_of(type).has_server_rates;
}

std::unique_ptr<PanelClient> make_panel_client(PanelType type, PanelClientOptions options) {
  options.base_url.resize(trim_end(options.base_url, "/").size());
  return row_of(type).make_client(type, std::move(options));
}

}  // namespace nimbo
