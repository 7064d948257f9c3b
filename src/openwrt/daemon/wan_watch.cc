#include "openwrt/daemon/wan_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/text.h"
#include "log/log.h"
#include "log/thread.h"
#include "openwrt/router/zone_devices.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::daemon"};

// Routes play no part in the zones' devices, and change far more often.
constexpr unsigned kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;

IoResult<UniqueFd> listen_to_kernel() {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kGroups;
  if (!socket ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return fail_errno();
  }
  return socket;
}

}  // namespace

WanWatch::WanWatch(Millis settle, Millis longest, Millis retry)
    : settle_(settle), longest_(longest), retry_(retry) {
  auto socket = listen_to_kernel();
  if (!socket) {
    LOG_WARN(kLog, "[daemon] 监听网口变化失败，网口变化后需 firewall-reapply error={}",
             socket.error());
    return;
  }
  socket_ = *std::move(socket);
}

void WanWatch::start(LanSide applied, Reapply reapply) {
  if (!socket_) return;
  applied_ = std::move(applied);
  reapply_ = std::move(reapply);
  try {
    thread_ = start_thread("nimbo-wan-watch", [this](std::stop_token stop) { watch(stop); });
  } catch (const std::system_error& error) {
    LOG_WARN(kLog, "[daemon] WAN 口监听线程起不来 error={}", error.what());
  }
}

void WanWatch::watch(std::stop_token stop) {
  bool failed = false;  // The last call of `reapply_`, to be repeated.
  while (!stop.stop_requested()) {
    const Instant until = failed ? Clock::now() + retry_ : Instant::max();
    if (wait_ready(socket_.get(), POLLIN, until, stop) && !settle(stop)) return;
    if (stop.stop_requested()) return;
    LanSide side = find_lan_side();
    if (side == applied_ && !failed) continue;
    LOG_INFO(kLog, "[daemon] LAN 口已变化，重挂防火墙 lan={} was={}", join(side.devices, ","),
             join(applied_.devices, ","));
    applied_ = std::move(side);
    failed = !reapply_(applied_);
  }
}

bool WanWatch::settle(std::stop_token stop) const {
  const Instant latest = Clock::now() + longest_;
  drain();
  while (Clock::now() < latest &&
         wait_ready(socket_.get(), POLLIN, std::min(Clock::now() + settle_, latest), stop)) {
    drain();
  }
  return !stop.stop_requested();
}

// The messages only say that something changed; which it was is read from the settings.
void WanWatch::drain() const {
  std::array<char, 16 * 1024> buffer;
  while (::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0 || errno == EINTR ||
         errno == ENOBUFS) {
  }
}

}  // namespace nimbo
