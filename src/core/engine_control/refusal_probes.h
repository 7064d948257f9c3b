#pragma once

// The probes: judges that ask the engine about small documents of a refused one that never run,
// where its reason alone cannot say which part it meant.

#include <stop_token>
#include <string>
#include <string_view>

#include "core/engine_control/document_judges.h"
#include "engine/progress_wait.h"

namespace nimbo {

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

}  // namespace nimbo
