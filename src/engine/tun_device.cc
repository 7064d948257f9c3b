#include "engine/tun_device.h"

#include <net/if.h>

#include "base/run_program.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};
constexpr LogTarget kEngineLog{"proxy_engine::engine"};

constexpr int kNodeLooks = 10;
constexpr Millis kNodePoll = 50ms;

void load_module(std::string_view label) {
  const auto run = run_program({"modprobe", "tun"});
  if (!run) {
    LOG_INFO(kLog, "[{}] modprobe 调用失败(将走 mknod 兜底): {}", label, run.error());
  } else if (run->status.success()) {
    LOG_INFO(kLog, "[{}] modprobe tun 成功", label);
  } else {
    LOG_INFO(kLog, "[{}] modprobe tun 退出码 {}: {}", label, debug_form(run->status.code),
             to_utf8_lossy(trim(run->err)));
  }
}

void make_node(std::string_view label) {
  LOG_INFO(kLog, "[{}] modprobe 后节点仍缺,尝试 mknod /dev/net/tun c 10 200", label);
  std::ignore = create_directories(std::string(parent_path(kTunDevicePath)));
  const auto run = run_program({"mknod", kTunDevicePath, "c", "10", "200"});
  if (!run) {
    LOG_ERROR(kLog, "[{}] mknod 调用失败: {}", label, run.error());
  } else if (!run->status.success()) {
    LOG_ERROR(kLog,
              "[{}] mknod 失败 stderr={}; 内核可能未编译 tun 模块,请改用 fake-ip/混合/标准兼容模式",
              label, to_utf8_lossy(trim(run->err)));
  } else {
    std::ignore = run_program({"chmod", "600", kTunDevicePath});
    LOG_INFO(kLog, "[{}] mknod /dev/net/tun 成功", label);
  }
}

}  // namespace

void ensure_tun_device(std::string_view label) {
  if (path_exists(kTunDevicePath)) return;
  LOG_INFO(kLog, "[{}] /dev/net/tun 缺失,尝试自救", label);
  load_module(label);
  for (int look = 0; look < kNodeLooks && !path_exists(kTunDevicePath); ++look)
    sleep_for(kNodePoll);
  if (!path_exists(kTunDevicePath)) make_node(label);
}

bool wait_tun_iface_up(const std::string& name, Millis timeout, Millis poll) {
  LOG_INFO(kEngineLog, "[tun] wait_tun_iface_up: 等待接口 {} 出现, timeout={}ms, poll={}ms", name,
           timeout.count(), poll.count());
  if (const size_t nul = name.find('\0'); nul != std::string::npos) {
    LOG_ERROR(kEngineLog,
              "[tun] wait_tun_iface_up: iface_name 含空字节无法转 CString: {} (NUL at {})",
              quote_text(name), nul);
    return false;
  }
  const Instant start = Clock::now();
  for (int attempt = 1;; ++attempt) {
    if (const unsigned index = ::if_nametoindex(name.c_str()); index != 0) {
      LOG_INFO(kEngineLog,
               "[tun] wait_tun_iface_up: 接口 {} 已 UP (idx={}, 第 {} 次轮询, 耗时={}ms)", name,
               index, attempt, elapsed_ms(start));
      return true;
    }
    if (Clock::now() >= start + timeout) {
      LOG_WARN(kEngineLog, "[tun] wait_tun_iface_up: 接口 {} 在 {}ms 内未出现 (累计 {} 次轮询)",
               name, timeout.count(), attempt);
      return false;
    }
    sleep_for(poll);
  }
}

}  // namespace nimbo
