#include "openwrt/update/processor.h"

#include "base/operator_values.h"

namespace nimbo {
namespace {

#if defined(__x86_64__)
constexpr Processor kProcessor{"x86_64", "openwrt-amd64", 62};
#elif defined(__aarch64__)
constexpr Processor kProcessor{"aarch64", "openwrt-arm64", 183};
#elif defined(__arm__)
constexpr Processor kProcessor{"arm", "openwrt-armv7", 40};
#elif defined(__MIPSEB__)
constexpr Processor kProcessor{"mips", "openwrt-mips", 8};
#elif defined(__MIPSEL__)
constexpr Processor kProcessor{"mipsel", "openwrt-mipsel", 8};
#else
#error "Add a row for this processor."
#endif

}  // namespace

Processor build_processor() {
  Processor processor = kProcessor;
  if (!operator_package_key().empty()) processor.package_key = operator_package_key();
  return processor;
}

}  // namespace nimbo
