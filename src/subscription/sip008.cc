#include "subscription/draft.h"
#include "subscription/fields.h"
#include "subscription/formats.h"
#include "subscription/plugin.h"

namespace nimbo {
namespace {

TextResult<NodeDraft> read_server(const YamlNode& server) {
  std::string method = TRY(required_field_text(server, "method"));
  NodeDraft draft{
      .name = field_text(server["remarks"]).value_or(""),
      .server = field_text(server["server"]).value_or(""),
      .port = field_number<uint16_t>(server["server_port"]),
      .protocol =
          ShadowsocksProtocol{std::move(method), field_text(server["password"]).value_or("")},
  };
  set_sip003_plugin(draft, server["plugin"].text().value_or(""),
                    server["plugin_opts"].text().value_or(""));
  return draft;
}

}  // namespace

std::vector<StandardNode> read_sip008_servers(const YamlNode& servers) {
  NodeCollector nodes("sip008");
  for (const YamlNode& server : servers.items()) nodes.add(read_server(server));
  return std::move(nodes).finish();
}

}  // namespace nimbo
