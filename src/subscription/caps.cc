#include "subscription/caps.h"

#include "base/format.h"

namespace nimbo {

SubscriptionError over_size_cap() {
  return {SubscriptionError::Kind::Decode,
          fmt::format("订阅超过 {} KiB 上限", kMaxSubscriptionBytes / kKiB)};
}

SubscriptionError over_head_cap() {
  return {SubscriptionError::Kind::Decode, "订阅响应头超过上限"};
}

SubscriptionError over_node_cap() {
  return {SubscriptionError::Kind::Decode,
          fmt::format("订阅节点数超过 {} 个上限", kMaxSubscriptionNodes)};
}

SubscriptionError over_value_cap() {
  return {SubscriptionError::Kind::Decode,
          fmt::format("订阅展开后超过 {} 个值或单个对象 {} 个键的上限", kMaxSubscriptionValues,
                      kMaxSubscriptionMembers)};
}

bool tells_of_a_cap(std::string_view error) {
  return error.starts_with(SubscriptionError{SubscriptionError::Kind::Decode, ""}.to_string());
}

}  // namespace nimbo
