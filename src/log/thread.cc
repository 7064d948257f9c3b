#include "log/thread.h"

#include <pthread.h>

#include <exception>

#include "base/redact.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_log::thread"};
constexpr size_t kKernelNameLimit = 15;

}  // namespace

std::jthread start_thread(std::string name, std::move_only_function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name),
                       body = std::move(body)](std::stop_token stop) mutable {
    ::pthread_setname_np(::pthread_self(), name.substr(0, kKernelNameLimit).c_str());
    try {
      body(std::move(stop));
    } catch (const std::exception& error) {
      LOG_ERROR(kLog, "[thread] 线程异常退出 name={} error={}", name, redact_text(error.what()));
    }
  });
}

}  // namespace nimbo
