#include "core/remote_rules/breaker_record.h"

#include <unistd.h>

#include "base/child.h"
#include "base/files.h"
#include "base/json_record.h"
#include "core/remote_rules/remote_rules_log.h"
#include "storage/encrypted_store.h"
#include "storage/store_names.h"

namespace nimbo {
namespace {

struct PersistedDisabledReason {
  std::string reason;
  pid_t pid = 0;
};

std::optional<std::string> breaker_record_path(std::string_view data_dir) {
  if (data_dir.empty()) return std::nullopt;
  return opaque_file_path(data_dir, "remote_rules_disabled");
}

std::optional<PersistedDisabledReason> read_breaker_record(std::string_view data_dir) {
  const std::optional<std::string> path = breaker_record_path(data_dir);
  if (!path) return std::nullopt;
  const Json json =
      parse_json(read_encrypted_text(*path).value_or(""), RepeatedKeys::Refuse).value_or(nullptr);
  PersistedDisabledReason record;
  const bool ok =
      RecordReader(json).required("reason", record.reason).required("pid", record.pid).ok();
  return ok ? std::optional(record) : std::nullopt;
}

Result<void> write_breaker_record(std::string_view data_dir, const std::string& reason) {
  const std::optional<std::string> path = breaker_record_path(data_dir);
  if (!path) return {};
  const OrderedJson record = {{"reason", reason}, {"pid", ::getpid()}};
  return write_encrypted_text(*path, dump_json(record), "熔断原因加密");
}

}  // namespace

void persist_breaker_reason(std::string_view data_dir, const std::string& reason) {
  if (!reason.empty()) {
    if (const Result<void> written = write_breaker_record(data_dir, reason); !written) {
      LOG_WARN(kRemoteRulesLog, "[RemoteRules] 熔断原因落盘失败，其它进程看不到熔断 error={}",
               written.error());
    }
    return;
  }
  if (!foreign_breaker_reason(data_dir).empty()) return;
  if (const IoResult<void> removed = remove_breaker_record(data_dir); !removed) {
    LOG_WARN(kRemoteRulesLog, "[RemoteRules] 熔断记录删除失败，其它进程可能仍显示旧原因 error={}",
             removed.error());
  }
}

std::string foreign_breaker_reason(std::string_view data_dir) {
  const std::optional<PersistedDisabledReason> record = read_breaker_record(data_dir);
  return record && record->pid != ::getpid() && process_exists(record->pid) ? record->reason : "";
}

IoResult<void> remove_breaker_record(std::string_view data_dir) {
  const std::optional<std::string> path = breaker_record_path(data_dir);
  return path ? remove_file_if_exists(*path) : IoResult<void>();
}

}  // namespace nimbo
