#include "support/log_capture.h"

#include "log/logger.h"

namespace nimbo {

LogCapture::LogCapture() {
  set_log_observer([this](std::string_view line) {
    const std::lock_guard lock(mutex_);
    text_.append(line).append("\n");
  });
}

LogCapture::~LogCapture() { set_log_observer({}); }

std::string LogCapture::text() const {
  const std::lock_guard lock(mutex_);
  return text_;
}

bool LogCapture::contains(std::string_view piece) const { return text().contains(piece); }

}  // namespace nimbo
