#pragma once

// The last wall against what the engine will not load. Whatever the generator's screens miss, the
// engine's reason decides: where it names an item of the refused document, the next document leaves
// out exactly that; where it names none, the next leaves out one more optional layer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "config/generator_options.h"

namespace nimbo {

/// What a document left out, for the event log and the run log.
struct LeftOut {
  std::string what;    ///< In the words of the web interface: "节点「HK 01」".
  std::string reason;  ///< The engine's own, with secrets masked.
};

/// The engine's reason, from an answer of its controller ({"message": "…"}) or as it is.
std::string refusal_reason(std::string_view refusal);

/// Adds to `left_out` what the engine's `reason` names in `config`, the document that it refused;
/// where it names nothing of the document, the least important layer still in. Nothing when all
/// that may go is out already.
std::optional<LeftOut> leave_out_refused(std::string_view reason, std::string_view config,
                                         LeftOutParts& left_out);

/// Makes the document for a set of options; nothing when it cannot.
using DocumentMaker = std::function<std::optional<std::string>(const GeneratorOptions&)>;
/// The engine's reason for refusing a document; nothing when it takes it.
using DocumentJudge = std::function<std::optional<std::string>(const std::string& config)>;
/// Is told of each thing left out, once the document without it differs.
using LeftOutSink = std::function<void(const LeftOut&)>;

/// Hands `config`, which `options` made, to `judge`, and after each refusal the next document,
/// which leaves out one more thing, until the judge takes one. No document is judged twice. Stops
/// with the last reason when nothing more may go, or once `deadline` has passed. `options` end as
/// those of the document that was taken, or last refused.
Result<std::string, std::string> settle_document(std::string config, GeneratorOptions& options,
                                                 const DocumentMaker& make,
                                                 const DocumentJudge& judge, Instant deadline,
                                                 const LeftOutSink& told);

}  // namespace nimbo
