#include "openwrt/router/daemon_processes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nimbo {
namespace {

TEST(DaemonProcesses, OnlyTheStartCommandMakesADaemon) {
  using enum DaemonKind;
  const std::pair<std::string, std::optional<DaemonKind>> cases[] = {
      {"/usr/bin/nimbo-openwrt start", Full},
      {"/usr/bin/nimbo-openwrt --data-dir /etc/openwrt start --standby", Standby},
      {"nimbo-openwrt --json -vv --lang=en --data-dir /srv/nimbo-openwrt start -v", Full},
      {"nimbo-openwrt --lang  start", Full},  // An empty value.
      {"qemu-arm ./nimbo-openwrt start", Full},
      {"nimbo-openwrt select start", {}},
      {"nimbo-openwrt --data-dir start status", {}},
      {"nimbo-openwrt --lang start", {}},
      {"nimbo-openwrt-helper start", {}},
      {"grep start nimbo-openwrt", {}},
      {"", {}},
  };
  for (const auto& [words, kind] : cases) {
    std::string command_line = words + ' ';
    std::ranges::replace(command_line, ' ', '\0');
    EXPECT_EQ(daemon_kind_of(command_line), kind) << words;
  }
}

}  // namespace
}  // namespace nimbo
