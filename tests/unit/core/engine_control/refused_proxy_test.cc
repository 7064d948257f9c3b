#include "core/engine_control/refused_proxy.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

constexpr std::string_view kConfig = R"(
listeners: [{name: preproxy-in, port: 7000}]
proxies:
  - {name: hy2, type: hysteria2}
  - {name: "x 1", type: ss}
)";

TEST(RefusedProxy, IsTheOneThatTheEnginesReasonCountsTo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(exit_code=1 | time="t" level=fatal msg="Parse config error: proxy 1: ss 198.51.100.7:8388 cipher: x initialize error: unknown method: x" ⏎ more)",
       "x 1|ss 198.51.100.7:8388 cipher: x initialize error: unknown method: x"},
      {R"(engine_reload_failed[400|{"message":"proxy 0: unknown obfs type: gecko"}])",
       "hy2|unknown obfs type: gecko"},
      {"Parse config error: proxy 0: key 'private-key' missing\nnext",
       "hy2|key 'private-key' missing"},
      {R"({"message":"proxy 2: out of the list"})", ""},
      {R"({"message":"proxy group[1]: G: 'nosuch' not found"})", ""},
      {R"({"message":"proxy hy2 is the duplicate name"})", ""},
      {R"({"message":"rules[0] [DOMAIN,a,proxy 1: x] error: proxy [x] not found"})", ""},
      {R"({"message":"myproxy 1: x"})", ""},
  };
  for (const auto& [refusal, expected] : cases) {
    const auto found = find_refused_proxy(refusal, kConfig);
    EXPECT_EQ(found ? found->name + "|" + found->reason : "", expected) << refusal;
  }
}

TEST(RefusedProxy, IsLeftOutOnceAndOnlyWhenThatChangesTheDocument) {
  std::vector<std::vector<std::string>> asked;
  const auto make = [&](const GeneratorOptions& options) -> std::optional<std::string> {
    asked.push_back(options.refused_nodes);
    return options.refused_nodes.back() == "hy2" ? std::string(kConfig) : "fewer";
  };
  const auto once = without_refused_node("proxy 1: x", kConfig, {}, make);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->options.refused_nodes, std::vector<std::string>{"x 1"});
  EXPECT_EQ(once->config, "fewer");
  EXPECT_FALSE(without_refused_node("proxy 1: x", kConfig, once->options, make));
  EXPECT_FALSE(without_refused_node("no proxy named", kConfig, {}, make));
  EXPECT_FALSE(without_refused_node("proxy 0: an exit", kConfig, {}, make));
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"x 1"}, {"hy2"}}));
}

}  // namespace
}  // namespace nimbo
