// Whatever the parser makes of a document must survive being stored, and whatever the provider's
// headers say comes out as text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "node/node_json.h"
#include "subscription/header_info.h"
#include "subscription/parser.h"

namespace nimbo {
namespace {

void read_headers(const std::string& value) {
  const HttpHeaders headers = {{"subscription-userinfo", value},
                               {"profile-title", value},
                               {"profile-update-interval", value},
                               {"support-url", value},
                               {"profile-web-page-url", value}};
  const auto info = read_subscription_headers(headers);
  if (!info) return;
  for (const std::string* text :
       {&info->profile_title, &info->support_url, &info->profile_web_page_url}) {
    if (!is_utf8(*text)) std::abort();
  }
}

}  // namespace
}  // namespace nimbo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo;
  read_headers(std::string(data, data + size));
  const auto nodes = SubscriptionParser::parse({reinterpret_cast<const char*>(data), size});
  if (!nodes) return 0;
  const auto stored = parse_node_list_json(nodes_to_json(*nodes));
  if (!stored || *stored != *nodes) std::abort();
  return 0;
}
