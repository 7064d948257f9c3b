#include "core/groups/node_faults.h"

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "config/rules/group_labels.h"
#include "core/groups/group_members.h"
#include "log/log.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {

// Not in the anonymous namespace, where the reader of lists would not find it.
static bool read_json(const Json& json, NodeFaultAlt& alt) {
  return RecordReader(json)
      .required("name", alt.name)
      .required("display", alt.display)
      .optional("rate_text", alt.rate_text)
      .required("delay_ms", alt.delay_ms)
      .ok();
}

namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::node_fault"};
constexpr std::string_view kNoticeStore = "node_fault_notice";
constexpr std::string_view kMarkerStore = "node_select_marker";

std::string notice_to_json(const NodeFaultNotice& notice) {
  OrderedJson alternatives = OrderedJson::array();
  for (const NodeFaultAlt& alt : notice.alternatives) {
    alternatives.push_back({{"name", alt.name},
                            {"display", alt.display},
                            {"rate_text", alt.rate_text},
                            {"delay_ms", alt.delay_ms}});
  }
  return dump_json(OrderedJson{{"node", notice.node},
                               {"display", notice.display},
                               {"rate_text", notice.rate_text},
                               {"since_ms", notice.since_ms},
                               {"alternatives", alternatives},
                               {"acked", notice.acked}});
}

Result<NodeFaultNotice, StoreError> load_notice(const std::string& path) {
  const Json document = TRY(load_encrypted_json(path));
  NodeFaultNotice notice;
  const JsonResult<void> read = RecordReader(document)
                                    .required("node", notice.node)
                                    .required("display", notice.display)
                                    .optional("rate_text", notice.rate_text)
                                    .required("since_ms", notice.since_ms)
                                    .required("alternatives", notice.alternatives)
                                    .optional("acked", notice.acked)
                                    .finish();
  if (!read) return fail(StoreError{StoreFault::Unparsable, read.error().to_string()});
  return notice;
}

}  // namespace

NodeFaults::NodeFaults(std::string_view data_dir) : dir_(resolve_data_dir(data_dir)) {}

std::optional<NodeFaultNotice> NodeFaults::read_node_fault_notice() {
  if (dir_.empty()) return notice_.get();
  std::optional<NodeFaultNotice> notice;
  if (auto loaded = load_notice(opaque_file_path(dir_, kNoticeStore))) {
    notice = *std::move(loaded);
  } else if (loaded.error().fault == StoreFault::Unreadable) {
    LOG_WARN(kLog, "[NodeFault] 读通告失败 error={}", loaded.error().text);
  } else if (loaded.error().fault != StoreFault::Missing) {
    LOG_WARN(kLog, "[NodeFault] 通告解析失败，按无通告处理 error={}", loaded.error().text);
  }
  notice_.set(notice);
  return notice;
}

Result<void> NodeFaults::write_node_fault_notice(const Lock&, const NodeFaultNotice& notice) {
  notice_.set(notice);
  if (dir_.empty()) return {};
  return save_encrypted_json(opaque_file_path(dir_, kNoticeStore), notice_to_json(notice));
}

Result<void> NodeFaults::ack_node_fault_notice(std::string_view node, uint64_t since_ms) {
  const Lock lock = node_fault_lock();
  std::optional<NodeFaultNotice> notice = read_node_fault_notice();
  if (!notice) return {};
  if (notice->node != node || notice->since_ms != since_ms) {
    LOG_INFO(kLog,
             "[NodeFault] ack 的不是当前通告，忽略 acked_node={} since_ms={} current_node={} "
             "current_since={}",
             node, since_ms, notice->node, notice->since_ms);
    return {};
  }
  if (std::exchange(notice->acked, true)) return {};
  return write_node_fault_notice(lock, *notice);
}

void NodeFaults::clear_node_fault_notice(std::string_view reason) {
  clear_node_fault_notice_locked(node_fault_lock(), reason);
}

void NodeFaults::clear_node_fault_notice_locked(const Lock&, std::string_view reason) {
  const bool was_known = notice_.exchange(std::nullopt).has_value();
  if (!dir_.empty()) {
    const IoResult<void> removed = remove_file_if_exists(opaque_file_path(dir_, kNoticeStore));
    if (!removed) {
      LOG_WARN(kLog, "[NodeFault] 删除通告文件失败 error={} reason={}", removed.error(), reason);
      return;
    }
  }
  if (was_known) LOG_INFO(kLog, "[NodeFault] 已清除节点故障通告 reason={}", reason);
}

void NodeFaults::bump_user_action_epoch() {
  const Lock lock = node_fault_lock();
  ++epoch_;
}

std::optional<std::string> NodeFaults::write_select_marker(std::string_view node,
                                                           const std::optional<std::string>& group,
                                                           uint16_t port) {
  node = trim(node);
  Lock lock = node_fault_lock();
  ++epoch_;
  if (!dir_.empty()) {
    const OrderedJson marker{{"group", group}, {"node", node}, {"at_ms", now_unix_ms()}};
    const Result<void> saved =
        save_encrypted_json(opaque_file_path(dir_, kMarkerStore), dump_json(marker));
    if (!saved)
      LOG_WARN(kLog, "[NodeFault] 选点记录落盘失败，别的进程判不出这次换节点 error={}",
               saved.error());
  }
  const std::optional<NodeFaultNotice> notice = read_node_fault_notice();
  lock.unlock();

  if (!notice || notice->node == node) return std::nullopt;
  const bool in_main_group =
      !group || is_main_group_alias(*group) ||
      find_main_group(fetch_proxies_snapshot(port, 500ms).value_or(Json())) == group;
  return in_main_group ? std::optional(notice->node) : std::nullopt;
}

void NodeFaults::clear_notice_if_user_selected_other(const std::optional<std::string>& superseded) {
  if (!superseded) return;
  const Lock lock = node_fault_lock();
  // A notice for another node may have been written during the switch.
  const std::optional<NodeFaultNotice> notice = read_node_fault_notice();
  if (notice && notice->node == *superseded)
    clear_node_fault_notice_locked(lock, "user_selected_other");
}

std::optional<std::string> NodeFaults::read_select_marker(uint64_t since_ms,
                                                          std::string_view main_group) const {
  if (dir_.empty()) return std::nullopt;
  const Json marker = load_encrypted_json(opaque_file_path(dir_, kMarkerStore)).value_or(Json());
  std::optional<std::string> group;
  std::string node;
  uint64_t at_ms = 0;
  const bool readable = RecordReader(marker)
                            .optional("group", group)
                            .required("node", node)
                            .required("at_ms", at_ms)
                            .ok();
  if (!readable || at_ms < since_ms) return std::nullopt;
  if (group && *group != main_group && !is_main_group_alias(*group)) return std::nullopt;
  return node;
}

}  // namespace nimbo
