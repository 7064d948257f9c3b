#include "engine/port_gate.h"

#include <signal.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "engine/leftovers.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

constexpr int kReleaseLooks = 10;

using PortOwners = std::vector<std::pair<uint16_t, std::vector<pid_t>>>;

PortOwners owners_of(std::span<const uint16_t> ports) {
  PortOwners owners;
  for (const uint16_t port : ports) {
    owners.emplace_back(port, listening_pids(port).value_or(std::vector<pid_t>{}));
  }
  return owners;
}

bool runs_engine_from(pid_t pid, std::string_view directory) {
  const auto executable = read_link(fmt::format("/proc/{}/exe", pid));
  if (!executable || !executable->starts_with(join_path(directory, ""))) return false;
  const std::string name = to_ascii_lower(file_name(*executable));
  return name == "mihomo" || name == "sing-box" || name == "xray";
}

/// Only below a directory called "engines" can an executable be known to be ours.
bool kill_own_engines(std::string_view label, std::string_view binary,
                      std::span<const uint16_t> ports) {
  const std::string_view directory = parent_path(binary);
  if (std::ranges::count(split(directory, '/'), "engines") == 0) return false;

  std::set<pid_t> owners;
  for (const auto& [port, pids] : owners_of(ports)) owners.insert(pids.begin(), pids.end());
  bool killed = false;
  for (const pid_t pid : owners) {
    if (pid <= 0 || !runs_engine_from(pid, directory) || ::kill(pid, SIGKILL) < 0) continue;
    LOG_WARN(kLog, "[{}] 端口占用者 pid={} 是本 App 的残留引擎,已按 pid 强杀", label, pid);
    killed = true;
  }
  return killed;
}

}  // namespace

void wait_ports_released(std::string_view label, std::span<const ListenerPort> ports,
                         const EngineTimings& timings) {
  for (int look = 0; look < kReleaseLooks; ++look) {
    const std::vector<uint16_t> busy = busy_ports(ports);
    if (busy.empty()) {
      if (look > 0) {
        LOG_INFO(kLog, "[{}] 所有端口已释放 (等待了 {}ms)", label,
                 look * timings.port_poll.count());
      }
      return;
    }
    if (look == 0) LOG_WARN(kLog, "[{}] 端口仍被占用，等待释放 ports={}", label, debug_form(busy));
    sleep_for(timings.port_poll);
  }
}

TextResult<void> ensure_ports_free(std::string_view label, std::string_view binary,
                                   std::span<const ListenerPort> ports,
                                   const EngineTimings& timings) {
  const auto wait_for_the_killed = [&] {
    sleep_for(timings.forced_exit);
    wait_ports_released(label, ports, timings);
  };

  std::vector<uint16_t> busy = busy_ports(ports);
  if (busy.empty()) return {};
  LOG_WARN(kLog, "[{}] 端口仍被占用 {}，强制清一次残留后重判", label, debug_form(busy));
  kill_stale_engine_processes(binary, /*force=*/true);
  wait_for_the_killed();

  busy = busy_ports(ports);
  if (busy.empty()) return {};
  if (kill_own_engines(label, binary, busy)) wait_for_the_killed();

  busy = busy_ports(ports);
  if (busy.empty()) return {};
  std::string refusal = fmt::format("port_in_use(ports={}, owners={})", debug_form(busy),
                                    debug_form(owners_of(busy)));
  LOG_ERROR(kLog, "[{}] ❌ {} —— 拒绝启动,否则引擎 bind 失败却仍在跑 = 假连接", label, refusal);
  return fail(std::move(refusal));
}

}  // namespace nimbo
