#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace nimbo {

struct PreProxySettings;
struct StandardNode;

struct RealityOpts {
  std::optional<std::string> public_key;
  std::optional<std::string> short_id;
};

/// One node, as the operator writes it: in the engine's proxy notation. The fields are what the
/// settings require of it; `definition` holds it whole, for the node reader.
struct PreProxyNode {
  std::string name;
  std::string type;
  std::string server;
  uint16_t port = 0;
  std::optional<std::string> uuid;
  std::optional<std::string> password;
  std::optional<std::string> method;
  std::optional<std::string> flow;
  std::optional<bool> tls;
  std::optional<std::string> network;
  std::optional<std::string> servername;
  std::optional<RealityOpts> reality_opts;
  std::optional<std::string> client_fingerprint;
  std::optional<bool> udp;
  std::optional<bool> skip_cert_verify;
  Json definition;  ///< The node's object, with every key of the engine's notation.
};

struct PreProxyConfig {
  bool enabled = false;  ///< Implies at least one node.
  bool forced = false;
  std::vector<PreProxyNode> nodes;
};

/// Reads the nodes strictly: one that lacks a field or has one of the wrong type fails the whole.
/// Settings that are off or have no nodes give the disabled configuration.
TextResult<PreProxyConfig> parse_pre_proxy_config(const PreProxySettings& settings);

/// The node as the engine gets it, named "PreProxy-{name}", read by the node reader of Clash
/// documents with its plugin and other engine keys; nothing for an unsupported protocol or a node
/// that the reader leaves out.
std::optional<StandardNode> build_preproxy_outbound(const PreProxyNode& node);

/// The supported nodes, in order; of two with one name, the first.
std::vector<StandardNode> unique_preproxy_outbounds(std::span<const PreProxyNode> nodes);

}  // namespace nimbo
