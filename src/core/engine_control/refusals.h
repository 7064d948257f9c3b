#pragma once

// The last wall against what the engine will not load. Whatever the generator's screens miss, the
// engine's reason decides: where it names an item of the refused document, the next document leaves
// out exactly that; where it names none, the engine is asked about the nodes and then each other
// item alone, and only where none of them is refused does the next leave out one more optional
// layer. What makes the proxy (the built-in groups, the final rule, the last node) never goes: a
// refusal of it is the end.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/generator_options.h"
#include "core/engine_control/document_judges.h"
#include "core/engine_control/left_out.h"
#include "core/engine_control/node_deferral.h"

namespace nimbo {

/// A failed settling's reason as the user reads it, in the error of the start or the reload:
/// secrets masked, and cut to what an error shows.
std::string shown_refusal(std::string_view reason);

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
