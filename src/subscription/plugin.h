#pragma once

// A Shadowsocks plugin becomes the extra entries `plugin` and `plugin-opts`.

#include <string_view>

#include "base/yaml.h"
#include "subscription/draft.h"

namespace nimbo {

/// From the engine's own spelling. An empty name sets nothing.
void set_engine_plugin(NodeDraft& draft, std::string_view name, const YamlNode& options);

/// From the SIP003 spelling: "obfs-local" and "obfs=http;obfs-host=example.com".
void set_sip003_plugin(NodeDraft& draft, std::string_view name, std::string_view options);

}  // namespace nimbo
