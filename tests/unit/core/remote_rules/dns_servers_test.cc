#include "core/remote_rules/dns_servers.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(DnsServers, ComeFromThreeKeysOfTheFirstSection) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"rules:\n  nameserver: [a]\n", {}},
      {"x:\n  dns:\n    nameserver: [a]\n", {}},
      {"dns:\r\n  nameserver:\r\n    - a\r\n\t- ' b '\r", {"a", " b "}},
      {"dns:\n  nameserver: [\"a\", 'b', , [::1]] # [c]\n    - d\n", {"a", "b", "[::1]"}},
      {"dns:\n  fallback:\n  - a\n  fallback-filter:\n  - b\n  default-nameserver: [c]\n", {"a"}},
      {"dns:\n  proxy-server-nameserver:\n# x\n\n  # y\n  - a#b\t# c\n  - a#b\n", {"a#b", "a#b"}},
      {"dns:\n  nameserver: [a]\nproxies:\ndns:\n  nameserver: [b]\n", {"a"}},
      {"dns:\n  nameserver: ] a [\n  - b\n", {"b"}},
  };
  for (const auto& [body, servers] : cases) EXPECT_EQ(extract_dns_servers(body), servers) << body;
}

}  // namespace
}  // namespace nimbo
