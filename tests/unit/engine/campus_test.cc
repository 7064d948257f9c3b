#include <latch>
#include <set>

#include "engine/campus_nodes.h"
#include "engine/campus_probe.h"
#include "net/tcp.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

StandardNode node_at(std::string server, uint16_t port, Transport transport = {}) {
  return {.server = std::move(server),
          .port = port,
          .protocol = TrojanProtocol{"p", std::move(transport)}};
}

TEST(CampusNodesTest, TheNameStaysWhereTlsAndHttpNeedIt) {
  const std::pair<Transport, Transport> cases[] = {
      {WebSocketTransport{}, WebSocketTransport{.headers = {{"Host", "h"}}}},
      {WebSocketTransport{.headers = {{"HOST", "x"}}},
       WebSocketTransport{.headers = {{"HOST", "x"}}}},
      {Http2Transport{.host = ""}, Http2Transport{.host = "h"}},
      {HttpUpgradeTransport{}, HttpUpgradeTransport{.host = "h"}},
      {HttpTransport{}, HttpTransport{.headers = {{"Host", {"h"}}}}},
      {HttpTransport{.headers = {{"host", {"x"}}}}, HttpTransport{.headers = {{"host", {"x"}}}}},
      {GrpcTransport{}, GrpcTransport{}},
  };
  for (const auto& [before, after] : cases) {
    std::vector nodes{node_at("h", 1, before), node_at("h", 2), node_at("H", 3)};
    nodes[0].tls.enabled = true;
    std::vector expected{node_at("192.0.2.1", 1, after), node_at("192.0.2.1", 2), nodes[2]};
    expected[0].tls = {.enabled = true, .server_name = "h"};
    EXPECT_TRUE(with_campus_addresses(nodes, {{"h", "192.0.2.1"}}) == expected);
  }
}

TEST(CampusProbeCacheTest, AVerdictAgesAndBelongsToItsCandidatesAndPorts) {
  CampusProbeCache cache;
  const Instant then = Clock::now();
  const CampusTarget target{"h", {"a", "b"}, {443}};
  cache.store(target, {"a"}, then);
  EXPECT_TRUE(cache.fresh(target, then + 299s));
  EXPECT_FALSE(cache.fresh(target, then + 300s));
  EXPECT_FALSE(cache.fresh({"h", {"a", "b"}, {80}}, then));
  EXPECT_TRUE(cache.last({"h", {"a", "b"}, {80}}));
  EXPECT_FALSE(cache.last({"h", {"b", "a"}, {443}}));
  cache.store(target, {}, then);
  EXPECT_TRUE(cache.fresh(target, then + 59s));
  EXPECT_FALSE(cache.fresh(target, then + 60s));
}

TEST(CampusProbeTest, ResolvesToTheCandidateThatListensAndForgetsOneThatStops) {
  UniqueFd server = listen_on_loopback(0).value();
  const std::vector nodes{node_at("h", bound_port(server.get()))};
  ExtraHosts hosts;
  hosts.set_engine_extra_hosts({{"h", {"127.0.0.2", "127.0.0.1"}}});
  CampusProbe probe(hosts, {.budget = 60s});
  const ResolvedHosts resolved{{"h", "127.0.0.1"}};

  probe.refresh_campus_resolutions(nodes, /*cache_only=*/true);
  EXPECT_EQ(probe.first_unprobed_campus_host(hosts.engine_extra_hosts()), "h");
  probe.refresh_campus_resolutions(nodes, false);
  EXPECT_EQ(hosts.engine_extra_hosts_snapshot(), resolved);

  server.reset();
  probe.refresh_campus_resolutions(nodes, false);
  EXPECT_EQ(hosts.engine_extra_hosts_snapshot(), resolved);
  probe.clear_campus_probe_cache();
  probe.refresh_campus_resolutions(nodes, false);
  EXPECT_TRUE(hosts.engine_extra_hosts_snapshot().empty());
}

TEST(CampusProbeTest, BoundsCandidatesAndPorts) {
  Guarded<std::map<std::string, std::set<uint16_t>>> probed;
  ExtraHosts hosts;
  hosts.set_engine_extra_hosts({{"used", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
                                {"unused", {"u"}},
                                {"skipped", {"s"}}});
  const auto record = [&](const std::string& address, uint16_t port) {
    (*probed.lock())[address].insert(port);
    return false;
  };
  std::vector<StandardNode> nodes;
  for (const uint16_t port : {8443, 443, 443, 80, 2053}) nodes.push_back(node_at("used", port));

  CampusProbe(hosts, {.reachable = record, .budget = 60s})
      .refresh_campus_resolutions(nodes, false, std::vector<std::string>{"used", "unused"});
  auto seen = probed.get();
  EXPECT_EQ(seen.size(), 9);
  EXPECT_THAT(seen["8"], testing::ElementsAre(80, 443, 2053));
  EXPECT_THAT(seen["u"], testing::ElementsAre(80, 443));
}

TEST(CampusProbeTest, AStuckProbeChangesNothingAndMayOutliveTheRefresh) {
  const auto release = std::make_shared<std::latch>(1);
  const auto stuck = [release](const std::string&, uint16_t) {
    release->wait();
    return false;
  };
  {
    ExtraHosts hosts;
    hosts.set_engine_extra_hosts({{"h", {"a"}}});
    hosts.apply_verdicts({{"h", "a"}});
    CampusProbe probe(hosts, {.reachable = stuck, .budget = 50ms, .least_budget = 0ms});
    probe.refresh_campus_resolutions({}, false);
    EXPECT_EQ(hosts.engine_extra_hosts_snapshot().size(), 1);
    EXPECT_FALSE(probe.has_verdict("h", {"a"}));
  }
  release->count_down();
  EXPECT_TRUE(eventually([&] { return release.use_count() == 2; }));
}

}  // namespace
}  // namespace nimbo
