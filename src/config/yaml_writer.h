#pragma once

#include <string>

#include "base/json_fwd.h"
#include "base/result.h"

namespace nimbo {

/// The mapping as block-style YAML, keys in their order. Every scalar stays on one line, so the
/// text can be scanned line by line, and a string is quoted wherever a YAML 1.1 or 1.2 reader could
/// take it for something else. Fails only on a string that is not UTF-8.
TextResult<std::string> write_yaml(const OrderedJson& mapping);

}  // namespace nimbo
