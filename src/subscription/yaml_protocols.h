#pragma once

// Readers of the protocols that the Clash and sing-box documents spell alike, in the shape of
// their tables of types.

#include <string>

#include "base/result.h"
#include "base/yaml.h"
#include "node/standard_node.h"
#include "subscription/draft.h"
#include "subscription/fields.h"

namespace nimbo {

/// Fails without a "uuid". A "flow" or "encryption" of "none" counts as none.
TextResult<Protocol> read_vless(const YamlNode& entry, NodeDraft& draft);

/// For a protocol that holds only a password, which the entry must have.
template <typename PasswordProtocol>
TextResult<Protocol> read_password(const YamlNode& entry, NodeDraft&) {
  std::string password = TRY(required_field_text(entry, "password"));
  return PasswordProtocol{std::move(password)};
}

}  // namespace nimbo
