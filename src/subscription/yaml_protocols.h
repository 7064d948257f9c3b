#pragma once

// What the Clash and sing-box readers share: the row of their tables of types, and the readers of
// the protocols that both formats spell alike.

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/yaml.h"
#include "node/standard_node.h"
#include "subscription/draft.h"
#include "subscription/fields.h"

namespace nimbo {

/// A type as the document names it, and the reader of its protocol.
struct ProtocolRow {
  std::string_view type;
  TextResult<Protocol> (*read)(const YamlNode& entry, NodeDraft& draft);
};

/// Fails without a "uuid". A "flow" or "encryption" of "none" counts as none.
TextResult<Protocol> read_vless(const YamlNode& entry, NodeDraft& draft);

/// For a protocol that holds only a password, which the entry must have.
template <typename PasswordProtocol>
TextResult<Protocol> read_password(const YamlNode& entry, NodeDraft&) {
  std::string password = TRY(required_field_text(entry, "password"));
  return PasswordProtocol{std::move(password)};
}

}  // namespace nimbo
