#include "subscription/yaml_protocols.h"

#include "node/checks.h"

namespace nimbo {

TextResult<Protocol> read_vless(const YamlNode& entry, NodeDraft&) {
  std::string uuid = TRY(required_field_text(entry, "uuid"));
  return VlessProtocol{std::move(uuid), text_unless_none(entry["flow"].text()),
                       text_unless_none(entry["encryption"].text())};
}

}  // namespace nimbo
