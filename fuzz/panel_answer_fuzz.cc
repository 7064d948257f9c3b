// Whatever a panel answers, under any status, goes through every reader of every kind.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "panel/error_keys.h"
#include "panel/ppanel.h"
#include "panel/preview.h"
#include "panel/response.h"
#include "panel/sspanel.h"
#include "panel/sspanel_auth.h"
#include "panel/sspanel_plans.h"
#include "panel/v2board.h"

namespace nimbo {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void read_as_every_kind(const Json& answer) {
  const Json& data = member(answer, "data");
  const Json& info = member(answer, "info");
  for (const PanelUserInfo& user :
       {user_info_from_v2board(data), user_info_from_sspanel(info), user_info_from_ppanel(data)}) {
    require(parse_json(dump_json(user_info_to_json(user))).has_value());
  }
  subscription_from_v2board(data);
  subscription_from_sspanel(info, "https://panel.example");
  subscription_from_ppanel(data, site_config_from_json(data), "https://panel.example", 1 << 30);
  plans_from_sspanel_shops(member(member(answer, "arr"), "shops"));
  for (const Json& server : elements(data)) {
    const double rate = read_server_rate(server).value_or(ServerRate{}).rate.value_or(0);
    require(rate >= 0 && rate <= 1000);
  }
  require(is_utf8(response_preview(answer)));
}

void take_answer(const std::string& bytes) {
  HttpResponse response{.url = "https://panel.example/api/v1/user/info",
                        .headers = {{"location", bytes}, {"set-cookie", bytes}},
                        .body = bytes};
  extract_session_cookie(response.headers);
  for (const int status : {200, 302, 403, 422, 500, 503}) {
    response.status = status;
    followable_redirect(response);
    if (const auto answer = process_response("", {response}, Repeatable::Yes)) {
      read_as_every_kind(*answer);
    } else {
      require(is_utf8(login_error_to_core_error(answer.error()).to_string()));
    }
  }
  require(count_chars(sanitize_error_detail(to_utf8_lossy(bytes)).value_or("")) <= 513);
  (void)parse_session(bytes);
  (void)parse_sspanel_metron_config(bytes);
}

}  // namespace
}  // namespace nimbo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbo::take_answer(std::string(data, data + size));
  return 0;
}
