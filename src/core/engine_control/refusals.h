#pragma once

// The last wall against what the engine will not load. Whatever the generator's screens miss, the
// engine's reason decides: where it names an item of the refused document, the next document leaves
// out exactly that; where it names none, the engine is asked about the nodes and then each other
// item alone, and only where none of them is refused does the next leave out one more optional
// layer. What makes the proxy (the built-in groups, the final rule, the last node) never goes: a
// refusal of it is the end.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/generator_options.h"
#include "core/engine_control/engine_verdicts.h"

namespace nimbo {

/// What a document left out, for the event log and the run log.
struct LeftOut {
  std::string what;    ///< In the words of the web interface: "节点「HK 01」".
  std::string reason;  ///< The engine's own, with secrets masked.

  bool operator==(const LeftOut&) const = default;
};

/// The engine's reason, from an answer of its controller ({"message": "…"}) or as it is.
std::string refusal_reason(std::string_view refusal);

/// A failed settling's reason as the user reads it, in the error of the start or the reload:
/// secrets masked, and cut to what an error shows.
std::string shown_refusal(std::string_view reason);

/// Makes the document for a set of options; nothing when it cannot.
using DocumentMaker = std::function<std::optional<std::string>(const GeneratorOptions&)>;
/// The engine's reason for refusing a document, given by `deadline`; nothing when it takes it.
using DocumentJudge =
    std::function<std::optional<std::string>(const std::string& config, Instant deadline)>;
/// Is told of all that a document left out, once the engine runs without it, and whether PROXY-UDP
/// went with the last of its nodes.
using LeftOutSink = std::function<void(std::span<const LeftOut> left_out, bool udp_group_emptied)>;

/// What a settling asks of the engine and may remember.
struct SettleJudges {
  /// Judges the whole document, as it is to run: by a test, a start or a reload.
  DocumentJudge document;
  /// Tests a document that never runs (one item alone, a few nodes), from several threads at once.
  DocumentJudge probe;
  /// Tests a document of nodes alone in the same way; `probe` does where it is not given.
  DocumentJudge nodes;
  /// Verdicts of earlier settlings by the same engine; none remembers nothing.
  EngineVerdicts* verdicts = nullptr;

  const DocumentJudge& node_probe() const { return nodes ? nodes : probe; }
};

/// A node by its name and its mapping, as the probes write it and the verdicts remember it.
struct WrittenNode {
  std::string name;
  std::string content;
  std::string dialer;  ///< The `dialer-proxy` that it names; empty for none.

  bool operator==(const WrittenNode&) const = default;
};

/// A node that a document left out before the engine had judged it: no refusal of the engine's.
struct PendingNode : WrittenNode {
  /// The nodes of its document that the nodes left out with it dial through, hop by hop: a probe
  /// without them would be refused for what it lacks. Shared by those nodes; none where no node
  /// dials through another.
  std::shared_ptr<const std::vector<WrittenNode>> hops;
};

/// A document that the engine took, and what it left out on the way.
struct Settled {
  std::string config;
  std::vector<LeftOut> left_out;
  /// Every node of PROXY-UDP went, and the group with them: the WARP exit dials through PROXY.
  bool udp_group_emptied = false;
  /// In the document's order; some only where the settling was let defer them.
  std::vector<PendingNode> pending;
};

/// Why a settling found no document that the engine takes.
struct Unsettled {
  std::string reason;  ///< The engine's, or what made it final, in the words that the user reads.
  /// The settling's own time ran out, the engine's judgement of whole documents left aside: no
  /// verdict on the document, which a later try may settle.
  bool out_of_time = false;
};

/// Lets a settling run the proxy before every node is judged. Once the engine has refused a node,
/// those before it are known good; the nodes behind it that no verdict covers are left out as
/// pending instead of being judged, as long as a node of the household is known good.
struct NodeDeferral {
  bool enabled = false;
  /// The node that the LAN is to use: judged alone first, where it has no verdict yet.
  std::optional<std::string> chosen;
};

/// Hands `config`, which `options` made, to the document judge, and after each refusal the next
/// document, which leaves out what the engine refused, until the judge takes one. A node that the
/// engine names sends the nodes behind it to the probe, and every odd one goes at once; a group
/// that the engine counts in its own order is found by probing each group alone. A reason that
/// names nothing sends the nodes, in halves, and then each group, listener, DNS server and rule
/// provider alone to the probe, and what it refuses goes. No document is judged twice. Fails with
/// the reason when nothing more may go or when the engine refuses what makes the proxy; once
/// `deadline` has passed, which bounds every judgement too, `out_of_time` with words that name the
/// time given. The engine's judgement of each whole document is its own work and moves the deadline
/// on by what it took, however long.
/// `options` end as those of the document that was taken, or last refused. With `deferral` enabled
/// (and verdicts to keep), the first node that the engine names defers the unjudged ones as
/// `NodeDeferral` says; they are among the nodes that `options` leave out, but not in `left_out`.
Result<Settled, Unsettled> settle_document(std::string config, GeneratorOptions& options,
                                           const DocumentMaker& make, const SettleJudges& judges,
                                           Instant deadline, const NodeDeferral& deferral = {});

}  // namespace nimbo
