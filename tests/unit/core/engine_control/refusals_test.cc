#include "core/engine_control/refusals.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/guarded.h"
#include "base/text.h"
#include "base/yaml.h"
#include "config/text_list.h"
#include "core/engine_control/pending_nodes.h"
#include "core/engine_control/refusal_probes.h"
#include "core/engine_control/refusal_words.h"
#include "support/assertions.h"

namespace nimbo {

void PrintTo(const LeftOut& left, std::ostream* out) { *out << left.what << ": " << left.reason; }

namespace {

using namespace testing;

// The document that the engine refused, as the generator writes one.
constexpr std::string_view kConfig = R"(
proxies:
  - {name: hy2, type: hysteria2}
  - {name: "x 1", type: ss}
proxy-groups:
  - {name: PROXY, type: select, proxies: [hy2, "x 1", "G: 2"]}
  - {name: "G: 2", type: load-balance, proxies: [hy2, G]}
  - {name: G, type: select, proxies: [hy2]}
rules: ['DOMAIN,a.example,PROXY', 'DSCP,64,DIRECT', 'MATCH,PROXY']
sub-rules:
  list: ['MATCH,DIRECT', 'AND,((DOMAIN,a.example),(IN-TYPE,BOGUS)),DIRECT']
listeners: [{name: preproxy-in, port: 7000}]
hosts: {a.example: 192.0.2.1, b.example: [192.0.2.2, not-an-ip]}
dns: {nameserver: [8.8.8.8, 'tls://1.1.1.1:abc', 9.9.9.9, 'https://9.9.9.9/%zz#RULES'], nameserver-policy: {a.example: 'tls://9.9.9.9:x'}}
rule-providers: {p: {type: http, header: {User-Agent: x}}}
sniffer: {enable: true, sniff: {HTTP: {ports: [80], override-destination: maybe}}}
)";

/// Each set of options makes a document of its own.
std::string marked(const GeneratorOptions& options) {
  const LeftOutParts& out = options.left_out;
  return fmt::format(
      "{}# {} {} {} {} {} {} {} {} {}{}{}{}{}{}\n", kConfig, fmt::join(out.nodes, ","),
      fmt::join(out.groups, ","), fmt::join(out.rules, ","), fmt::join(out.listeners, ","),
      fmt::join(out.hosts, ","), fmt::join(out.dns_servers, ","), fmt::join(out.provider_keys, ","),
      fmt::join(out.rule_providers, ","), out.dns_settings, out.templates, out.remote_rules,
      out.user_rules, out.sniffer, out.pre_proxy);
}

/// The engine refuses the first document with `reason` and takes the next; of the probes it refuses
/// with the same words those that hold the text `alone`, for the one item that it cannot take.
Result<Settled, Unsettled> settle_once(std::string_view reason, GeneratorOptions& options,
                                       std::string_view alone = {}) {
  bool first = true;
  const auto judge = [&](const std::string&, Instant) -> std::optional<std::string> {
    if (!std::exchange(first, false)) return std::nullopt;
    return std::string(reason);
  };
  const auto probe = [&](const std::string& config, Instant) -> std::optional<std::string> {
    if (alone.empty() || !config.contains(alone)) return std::nullopt;
    return std::string(reason);
  };
  return settle_document(marked(options), options, marked, {.document = judge, .probe = probe},
                         Clock::now() + 10s);
}

/// Settles the first document of `make` before an engine that judges probes as it judges the whole.
Result<Settled, Unsettled> settle_before(const DocumentMaker& make, const DocumentJudge& engine,
                                         GeneratorOptions& options) {
  EngineVerdicts verdicts("");
  return settle_document(*make(options), options, make,
                         {.document = engine, .probe = engine, .verdicts = &verdicts},
                         Clock::now() + 10s);
}

struct Refused {
  std::string_view reason;
  std::string_view alone;  ///< What a probe holds that the engine refuses alone.
  std::string_view what;
};

// The load-balance group, the listener and the DNS servers as the probes write them alone.
constexpr std::string_view kLoadBalance = "load-balance";
constexpr std::string_view kListener = R"({"listeners":[{"name":"preproxy-in")";
constexpr std::string_view kGroupG = R"("proxy-groups":[{"name":"G",)";

// The words of the pinned engine, each left out as what the reader of the event log sees.
TEST(Refusals, LeaveOutWhatTheEnginesReasonNames) {
  const Refused cases[] = {
      {"proxy 1: ss 198.51.100.7:8388 cipher: rc4 initialize error: unknown method: rc4",
       {},
       "节点「x 1」"},
      {"proxy 0: unknown obfs type: gecko", {}, "节点「hy2」"},
      {"proxy [x 1] dialer-proxy [gone] not found", {}, "节点「x 1」"},
      {"proxy [hy2] has circular dialer-proxy dependency", {}, "节点「hy2」"},
      // The engine counts groups in its own order: the probes find the group, whatever N.
      {"proxy group[0]: unsupported strategy: bogus", kLoadBalance, "策略组「G: 2」"},
      {"proxy group[2]: unsupported strategy: bogus", kLoadBalance, "策略组「G: 2」"},
      {"proxy group[7]: G: 2: 'nosuch' not found", {}, "策略组「G: 2」"},
      {"proxy group[0]: G: 'nosuch' not found", {}, "策略组「G」"},
      {"ProxyGroup G: 2: cannot parse 'interval' as int: strconv.ParseInt: parsing \"5m\"",
       {},
       "策略组「G: 2」"},
      {"rules[1] [DSCP,64,DIRECT] error: DSCP couldn't be negative or exceed 63",
       {},
       "规则「DSCP,64,DIRECT」"},
      {"sub-rules[list][1] [AND,((DOMAIN,a.example),(IN-TYPE,BOGUS)),DIRECT] error: x",
       {},
       "规则「AND,((DOMAIN,a.example),(IN-TYPE,BOGUS)),DIRECT」"},
      {"listener 0: invalid range: bogus", {}, "入站「preproxy-in」"},
      // An earlier engine counts listeners as proxies: the listener alone says which is meant.
      {"proxy 0: invalid range: 7000", kListener, "入站「preproxy-in」"},
      {"listener preproxy-in is the duplicate name", {}, "入站「preproxy-in」"},
      {"not-an-ip is not a valid value", {}, "hosts 条目「b.example」"},
      {"'header[User-Agent]' is not a slice", {}, "规则集的键「header[User-Agent]」"},
      // Words that name nothing: the item that the engine refuses alone, in its own list.
      {"DNS NameServer[1] format error: parse \"tls://1.1.1.1:abc\": invalid port",
       "tls://1.1.1.1:abc", "DNS 服务器「tls://1.1.1.1:abc」"},
      {"DNS NameServer[0] format error: parse \"tls://9.9.9.9:x\": invalid port", "tls://9.9.9.9:x",
       "DNS 服务器「tls://9.9.9.9:x」"},
      {"DNS NameServer[3] format error: parse \"https://9.9.9.9/%!z(MISSING)z\": invalid URL "
       "escape \"%zz\"",
       "%zz", "DNS 服务器「https://9.9.9.9/%zz#RULES」"},
      {"DNS NameServer[1] format error: unsupported RCode type: bogus", "tls://9.9.9.9:x",
       "DNS 服务器「tls://9.9.9.9:x」"},
      {"panic: regexp2: Compile(`(`): error parsing regexp: missing closing )", kGroupG,
       "策略组「G」"},
      {"cannot parse 'interval' as int: strconv.ParseInt: parsing \"x\"", "rule-providers",
       "规则集「p」"},
      {"listener 0: unsupport proxy type: bogus", kListener, "入站「preproxy-in」"},
      // Nothing of the document, nor alone: the layer that the words belong to, else the least
      // important.
      {"proxy 2: out of the list", {}, "自定义 DNS 设置"},
      {"proxy hy2 is the duplicate name", {}, "自定义 DNS 设置"},
      {"proxy [gone] dialer-proxy [hy2] not found", {}, "自定义 DNS 设置"},
      {"proxy group[0]: unsupported type: bogus", {}, "自定义 DNS 设置"},
      {"DNS NameServer[0] format error: parse \"tls://1.1.1.2:abc\": invalid port",
       {},
       "自定义 DNS 设置"},
      {"invalid domain", {}, "自定义 DNS 设置"},
      {"unsupported behavior type: bogus", {}, "远程规则与规则集"},
      {"not find the sniffer[BOGUS]", {}, "域名嗅探"},
      {"invalid range: 8080-bogus", {}, "域名嗅探"},
      // Its own words, closer than the DNS layer's "invalid domain".
      {"error in skip-domain, error:invalid domain", {}, "域名嗅探"},
      {R"(error in skip-dst-address, error:netip.ParsePrefix("bogus"): no '/')", {}, "域名嗅探"},
      // A line of the document: the layer of the key that holds it.
      {R"(yaml: unmarshal errors:\n  line 16: cannot unmarshal !!str `maybe` into bool)",
       {},
       "域名嗅探"},
      {R"(yaml: unmarshal errors:\n  line 12: cannot unmarshal !!str `x` into int)",
       {},
       "前置代理入站"},
      {R"(yaml: unmarshal errors:\n  line 14: cannot unmarshal !!str `x` into bool)",
       {},
       "自定义 DNS 设置"},
      {R"(yaml: unmarshal errors:\n  line 15: cannot unmarshal !!map into []string)",
       {},
       "远程规则与规则集"},
  };
  for (const auto& [reason, alone, what] : cases) {
    GeneratorOptions options;
    const auto settled = settle_once(reason, options, alone);
    ASSERT_TRUE(settled) << reason;
    EXPECT_THAT(settled->left_out, ElementsAre(LeftOut{std::string(what), std::string(reason)}))
        << reason;
  }
}

TEST(Refusals, WhatMakesTheProxyIsNeverLeftOut) {
  const Refused cases[] = {
      {"ProxyGroup PROXY: cannot parse 'interval' as int", {}, "策略组「PROXY」"},
      {"rules[2] [MATCH,PROXY] error: proxy [PROXY] not found", {}, "规则「MATCH,PROXY」"},
      {"panic: something odd", R"("proxy-groups":[{"name":"PROXY",)", "策略组「PROXY」"},
  };
  for (const auto& [reason, alone, what] : cases) {
    GeneratorOptions options;
    const auto settled = settle_once(reason, options, alone);
    ASSERT_FALSE(settled) << reason;
    EXPECT_THAT(settled.error().reason, AllOf(HasSubstr(what), HasSubstr(reason)));
    EXPECT_EQ(options.left_out, LeftOutParts{});
  }
}

TEST(Refusals, ALayerWhoseLeavingChangesNotTheReasonIsPutBack) {
  // The reason stays until the templates go, and stays for good when nothing helps.
  for (const bool helps : {true, false}) {
    GeneratorOptions options;
    std::vector<LeftOutParts> judged;
    const auto judge = [&](const std::string&, Instant) -> std::optional<std::string> {
      judged.push_back(options.left_out);
      if (helps && options.left_out.templates) return std::nullopt;
      return "something odd";
    };
    const auto settled =
        settle_document(marked(options), options, marked, {.document = judge}, Clock::now() + 10s);
    if (helps) {
      ASSERT_TRUE(settled);
      EXPECT_THAT(settled->left_out, ElementsAre(Field(&LeftOut::what, "远程规则的策略组模板")));
      EXPECT_EQ(options.left_out, LeftOutParts{.templates = true});
      EXPECT_EQ(judged.size(), 3);
    } else {
      EXPECT_EQ(settled.error().reason, "something odd");
      EXPECT_EQ(judged.size(), 7);
      EXPECT_EQ(judged.back(), LeftOutParts{.pre_proxy = true});
    }
  }
}

TEST(Refusals, TheReasonComesFromTheControllersAnswerAndLosesItsSecrets) {
  EXPECT_EQ(refusal_reason(R"( {"message":"proxy 0: x"} )"), "proxy 0: x");
  EXPECT_EQ(refusal_reason("{\"message\":\"cut"), "{\"message\":\"cut");
  GeneratorOptions options;
  const auto settled =
      settle_once("DNS NameServer[0] format error: https://u:pw@dns.example/q", options);
  EXPECT_THAT(settled->left_out[0].reason, Not(HasSubstr("pw")));
}

/// An engine that reads the nodes in order and refuses the first odd one, as the pinned one does.
class SettleTest : public testing::Test {
 protected:
  // Nodes named "odd…" are refused by their place; a document with "layer" by nothing it names.
  std::optional<std::string> make(const GeneratorOptions& options) const {
    NameSet gone(options.left_out.nodes.begin(), options.left_out.nodes.end());
    gone.insert(options.left_out.pending_nodes.begin(), options.left_out.pending_nodes.end());
    NameSet written;
    for (const std::string& name : nodes)
      if (!gone.contains(name)) written.insert(name);
    std::string config = "proxies:\n";
    std::vector<std::string> household;
    for (const std::string& name : nodes) {
      if (!written.contains(name)) continue;
      // As the generator links a node to its hop: only where the hop is written too.
      const auto hop = dialers.find(name);
      if (hop != dialers.end() && written.contains(hop->second))
        config += fmt::format("  - {{name: {}, dialer-proxy: {}}}\n", name, hop->second);
      else
        config += fmt::format("  - {{name: {}}}\n", name);
      if (!beside.contains(name)) household.push_back(name);
    }
    if (!beside.empty())
      config += fmt::format("proxy-groups: [{{name: PROXY, proxies: [{}]}}]\n",
                            fmt::join(household, ", "));
    if (odd_layer && !options.left_out.templates) config += "# layer\n";
    return config;
  }

  static std::optional<std::string> engine(const std::string& config) {
    const YamlNode document = *parse_yaml(config);
    const auto proxies = document["proxies"].items();
    NameSet names;
    for (size_t at = 0; at < proxies.size(); ++at) {
      if (proxies[at]["name"].text()->starts_with("odd")) return fmt::format("proxy {}: odd", at);
      names.emplace(*proxies[at]["name"].text());
    }
    for (const YamlNode& group : document["proxy-groups"].items())
      names.emplace(*group["name"].text());
    // Once it has read them all, what each node dials through.
    for (const YamlNode& node : proxies) {
      const auto hop = node["dialer-proxy"].text();
      if (hop && !names.contains(std::string(*hop)))
        return fmt::format("proxy [{}] dialer-proxy [{}] not found", *node["name"].text(), *hop);
    }
    if (config.contains("layer")) return R"({"message":"invalid domain"})";
    return std::nullopt;
  }

  Result<Settled, Unsettled> settle(Millis budget = 10s) {
    const Instant deadline = Clock::now() + budget;
    const auto judge = [&](const std::string& config, Instant by) {
      // A whole document is the engine's own work: each may take the whole budget.
      EXPECT_LE(by, Clock::now() + budget + 1s);
      ++judged[config];
      nodes_judged += count_of(config, "name");
      sleep_for(document_pause);
      return engine(config);
    };
    return settle_document(
        *make(options), options, [&](const auto& chosen) { return make(chosen); },
        {.document = judge, .probe = probe(), .verdicts = verdicts.get()}, deadline, deferral);
  }

  DocumentJudge probe() {
    return [&](const std::string& config, Instant by) -> std::optional<std::string> {
      if (++probes > probes_in_time) {
        // The engine is still at it when the time runs out.
        std::this_thread::sleep_until(by);
        return std::string(kUndecided);
      }
      nodes_judged += count_of(config, "name");
      probed.lock()->push_back(config);
      return engine(config);
    };
  }

  /// The names of the nodes that a document holds, in its order.
  static std::vector<std::string> names_in(const std::string& config) {
    std::vector<std::string> names;
    const YamlNode document = *parse_yaml(config);
    for (const YamlNode& node : document["proxies"].items())
      names.emplace_back(*node["name"].text());
    return names;
  }

  void odd_among_good(size_t odd, size_t good) {
    nodes.clear();
    for (size_t n = 0; n < odd + good; ++n)
      nodes.push_back(fmt::format("{}{}", n % 3 == 1 && n / 3 < odd ? "odd" : "good", n));
    afresh();
  }

  /// `odd` nodes among `all`, the first of them second, the others spread evenly behind it.
  void odd_spread(size_t odd, size_t all) {
    nodes.clear();
    for (size_t n = 0; n < all; ++n)
      nodes.push_back(fmt::format("{}{}", n % (all / odd) == 1 ? "odd" : "good", n));
    afresh();
  }

  void afresh() {
    dialers.clear();
    beside.clear();
    options = {};
    verdicts = std::make_unique<EngineVerdicts>("");
    judged.clear();
    probes = 0;
    nodes_judged = 0;
    probed.lock()->clear();
  }

  static size_t count_of(std::string_view text, std::string_view word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1))
      ++count;
    return count;
  }

  std::vector<std::string> nodes;
  std::map<std::string, std::string> dialers;  ///< The node that each of these dials through.
  std::set<std::string> beside;                ///< Nodes outside the main group, as an exit.
  bool odd_layer = false;
  NodeDeferral deferral;
  GeneratorOptions options;
  std::unique_ptr<EngineVerdicts> verdicts = std::make_unique<EngineVerdicts>("");
  std::map<std::string, int> judged;
  std::atomic<size_t> probes = 0;
  std::atomic<size_t> nodes_judged = 0;
  size_t probes_in_time = SIZE_MAX;
  Millis document_pause{};  ///< How long the engine takes over a whole document.
  Guarded<std::vector<std::string>> probed;
};

// The engine refuses at the first odd node of each document: one judgement of all the nodes behind
// a refused one takes them all or names the next.
TEST_F(SettleTest, TheJudgementsGrowWithTheOddNodesNotWithTheList) {
  struct Row {
    size_t odd;
    size_t most_judgements;  ///< After the first.
  };
  constexpr size_t kAll = 3'000;
  // One for each odd node, and a few for each worker, of at most 16, where its region ends.
  constexpr size_t kWorkers = 64;
  for (const auto [odd, most] : {Row{1, 3}, Row{30, 30 + kWorkers}, Row{100, 100 + kWorkers},
                                 Row{1'000, 1'000 + kWorkers}}) {
    odd_spread(odd, kAll);
    const auto settled = settle(60s);
    ASSERT_TRUE(settled) << odd;
    EXPECT_EQ(settled->left_out.size(), odd);
    EXPECT_EQ(judged.size(), 2) << odd;
    EXPECT_LE(probes + judged.size() - 1, most) << odd;
    // The two whole documents, and the probes' nodes, each judged but a few times.
    EXPECT_LE(nodes_judged, 6 * kAll) << odd;
  }
}

TEST_F(SettleTest, ASettlingWhoseTimeRunsOutSaysSoAndWhatTheEngineSaidHolds) {
  odd_spread(100, 3'000);
  probes_in_time = 20;
  const auto late = settle(2s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().reason, "引擎 2s 内未能判定完配置");
  EXPECT_TRUE(late.error().out_of_time);
  std::vector<std::string> known;
  for (const std::string& name : nodes) {
    const std::string node = fmt::format(R"({{"name":"{}"}})", name);
    if (verdicts->node(node)) known.push_back(node);
  }
  EXPECT_GT(known.size(), 20);

  // The next settling asks only of what is not known.
  options = {};
  probes = 0;
  probes_in_time = SIZE_MAX;
  probed.lock()->clear();
  const auto next = settle();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->left_out.size(), 100);
  for (const std::string& document : probed.get())
    for (const std::string& node : known) EXPECT_FALSE(document.contains(node)) << node;
}

// On a slow router the engine's test of the whole list may take longer than the settling's budget;
// what the settling asks besides must still have its time.
TEST_F(SettleTest, TheEnginesJudgementOfTheWholeDocumentTakesNothingOfTheBudget) {
  odd_spread(10, 300);
  document_pause = 600ms;
  const auto settled = settle(500ms);
  ASSERT_TRUE(settled) << settled.error().reason;
  EXPECT_EQ(settled->left_out.size(), 10);
}

TEST_F(SettleTest, AllOddNodesGoAfterOneRefusalAndTheSameListAgainCostsNoProbe) {
  for (const size_t odd : {1, 5, 300}) {
    odd_among_good(odd, 2 * odd);
    auto settled = settle();
    ASSERT_TRUE(settled) << odd;
    EXPECT_EQ(settled->config, *make(options));
    EXPECT_FALSE(settled->config.contains("odd"));
    EXPECT_EQ(settled->left_out.size(), odd);
    EXPECT_THAT(settled->left_out, Each(Field(&LeftOut::reason, EndsWith(": odd"))));
    EXPECT_THAT(judged, ElementsAre(Pair(_, 1), Pair(_, 1)));
    EXPECT_GE(probes, 1);
    // Nodes are counted in the whole document, as the engine would.
    EXPECT_EQ(settled->left_out[0].reason, "proxy 1: odd");
    EXPECT_EQ(settled->left_out.back().reason, fmt::format("proxy {}: odd", 3 * odd - 2));

    const std::vector<LeftOut> first = settled->left_out;
    options = {};
    judged.clear();
    probes = 0;
    settled = settle();
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->left_out, first);
    EXPECT_EQ(judged.size(), 1);
    EXPECT_EQ(probes, 0);
  }
}

TEST_F(SettleTest, ALayerThatChangesNothingCostsNoJudgement) {
  nodes = {"odd", "good"};
  odd_layer = true;
  const auto settled = settle();
  ASSERT_TRUE(settled);
  // The DNS settings are not in these documents: leaving them out makes no new one.
  EXPECT_THAT(settled->left_out, ElementsAre(Field(&LeftOut::what, "节点「odd」"),
                                             Field(&LeftOut::what, "远程规则的策略组模板")));
  EXPECT_EQ(judged.size(), 3);
}

TEST_F(SettleTest, NoNodeLeftIsNoStartAndTheBoundHoldsForTheJudgeToo) {
  nodes = {"odd0", "odd1"};
  const auto none_left = settle();
  ASSERT_FALSE(none_left);
  EXPECT_THAT(none_left.error().reason, AllOf(HasSubstr("最后一个节点"), HasSubstr("odd")));

  odd_among_good(3, 3);
  const auto late = settle(0ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(judged.empty());
}

// 3,000 nodes, every third of the first 300 odd: the proxy runs with the nodes that the engine
// has judged, and the chosen one, while the others wait, as no refusal of the engine's.
TEST_F(SettleTest, ADeferringSettlingRunsTheNodesKnownGoodAndTheChosenOneAndJudgesTheRestLater) {
  struct Case {
    std::optional<std::string> chosen;
    std::vector<std::string> running;
    std::vector<std::string> refused;
    size_t probes;
  };
  const Case cases[] = {
      {"good2000", {"good0", "good2000"}, {"odd1"}, 1},
      {"odd4", {"good0"}, {"odd1", "odd4"}, 1},  // As without a choice, the engine's first.
      {"good0", {"good0"}, {"odd1"}, 0},
      {std::nullopt, {"good0"}, {"odd1"}, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.chosen.value_or("none"));
    odd_among_good(100, 2900);
    deferral = {.enabled = true, .chosen = row.chosen};
    auto settled = settle();
    ASSERT_TRUE(settled) << settled.error().reason;
    EXPECT_EQ(names_in(settled->config), row.running);
    std::vector<std::string> refused;
    for (const LeftOut& left : settled->left_out) refused.push_back(left.what);
    std::vector<std::string> expected;
    for (const std::string& name : row.refused) expected.push_back(fmt::format("节点「{}」", name));
    EXPECT_EQ(refused, expected);
    EXPECT_EQ(settled->left_out[0], (LeftOut{"节点「odd1」", "proxy 1: odd"}));
    EXPECT_EQ(settled->pending.size(), 3000 - row.running.size() - row.refused.size());
    EXPECT_EQ(settled->pending.front().name, "good2");
    EXPECT_EQ(judged.size(), 2);
    EXPECT_EQ(probes, row.probes);
    EXPECT_EQ(options.left_out.nodes.size(), row.refused.size());
    EXPECT_EQ(options.left_out.pending_nodes.size(), settled->pending.size());

    // Judged later, the rest join by one more settling: every verdict known, one judgement.
    ASSERT_TRUE(judge_pending(settled->pending, {.probe = probe(), .verdicts = verdicts.get()},
                              Clock::now() + 10s));
    EXPECT_EQ(unjudged_count(settled->pending, *verdicts), 0);
    options = {};
    judged.clear();
    probes = 0;
    deferral = {};
    settled = settle();
    ASSERT_TRUE(settled);
    EXPECT_EQ(names_in(settled->config).size(), 2900);
    EXPECT_FALSE(settled->config.contains("odd"));
    EXPECT_EQ(settled->left_out.size(), 100);
    EXPECT_TRUE(settled->pending.empty());
    EXPECT_EQ(judged.size(), 1);
    EXPECT_EQ(probes, 0);
  }
}

// Each probe costs the engine its start and the reading of every node that it holds: once the probe
// of all the waiting nodes is refused, the next follow the gaps between the odd ones.
TEST_F(SettleTest, TheWaitingNodesAreJudgedWholeOnceAndThenByTheGapsBetweenOddOnes) {
  odd_spread(30, 3'000);
  deferral = {.enabled = true};
  const auto settled = settle();
  ASSERT_TRUE(settled) << settled.error().reason;
  probed.lock()->clear();
  ASSERT_TRUE(judge_pending(settled->pending, {.probe = probe(), .verdicts = verdicts.get()},
                            Clock::now() + 10s));
  std::vector<size_t> sizes;
  for (const std::string& document : probed.get()) sizes.push_back(names_in(document).size());
  ASSERT_GE(sizes.size(), 30);
  EXPECT_EQ(sizes.front(), settled->pending.size());
  EXPECT_THAT(std::vector(sizes.begin() + 1, sizes.end()), Each(Le(400)));
}

// A node that dials through another is judged with it, wherever the probe that judges it comes
// from: the chosen one alone, the segments behind a refused node, the nodes that wait.
TEST_F(SettleTest, ANodeIsJudgedWithWhatItDialsThrough) {
  struct Case {
    std::string_view layout;
    size_t odd;
    std::optional<std::string> chosen;
    std::vector<std::pair<std::string, std::string>> chains;  ///< Added at the end of the list.
    bool exit;  ///< Every node dials through an exit beside the household, as over WARP.
    std::vector<std::string_view>
        written;  ///< The chained nodes, as the settled document has them.
  };
  const Case cases[] = {
      {"over an exit", 10, "good150", {}, true, {}},
      {"chained",
       1,
       std::nullopt,
       {{"c-front", "good0"}, {"c-mid", "good150"}},
       false,
       {"c-front, dialer-proxy: good0", "c-mid, dialer-proxy: good150"}},
      {"chained, the chosen one",
       1,
       "c-mid",
       {{"c-front", "good0"}, {"c-mid", "good150"}},
       false,
       {"c-mid, dialer-proxy: good150"}},
      // Its hop refused, the node is written without it, and the whole document judges it.
      {"chained through the odd one",
       1,
       std::nullopt,
       {{"c-odd", "odd1"}},
       false,
       {"{name: c-odd}"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.layout);
    for (const bool settling_judges : {false, true}) {
      SCOPED_TRACE(settling_judges ? "judged by the settling" : "judged while waiting");
      odd_spread(row.odd, 300);
      for (const auto& [name, hop] : row.chains) {
        nodes.push_back(name);
        dialers[name] = hop;
      }
      if (row.exit) {
        for (const std::string& name : nodes) dialers[name] = "exit";
        nodes.push_back("exit");
        beside.insert("exit");
      }
      deferral = {.enabled = !settling_judges, .chosen = row.chosen};
      auto settled = settle();
      ASSERT_TRUE(settled) << settled.error().reason;
      if (settling_judges) {
        // The probes find every odd node behind the first: no whole document is judged for one.
        EXPECT_EQ(judged.size(), 2);
      } else {
        ASSERT_TRUE(judge_pending(settled->pending, {.probe = probe(), .verdicts = verdicts.get()},
                                  Clock::now() + 10s));
        options = {};
        deferral = {};
        settled = settle();
        ASSERT_TRUE(settled) << settled.error().reason;
      }
      EXPECT_EQ(names_in(settled->config).size(), nodes.size() - row.odd);
      EXPECT_THAT(settled->left_out, Each(Field(&LeftOut::reason, EndsWith(": odd"))));
      for (const std::string_view chained : row.written)
        EXPECT_THAT(settled->config, HasSubstr(chained));

      // Without the odd node, the whole list at once.
      std::erase(nodes, "odd1");
      options = {};
      judged.clear();
      settled = settle();
      ASSERT_TRUE(settled) << settled.error().reason;
      EXPECT_EQ(names_in(settled->config).size(), nodes.size() - row.odd + 1);
      EXPECT_EQ(judged.size(), 1);
    }
  }
}

// Nothing known good to run with: the settling judges every node, as without deferring, and a
// list of odd nodes alone fails.
TEST_F(SettleTest, ADeferringSettlingWithoutAGoodNodeToRunJudgesThemAll) {
  deferral = {.enabled = true, .chosen = "odd2"};
  nodes = {"odd0", "good1", "odd2", "good3"};
  auto settled = settle();
  ASSERT_TRUE(settled) << settled.error().reason;
  EXPECT_EQ(names_in(settled->config), (std::vector<std::string>{"good1", "good3"}));
  EXPECT_TRUE(settled->pending.empty());
  EXPECT_EQ(settled->left_out.size(), 2);

  nodes = {"odd0", "odd1", "odd2"};
  options = {};
  settled = settle();
  ASSERT_FALSE(settled);
  EXPECT_THAT(settled.error().reason, HasSubstr("最后一个节点"));
}

// The engine panics on one node, in words that name nothing, at the whole document and at any
// probe that holds the node.
// A panic names no node, and a number that no node of the batch has names none either.
TEST(Refusals, ANodeThatTheEngineRefusesWithoutNamingItIsFoundInHalvesAndGoesAlone) {
  std::vector<std::string> names;
  for (int number = 0; number < 9; ++number) names.push_back(fmt::format("n{}", number));
  names[6] = "bogus";
  const auto make = [&](const GeneratorOptions& options) -> std::optional<std::string> {
    std::string config = "proxies:\n";
    for (const std::string& name : names) {
      if (!is_listed(options.left_out.nodes, name))
        config += fmt::format("  - {{name: {}, type: ss}}\n", name);
    }
    return config + "dns: {enable: true}\n";
  };
  for (const std::string_view words :
       {"panic: invalid script bogus, [98 111 103 117 115]", "proxy 40: unknown method: bogus"}) {
    SCOPED_TRACE(words);
    const auto engine = [&](const std::string& config, Instant) -> std::optional<std::string> {
      if (config.contains("bogus")) return std::string(words);
      return std::nullopt;
    };
    GeneratorOptions options;
    const auto settled = settle_before(make, engine, options);
    ASSERT_TRUE(settled) << settled.error().reason;
    EXPECT_THAT(settled->left_out,
                ElementsAre(LeftOut{"节点「bogus」", fmt::format("proxy 6: {}", words)}));
    EXPECT_EQ(options.left_out, LeftOutParts{.nodes = {"bogus"}});
  }
}

// The WARP exit dials through PROXY-UDP, which the generator writes only with a node to hold.
TEST(Refusals, APROXYUDPWhoseNodesAllGoIsSaidToHaveGone) {
  for (const bool both_odd : {false, true}) {
    const auto make = [&](const GeneratorOptions& options) -> std::optional<std::string> {
      std::string config = "proxies:\n";
      TextList udp;
      for (const std::string_view name : {"good", "odd-hy2", "tuic"}) {
        if (is_listed(options.left_out.nodes, name)) continue;
        config += fmt::format("  - {{name: {}, type: ss}}\n", name);
        if (name != "good") udp.push_back(std::string(name));
      }
      config += "proxy-groups:\n  - {name: PROXY, type: select, proxies: [good]}\n";
      if (!udp.empty())
        config += fmt::format("  - {{name: PROXY-UDP, type: select, proxies: [{}]}}\n",
                              fmt::join(udp, ", "));
      return config;
    };
    const auto engine = [&](const std::string& config, Instant) -> std::optional<std::string> {
      const YamlNode document = *parse_yaml(config);
      const auto proxies = document["proxies"].items();
      for (size_t at = 0; at < proxies.size(); ++at) {
        const std::string name(proxies[at]["name"].text().value_or(""));
        if (name == "odd-hy2" || (both_odd && name == "tuic"))
          return fmt::format("proxy {}: unknown obfs type: gecko", at);
      }
      return std::nullopt;
    };
    GeneratorOptions options;
    const auto settled = settle_before(make, engine, options);
    ASSERT_TRUE(settled) << settled.error().reason;
    EXPECT_EQ(settled->left_out.size(), both_odd ? 2 : 1);
    EXPECT_EQ(settled->udp_group_emptied, both_odd);
  }
}

}  // namespace
}  // namespace nimbo
