#pragma once

// Asking the engine about the items of a refused document other than its nodes (groups,
// listeners, DNS servers, rule providers), each alone, where its reason alone cannot say which it
// meant.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/yaml.h"
#include "core/engine_control/document_judges.h"

namespace nimbo {

/// The groups of `document` that the engine, given each alone with the nodes that it names, refuses
/// with `message`: where the engine counts groups in its own order, which need not be the
/// document's.
std::vector<std::string> groups_refused_alone(const YamlNode& document, std::string_view message,
                                              const SettleJudges& judges, Instant deadline);

/// An item of a refused document that the engine refuses when it is given alone.
struct ItemAlone {
  enum class Kind { Group, Listener, DnsServer, RuleProvider };
  Kind kind;
  std::string name;  ///< A DNS server by its address, the others by their names.
};

/// Where the engine's reason names nothing that can be found: each group (with the nodes that it
/// names), listener, DNS server and rule provider of `document`, each in a document of its own on
/// parallel probes, and those that the engine refuses, in the document's order. A probe that cannot
/// judge by `deadline` finds nothing.
std::vector<ItemAlone> items_refused_alone(const YamlNode& document, const SettleJudges& judges,
                                           Instant deadline);

/// Whether the engine, given the `at`-th listener of `document` alone, refuses it with `message`:
/// earlier engines count a listener as a proxy ("proxy 0: invalid range: bogus"), so a reason that
/// names a proxy may mean a listener.
bool listener_refused_alone(const YamlNode& document, size_t at, std::string_view message,
                            const SettleJudges& judges, Instant deadline);

}  // namespace nimbo
