#include "core/groups/node_faults.h"

#include "storage/store_names.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

class NodeFaultsTest : public testing::Test {
 protected:
  void write(const NodeFaultNotice& written) {
    ASSERT_TRUE(is_ok(faults.write_node_fault_notice(faults.node_fault_lock(), written)));
  }

  TempDir dir;
  NodeFaults faults{dir.path()};
  NodeFaults other_process{dir.path()};
  const NodeFaultNotice notice{"A", "a", "2x", 7, {{"B", "b", std::nullopt, 80}}};
};

TEST_F(NodeFaultsTest, OnlyTheCurrentNoticeIsAcknowledged) {
  write(notice);
  EXPECT_TRUE(is_ok(other_process.ack_node_fault_notice("A", 6)));
  EXPECT_TRUE(is_ok(other_process.ack_node_fault_notice("B", 7)));
  EXPECT_EQ(faults.read_node_fault_notice(), notice);

  EXPECT_TRUE(is_ok(other_process.ack_node_fault_notice("A", 7)));
  EXPECT_TRUE(faults.read_node_fault_notice().value().acked);
}

TEST_F(NodeFaultsTest, AnIncompleteNoticeIsNone) {
  const std::string name =
      opaque_file_path(dir.path(), "node_fault_notice").substr(dir.path().size() + 1);
  dir.write(name, R"({"node":"A","display":"a","since_ms":1,"alternatives":[]})");
  EXPECT_TRUE(faults.read_node_fault_notice());
  dir.write(name, R"({"node":"A","display":"a","since_ms":1})");
  EXPECT_FALSE(faults.read_node_fault_notice());
}

TEST_F(NodeFaultsTest, OnlyAnotherNodeInTheMainGroupSupersedesTheNotice) {
  HttpServer controller;
  controller.on("/proxies", HttpReply::json(R"({"proxies":{"Main":{"type":"Selector"}}})"));
  write(notice);

  EXPECT_EQ(faults.write_select_marker(" A "), std::nullopt);
  EXPECT_EQ(faults.write_select_marker("B", "Video", controller.port()), std::nullopt);
  EXPECT_EQ(faults.write_select_marker("B", "Main", controller.port()), "A");
  EXPECT_EQ(faults.user_action_epoch(), 3);

  write({.node = "C"});
  faults.clear_notice_if_user_selected_other("A");
  EXPECT_TRUE(faults.read_node_fault_notice());
}

TEST_F(NodeFaultsTest, TheMarkerTellsOtherProcessesOfARecentChoiceInTheMainGroup) {
  const uint64_t before = now_unix_ms();
  faults.write_select_marker(" B ", "Main");
  EXPECT_EQ(other_process.read_select_marker(before, "Main"), "B");
  EXPECT_EQ(other_process.read_select_marker(before, "PROXY"), std::nullopt);
  EXPECT_EQ(other_process.read_select_marker(now_unix_ms() + 1, "Main"), std::nullopt);
}

}  // namespace
}  // namespace nimbo
