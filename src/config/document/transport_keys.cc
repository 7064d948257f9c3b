#include "config/document/transport_keys.h"

#include "base/overloaded.h"
#include "config/document/optional_keys.h"

namespace nimbo {
namespace {

using Headers = std::map<std::string, std::string>;

// Sets the network, and returns its empty options.
OrderedJson& use_network(OrderedJson& proxy, const std::string& network) {
  proxy["network"] = network;
  return proxy[network + "-opts"] = OrderedJson::object();
}

}  // namespace

void append_transport_opts(OrderedJson& proxy, const Transport& transport) {
  const Overloaded write{
      [](const TcpTransport&) {},
      [](const QuicTransport&) {},
      [&](const WebSocketTransport& websocket) {
        OrderedJson& options = use_network(proxy, "ws");
        options["path"] = websocket.path;
        if (!websocket.headers.empty()) options["headers"] = websocket.headers;
      },
      [&](const Http2Transport& http2) {
        OrderedJson& options = use_network(proxy, "h2");
        set_if_present(options, "path", http2.path);
        if (http2.host) options["host"].push_back(*http2.host);
        for (const std::string& host : http2.other_hosts.value_or(std::vector<std::string>())) {
          options["host"].push_back(host);
        }
      },
      [&](const GrpcTransport& grpc) {
        OrderedJson& options = use_network(proxy, "grpc");
        options["grpc-service-name"] = grpc.service_name;
        set_if_present(options, "grpc-user-agent", grpc.user_agent);
        set_if_present(options, "ping-interval", grpc.ping_interval);
      },
      [&](const HttpUpgradeTransport& upgrade) {
        OrderedJson& options = use_network(proxy, "ws");
        options["path"] = upgrade.path;
        for (const auto& [header, value] : upgrade.headers.value_or(Headers())) {
          options["headers"][header] = value;
        }
        if (upgrade.host) options["headers"]["Host"] = *upgrade.host;
        options["v2ray-http-upgrade"] = true;
        set_if_present(options, "v2ray-http-upgrade-fast-open", upgrade.fast_open);
      },
      [&](const HttpTransport& http) {
        OrderedJson& options = use_network(proxy, "http");
        set_if_present(options, "method", http.method);
        if (!http.paths.empty()) options["path"] = http.paths;
        if (!http.headers.empty()) options["headers"] = http.headers;
      },
  };
  std::visit(write, transport);
}

}  // namespace nimbo
