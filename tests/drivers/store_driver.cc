// Changes the router's settings and appends events as fast as it can, for tests that crowd or kill
// the writers. Each round counts `redir_port` up and appends "evt_round" with the new count.
//
//     store_driver DATA_DIR ROUNDS

#include "base/format.h"
#include "base/text.h"
#include "openwrt/router/event_log.h"
#include "openwrt/router/ow_config.h"

int main(int argc, char** argv) {
  using namespace nimbo;
  if (argc != 3) return 2;
  for (int rounds = parse_integer<int>(argv[2]).value(); rounds > 0; --rounds) {
    uint16_t count = 0;
    const auto saved =
        update_ow_config(argv[1], [&](OwConfig& config) { count = ++config.redir_port; });
    if (!saved) {
      fmt::print("{}\n", saved.error());
      return 1;
    }
    event_log_info(argv[1], "evt_round", {fmt::to_string(count)});
  }
}
