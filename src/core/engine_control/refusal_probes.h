#pragma once

// Asking the engine about parts of a refused document, each in a small document of its own that
// never runs, where its reason alone cannot say which part it meant.

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/process_share.h"
#include "base/yaml.h"
#include "core/engine_control/refusals.h"
#include "engine/progress_wait.h"

namespace nimbo {

struct OddItem {
  size_t at;  ///< In the document's sequence.
  std::string name;
  std::string reason;  ///< In the words that the engine would give for the whole document.
};

/// How the probes behind a refused node begin: with all of them, which one odd node among many
/// good ones takes at once, or with segments as long as the gaps between the odd nodes found, where
/// a probe of all of them was refused already.
enum class FirstProbe { All, ByGap };

/// The engine reads `proxies` in order and stops at the first that it refuses, so the nodes before
/// `refused` were taken. Remembers that, and the refusal `message` of `nodes[refused]`; then judges
/// the nodes behind it, by what is remembered or in segments on parallel probes, each segment
/// whole, and gives every one that the engine refuses, in the list's order. The nodes are as the
/// probes write them (`written_nodes`), and `OddItem::at` counts in them. The judgements grow with
/// the odd nodes, not with the list: one odd node costs two probes. Each verdict is remembered as
/// the engine gives it; a node the probes cannot judge by `deadline` is not among them, and nothing
/// is remembered of it.
///
/// A probe carries, behind its segment, the nodes of `document` (`nodes` where it is empty) that
/// the segment's nodes dial through, hop by hop. A node that dials through what no probe can carry
/// (a group, a node refused) is judged by no probe, and a refusal for a `dialer-proxy` that a probe
/// lacks is no verdict: the whole document judges those nodes.
std::vector<OddItem> odd_nodes(std::span<const WrittenNode> nodes, size_t refused,
                               std::string_view message, const SettleJudges& judges,
                               Instant deadline, FirstProbe first = FirstProbe::All,
                               std::span<const WrittenNode> document = {});

/// The `nodes` that the engine refuses where its reason names none of them (a panic, a crash):
/// those that it has not judged yet are probed in segments as by `odd_nodes`, with what they dial
/// through, and each segment that it refuses without a name is split in halves, down to the node.
/// A segment that the probes cannot judge by `deadline` decides nothing.
std::vector<OddItem> nodes_refused_unnamed(std::span<const WrittenNode> nodes,
                                           const SettleJudges& judges, Instant deadline,
                                           std::span<const WrittenNode> document = {});

/// Judges `nodes`, none of which the engine has refused yet: all of them in one probe, and once
/// that is refused, the rest as `odd_nodes` judges those behind a refused node, or in halves where
/// the reason names none. Gives those that the engine refuses, as `odd_nodes` does.
std::vector<OddItem> judge_nodes(std::span<const WrittenNode> nodes, const SettleJudges& judges,
                                 Instant deadline, std::span<const WrittenNode> document);

/// The nodes of a document by their names, for the hops that each dials through. Holds pointers
/// into the document, which must outlive it.
class NodeHops {
 public:
  NodeHops() = default;
  explicit NodeHops(std::span<const WrittenNode> document);

  /// Adds `node`, unless a node of its name is there already.
  void add(const WrittenNode& node) { by_name_.try_emplace(node.name, &node); }

  /// The nodes that `node` dials through, the nearest first, each once; nothing where a hop is no
  /// node of the document (a group, a name that it lacks), which no probe of nodes can carry.
  std::optional<std::vector<const WrittenNode*>> chain(const WrittenNode& node) const;

 private:
  std::unordered_map<std::string_view, const WrittenNode*> by_name_;
};

/// The nodes of `document` that `nodes` dial through, and those that these dial through in turn,
/// each once, in the document's order.
std::vector<WrittenNode> dialed_through(std::span<const WrittenNode* const> nodes,
                                        std::span<const WrittenNode> document);

/// The nodes of a document's `proxies`, each by its name and its mapping as the probes write it.
std::vector<WrittenNode> written_nodes(std::span<const YamlNode> proxies);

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

/// How many probes of documents with about `nodes` nodes may run at once: no more than the
/// processors that the product may use, and within half of the memory that the router has free.
size_t judgements_at_once(const ProcessShare& share, size_t nodes);

/// The words of a probe that decided nothing: they name no item, and no verdict is drawn from them.
inline constexpr std::string_view kUndecided = "引擎未能判定";

/// The engine's test of `binary` in `work_dir`, as a probe. A probe that cannot be asked, runs past
/// its deadline, is stopped or says more than is read refuses with `kUndecided`.
DocumentJudge engine_probe(std::string binary, std::string work_dir, std::stop_token stop = {});

/// A probe for documents of nodes alone, as `engine_probe` is for any: one engine, started at the
/// first document within `ready` and ended with the probe's last copy, judges them by its
/// controller, and the engine's test judges what it cannot.
DocumentJudge node_probe(std::string binary, std::string work_dir, ProgressBound ready,
                         std::stop_token stop = {});

/// "KEY N: MESSAGE" (as in "proxy 3: …"): N and the message.
std::optional<std::pair<size_t, std::string_view>> numbered_refusal(std::string_view reason,
                                                                    std::string_view key);

/// The `name` of a node, a group or a listener.
std::optional<std::string> item_name(const YamlNode& item);

/// A node's mapping as the probes write it and the verdicts remember it.
std::string node_content(const YamlNode& node);

}  // namespace nimbo
