#include "core/subscriptions/user_sub_store.h"

#include <algorithm>
#include <atomic>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/errors.h"
#include "log/log.h"
#include "storage/cipher.h"
#include "storage/store_names.h"

namespace nimbo {

// Outside the anonymous namespace, where the reader of lists can find it.
static bool read_json(const Json& json, UserSubEntry& entry) {
  return RecordReader(json)
      .required("id", entry.id)
      .required("url", entry.url)
      .required("name", entry.name)
      .optional("enabled", entry.enabled)
      .optional({"nodeCount", "node_count"}, entry.node_count)
      .optional({"lastUpdatedMs", "last_updated_ms"}, entry.last_updated_ms)
      .optional({"namePrefix", "name_prefix"}, entry.name_prefix)
      .optional({"useProxyOnFetch", "use_proxy_on_fetch"}, entry.use_proxy_on_fetch)
      .optional("dedupe", entry.dedupe)
      .optional("kind", entry.kind)
      .ok();
}

namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::user_subscription"};

std::mutex store_mutex;
std::atomic<bool> load_error_warned;

std::string sentinel_path(const std::string& path) { return path + ".corrupt"; }

JsonResult<UserSubStore> parse_user_sub_store(std::string_view text) {
  const Json json = TRY(parse_json(text, RepeatedKeys::Refuse));
  UserSubStore store;
  TRY(RecordReader(json)
          .optional("entries", store.entries)
          .optional("strategy", store.strategy)
          .optional({"disclaimerAccepted", "disclaimer_accepted"}, store.disclaimer_accepted)
          .finish());
  return store;
}

TextResult<std::string> serialize(const UserSubStore& store) {
  OrderedJson entries = OrderedJson::array();
  for (const UserSubEntry& entry : store.entries) {
    if (!is_utf8(entry.url) || !is_utf8(entry.name) || !is_utf8(entry.name_prefix)) {
      return fail("条目含有非 UTF-8 文本");
    }
    entries.push_back({
        {"id", entry.id},
        {"url", entry.url},
        {"name", entry.name},
        {"enabled", entry.enabled},
        {"nodeCount", entry.node_count},
        {"lastUpdatedMs", entry.last_updated_ms},
        {"namePrefix", entry.name_prefix},
        {"useProxyOnFetch", entry.use_proxy_on_fetch},
        {"dedupe", entry.dedupe},
        {"kind", entry.kind},
    });
  }
  return dump_json(OrderedJson{{"entries", std::move(entries)},
                               {"strategy", store.strategy},
                               {"disclaimerAccepted", store.disclaimer_accepted}});
}

std::optional<FileLockGuard> lock_across_processes(const std::string& path) {
  if (const auto made = create_directories(std::string(parent_path(path))); !made) {
    LOG_WARN(kLog, "[UserSub] 数据目录创建失败，跨进程文件锁将退化 error={}", made.error());
  }
  const Instant start = Clock::now();
  auto lock = FileLockGuard::acquire(path + ".lock");
  if (lock) {
    if (const int64_t waited = elapsed_ms(start); waited >= 1000) {
      LOG_WARN(kLog, "[UserSub] flock 等待偏久，存在跨进程竞争 waited_ms={}", waited);
    }
    return *std::move(lock);
  }
  if (lock.error().step == LockError::Step::Open) {
    LOG_WARN(kLog, "[UserSub] 锁文件打开失败，退化成仅进程内锁（跨进程可能丢更新） error={}",
             lock.error());
  } else {
    LOG_WARN(kLog, "[UserSub] flock 获取失败，退化成仅进程内锁（跨进程可能丢更新） errno={}",
             lock.error());
  }
  return std::nullopt;
}

UserSubStore quarantine(const std::string& path, const std::string& backup,
                        std::string_view backup_failure) {
  if (const auto moved = rename_file(path, backup); !moved) {
    LOG_ERROR(kLog, "[UserSub] {} error={} backup={}", backup_failure, moved.error(), backup);
  }
  if (const auto marked = write_file_atomically(sentinel_path(path), "1"); !marked) {
    LOG_ERROR(kLog, "[UserSub] 写入损坏哨兵失败，损坏状态将无法持续提示 error={}", marked.error());
  }
  return {.load_error = true};
}

CoreError report_write_failure(const WriteError& error) {
  switch (error.step) {
    case WriteError::Step::Chmod:
      LOG_ERROR(kLog, "[UserSub] 权限收紧失败，订阅未落盘 error={} tmp={}", error.cause,
                error.path);
      return internal_error("internal_unexpected", error.to_string());
    case WriteError::Step::Rename:
      LOG_ERROR(kLog, "[UserSub] 原子改名失败，订阅未落盘 error={} path={}", error.cause,
                error.path);
      break;
    default:
      LOG_ERROR(kLog, "[UserSub] 临时文件写入失败，订阅未落盘 error={} tmp={}", error.cause,
                error.path);
  }
  return core_error_new("internal_unexpected");
}

}  // namespace

UserSubEntry* UserSubStore::find(std::string_view id) {
  const auto found = std::ranges::find(entries, id, &UserSubEntry::id);
  return found == entries.end() ? nullptr : &*found;
}

size_t UserSubStore::enabled_count() const {
  return std::ranges::count_if(entries, &UserSubEntry::enabled);
}

uint64_t UserSubStore::node_total() const {
  uint64_t total = 0;
  for (const UserSubEntry& entry : entries) total += entry.node_count;
  return total;
}

bool UserSubStore::replaces_all(bool feature_on) const {
  return feature_on && trim(strategy) == "replaceAll" && enabled_count() > 0 && !load_error;
}

std::string user_sub_store_path(std::string_view data_dir) {
  return join_path(resolve_data_dir(data_dir), "b41f7c92ae05.d7a1");
}

UserSubStoreGuard::UserSubStoreGuard(std::string_view data_dir)
    : path_(user_sub_store_path(data_dir)),
      thread_lock_(store_mutex),
      process_lock_(lock_across_processes(path_)) {}

UserSubStore UserSubStoreGuard::load() const {
  const bool was_corrupt = path_exists(sentinel_path(path_));
  const IoResult<std::string> stored = read_file(path_);
  if (!stored && stored.error().is_missing()) {
    if (was_corrupt) {
      LOG_DEBUG(kLog, "[UserSub] 存储文件缺失且损坏哨兵仍在，本次以 load_error 返回空列表 path={}",
                path_);
    }
    return {.load_error = was_corrupt};
  }

  const std::string backup = fmt::format("{}.bak.{}", path_, now_unix_ms());
  if (!stored || !is_utf8(*stored)) {
    LOG_ERROR(kLog,
              "[UserSub] 存储文件读取失败，备份原文件并置损坏哨兵（不得当成无订阅） path={} "
              "error={} kind={} backup={}",
              path_, stored ? IoError{EILSEQ} : stored.error(), stored ? "InvalidData" : "Io",
              backup);
    return quarantine(path_, backup, "备份不可读文件失败");
  }
  const std::string plain = decrypt_for_storage(*stored);
  if (plain.empty()) {
    LOG_ERROR(
        kLog,
        "[UserSub] 解密失败（密钥轮换/文件损坏），备份原文件并置损坏哨兵 raw_len={} backup={}",
        stored->size(), backup);
    return quarantine(path_, backup, "备份损坏文件失败");
  }
  JsonResult<UserSubStore> store = parse_user_sub_store(plain);
  if (!store) {
    LOG_ERROR(kLog, "[UserSub] store JSON 解析失败，以 load_error 回落空信封 error={} json_len={}",
              store.error(), plain.size());
    LOG_ERROR(kLog, "[UserSub] store 结构解析失败，备份原文件并置损坏哨兵 backup={}", backup);
    return quarantine(path_, backup, "备份解析失败的文件失败");
  }
  if (was_corrupt) {
    LOG_WARN(kLog, "[UserSub] 损坏哨兵存在但本次读盘成功（上次损坏后已重新落盘） entries={}",
             store->entries.size());
  }
  return *std::move(store);
}

Result<void> UserSubStoreGuard::save(const UserSubStore& store) const {
  const size_t entries = store.entries.size();
  const TextResult<std::string> plain = serialize(store);
  if (!plain) return fail(internal_error("internal_unexpected", plain.error()));
  const TextResult<std::string> encrypted = encrypt_for_storage(*plain);
  if (!encrypted) {
    LOG_ERROR(kLog, "[UserSub] 加密失败，订阅未落盘 error={} entries={}", encrypted.error(),
              entries);
    return fail_with("internal_unexpected");
  }
  const std::string dir(parent_path(path_));
  if (const auto made = create_directories(dir); !made) {
    LOG_ERROR(kLog, "[UserSub] 数据目录创建失败，订阅未落盘 error={} dir={}", made.error(), dir);
    return fail_with("internal_unexpected");
  }
  TRY(map_error(write_file_atomically(path_, *encrypted), report_write_failure));

  if (!store.load_error) {
    load_error_warned = false;
    if (remove_file(sentinel_path(path_))) {
      LOG_INFO(kLog, "[UserSub] 已清除损坏哨兵（本次完整数据落盘成功） entries={}", entries);
    }
  }
  LOG_INFO(kLog, "[UserSub] 存储已落盘 entries={} enabled={} strategy={} load_error={}", entries,
           store.enabled_count(), store.strategy, store.load_error);
  return {};
}

UserSubStore read_user_sub_store(std::string_view data_dir) {
  UserSubStore store = UserSubStoreGuard(data_dir).load();
  const bool warned = load_error_warned.exchange(store.load_error);
  if (!store.load_error) {
    LOG_DEBUG(kLog, "[UserSub] 读取存储 entries={} enabled={} nodes={} strategy={} disclaimer={}",
              store.entries.size(), store.enabled_count(), store.node_total(), store.strategy,
              store.disclaimer_accepted);
  } else if (!warned) {
    LOG_WARN(kLog, "[UserSub] 读取存储失败，列表不可信（各端须提示用户，替代模式须禁用）");
  }
  return store;
}

}  // namespace nimbo
