#pragma once

// What a settling asks of the engine about documents, and what it asks for them to be made.

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "config/generator_options.h"
#include "core/engine_control/engine_verdicts.h"

namespace nimbo {

/// Makes the document for a set of options; nothing when it cannot.
using DocumentMaker = std::function<std::optional<std::string>(const GeneratorOptions&)>;
/// The engine's reason for refusing a document, given by `deadline`; nothing when it takes it.
using DocumentJudge =
    std::function<std::optional<std::string>(const std::string& config, Instant deadline)>;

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

}  // namespace nimbo
