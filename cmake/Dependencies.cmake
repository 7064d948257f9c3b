find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(crypto REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(curl REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(fmt REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(json REQUIRED IMPORTED_TARGET nlohmann_json)
pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(yaml REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(zstd REQUIRED IMPORTED_TARGET libzstd)

# RE2's package asks for the C++ version that it was built with.
set_property(TARGET PkgConfig::re2 PROPERTY INTERFACE_COMPILE_OPTIONS "")

# 32-bit MIPS has no 64-bit atomic instructions, so the compiler calls libatomic for them.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
  #include <atomic>
  #include <cstdint>
  std::atomic<uint64_t> word;
  int main() { return int(word.fetch_add(1) + word.load()); }
]] NIMBO_ATOMICS_BUILT_IN)
set(NIMBO_ATOMIC_LIBRARY "")
if(NOT NIMBO_ATOMICS_BUILT_IN)
  set(NIMBO_ATOMIC_LIBRARY atomic)
endif()
