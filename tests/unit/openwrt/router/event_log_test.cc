#include "openwrt/router/event_log.h"

#include "base/files.h"
#include "base/text.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(EventLog, WritesOneLineAnEvent) {
  const TempDir dir;
  const auto line_of = [&](std::string_view key, std::vector<std::string> params) {
    event_log_warn(dir.path(), key, std::move(params));
    return event_log_tail(dir.path(), 1).at(0).substr(event_time_text().size());
  };
  EXPECT_EQ(line_of("evt_node_switched", {"A%20B", "C\tD\n"}),
            " [WARN] 已切换节点：A%20B → C D \t"
            R"({"k":"evt_node_switched","p":["A%20B","C D "]})");
  EXPECT_EQ(line_of("evt_node_switched", {"group_label_main"}),
            " [WARN] 已切换节点：节点选择 → %2\t"
            R"({"k":"evt_node_switched","p":["group_label_main"]})");
  EXPECT_EQ(line_of("evt_new", {}),
            " [WARN] evt_new\t"
            R"({"k":"evt_new","p":[]})");
}

TEST(EventLog, NeverCreatesTheDataDirectory) {
  const TempDir dir;
  event_log_info(dir.path("missing"), "evt_proxy_started");
  EXPECT_TRUE(dir.list().empty());
}

TEST(EventLog, TrimsPastItsLimitDespiteDamageAndKeepsItsMode) {
  const TempDir dir;
  event_log_info(dir.path(), "evt_new");
  const size_t line_size = dir.read("events.log").size();

  for (const size_t size_after : {64 * kKiB, 64 * kKiB + 1}) {
    const std::string path =
        dir.write("events.log", std::string(size_after - line_size - 2, '\n') + "\xE9", 0640);
    event_log_info(dir.path(), "evt_new");

    const std::vector<std::string> lines = event_log_tail(dir.path(), UINT64_MAX);
    EXPECT_EQ(lines.size() == 200, size_after > 64 * kKiB);
    EXPECT_EQ(lines.end()[-2], "\xE9");
    EXPECT_TRUE(lines.back().contains("evt_new"));
    EXPECT_EQ(file_info(path).value().mode & 0777, 0640);
  }
}

}  // namespace
}  // namespace nimbo
