#pragma once

#include <cstddef>
#include <string>

namespace nimbo {

/// From the kernel's generator; fit for keys.
std::string random_bytes(size_t count);

/// A version 4 UUID, hyphenated, in lower case.
std::string random_uuid();

}  // namespace nimbo
