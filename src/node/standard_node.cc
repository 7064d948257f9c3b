#include "node/standard_node.h"

#include "base/json.h"

namespace nimbo {

NodeExtra::NodeExtra(Json object) {
  if (!members(object).empty()) entries_ = std::make_shared<const Json>(std::move(object));
}

const Json* NodeExtra::find(std::string_view key) const {
  const auto found = entries().find(key);
  return found == entries().end() ? nullptr : &*found;
}

const Json& NodeExtra::entries() const {
  static const Json kEmpty = Json::object();
  return entries_ ? *entries_ : kEmpty;
}

bool NodeExtra::operator==(const NodeExtra& other) const { return entries() == other.entries(); }

bool carries_udp(const StandardNode& node) {
  const Json* udp = node.extra.find("udp");
  return !udp || *udp != false;
}

}  // namespace nimbo
