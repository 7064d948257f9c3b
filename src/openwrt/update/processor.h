#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace nimbo {

/// What an update must have been built for.
struct Processor {
  std::string_view name;
  std::string_view package_key;  ///< Its entry among the operator's downloads.
  uint16_t elf_machine;
  bool is_64_bit = sizeof(void*) == 8;
  std::endian byte_order = std::endian::native;
};

/// The processor of this build. The CMake option NIMBO_PACKAGE_KEY replaces its key.
Processor build_processor();

}  // namespace nimbo
