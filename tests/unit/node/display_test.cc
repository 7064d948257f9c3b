#include <cmath>

#include "base/json.h"
#include "node/labels.h"
#include "node/latency.h"
#include "node/region.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(NodeLabels, Protocol) {
  const std::pair<const char*, const char*> kCases[] = {
      {"Shadowsocks", "SS"}, {"hy2", "HY2"}, {"socks5h", "SOCKS"}, {"snell", "SNELL"}, {"", "?"}};
  for (const auto& [name, label] : kCases) EXPECT_EQ(protocol_label(name), label);
}

TEST(NodeLabels, Rate) {
  const struct {
    std::optional<double> given;
    const char* name;
    std::optional<double> rate;
  } kCases[] = {
      {{}, "香港 x2", 2}, {{}, "日本 0.5×", 0.5}, {{}, "美国01 [1.5X]", 1.5},
      {{}, "台湾×3.", 3}, {{}, "HK x0", {}},      {{}, "Netflix4", {}},
      {{}, "01Xray", {}}, {3, "x2", 3},           {1, "x2", 2},
      {1, "香港", 1},     {0, "x2", 0},           {-1, "x2", 2},
      {NAN, "香港", {}},  {{}, "HKx2", 2},        {{}, "0.5xIEPL", 0.5},
      {{}, "LAX02", {}},
  };
  for (const auto& row : kCases) {
    EXPECT_EQ(rate_from_node_name(row.given, row.name), row.rate) << row.name;
  }
}

TEST(NodeLabels, StripsWholeFlagsOnly) {
  EXPECT_EQ(strip_flag_emoji("🇭🇰  香港 🇯🇵 01 🚀 "), "香港 01 🚀");
  EXPECT_EQ(strip_flag_emoji("🇭\uFE0F🇰\uFE0F HK"), "HK");
  EXPECT_EQ(strip_flag_emoji("🇭 alone"), "🇭 alone");
}

TEST(NodeLabels, Region) {
  const std::pair<const char*, const char*> kCases[] = {
      {"美国 🇮🇸", "is"},       {"香港-美国", "hk"}, {"上海→日本", "jp"},     {"中国台湾", "tw"},
      {"印度尼西亚", "id"},    {"白俄罗斯", "by"},  {"Hong Kong 01", "hk"},  {"CN2-SG01", "sg"},
      {"UK 1", "gb"},          {"北京 01", "cn"},   {"剩余流量：10 GB", ""}, {"PLUS Jerusalem", ""},
      {"log in to renew", ""},
  };
  for (const auto& [name, code] : kCases) {
    EXPECT_EQ(detect_region_code(name).value_or(""), code) << name;
  }
}

TEST(Latency, TonesChangeAt50And120AndMatchTheLegend) {
  const Json legend = latency_legend_json();
  ASSERT_EQ(legend.size(), 6);
  const std::tuple<uint32_t, const char*, int> kCases[] = {
      {49, "fast", 3}, {50, "medium", 4}, {119, "medium", 4}, {120, "slow", 5}};
  for (const auto& [ms, tone, index] : kCases) {
    Json expected = legend[index];
    expected["text"] = fmt::format("{} ms", ms);
    EXPECT_EQ(expected["tone"], tone);
    EXPECT_EQ(serialize_latency_display(latency_display_for_ms(ms)), expected);
  }
}

TEST(Latency, Reduction) {
  EXPECT_EQ(apply_delay_reduction(105, 10), 94);
  EXPECT_EQ(apply_delay_reduction(100, 250), 1);
  EXPECT_EQ(apply_delay_reduction(0, 0), 0);
  EXPECT_EQ(apply_delay_reduction(4'000'000'000, 50), 2'000'000'000);
  EXPECT_EQ(apply_delay_reduction(kDelayPending, 50), kDelayPending);
}

}  // namespace
}  // namespace nimbo
