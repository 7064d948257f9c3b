#include "log/errors.h"

#include "base/redact.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::errors"};

CoreError log_error(std::string_view message, std::string_view code, std::string_view detail) {
  LOG_ERROR(kLog, "{} code={} detail={}", message, code, redact_text(detail, redact_url_path));
  return core_error_new(code);
}

}  // namespace

CoreError internal_error(std::string_view code, std::string_view detail) {
  return log_error("internal error", code, detail);
}

CoreError log_core_error(std::string_view code, std::string_view detail) {
  return log_error("core error", code, detail);
}

}  // namespace nimbo
