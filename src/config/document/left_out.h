#pragma once

// What the engine refused in an earlier document, taken out of the next one.

#include "base/json.h"
#include "config/generator_options.h"

namespace nimbo {

/// Takes the items of `left_out` out of the finished `root`: a group also out of the members of the
/// others and out of the rules that lead to it. What no longer fits then is for the engine to name.
void leave_out_refused_items(OrderedJson& root, const LeftOutParts& left_out);

}  // namespace nimbo
