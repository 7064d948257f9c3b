#include "core/account/subscription_params.h"

#include "base/text.h"

namespace nimbo {

std::vector<std::string> append_subscription_params(std::vector<std::string> urls,
                                                    std::span<const std::string> params) {
  for (std::string& url : urls) {
    if (url.empty()) continue;
    for (const std::string& param : params) {
      if (!is_blank(param)) url.append(url.contains('?') ? "&" : "?").append(param);
    }
  }
  return urls;
}

}  // namespace nimbo
