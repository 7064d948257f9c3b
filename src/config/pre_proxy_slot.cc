#include "config/pre_proxy_slot.h"

#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::pre_proxy"};

}  // namespace

void PreProxySlot::publish_pre_proxy_address(std::optional<std::string> address) {
  const std::lock_guard lock(mutex_);
  if (address == address_) return;
  LOG_INFO(kLog, "[PreProxy] 可用地址已发布 available={}", address.has_value());
  address_ = std::move(address);
}

std::optional<std::string> PreProxySlot::published_pre_proxy_address() const {
  const std::lock_guard lock(mutex_);
  return address_;
}

}  // namespace nimbo
