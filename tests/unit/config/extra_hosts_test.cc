#include "config/extra_hosts.h"

#include <gtest/gtest.h>

namespace nimbo {
namespace {

TEST(ExtraHosts, AResolvedAddressIsAlwaysACandidate) {
  ExtraHosts hosts;
  EXPECT_TRUE(hosts.set_engine_extra_hosts({{" a ", {"1", "2", "1"}}, {"b", {"3"}}, {" ", {"4"}}}));
  EXPECT_FALSE(hosts.set_engine_extra_hosts({{"a", {"1", "2"}}, {"b", {"3"}}}));

  hosts.apply_verdicts({{"a", "2"}, {"b", "3"}, {"gone", "1"}});
  hosts.apply_verdicts({{"a", "outrun"}});
  EXPECT_EQ(hosts.engine_extra_hosts_snapshot(), (ResolvedHosts{{"a", "2"}, {"b", "3"}}));

  hosts.set_engine_extra_hosts({{"a", {"1"}}, {"b", {"3"}}});
  EXPECT_EQ(hosts.engine_extra_hosts_snapshot(), (ResolvedHosts{{"b", "3"}}));
  hosts.apply_verdicts({{"b", std::nullopt}});
  EXPECT_TRUE(hosts.engine_extra_hosts_snapshot().empty());
}

}  // namespace
}  // namespace nimbo
