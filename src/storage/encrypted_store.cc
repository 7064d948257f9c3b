#include "storage/encrypted_store.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json.h"
#include "log/errors.h"
#include "log/log.h"
#include "storage/cipher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::store"};

Result<Json, StoreError> parse_store(const Result<std::string, StoreError>& text) {
  if (!text) return fail(text.error());
  return map_error(parse_json(*text), [](const JsonError& error) {
    return StoreError{StoreFault::Unparsable, error.to_string()};
  });
}

}  // namespace

Result<std::string, StoreError> read_encrypted_text(const std::string& path) {
  const IoResult<std::string> stored = read_file(path);
  if (!stored) {
    const StoreFault fault =
        stored.error().is_missing() ? StoreFault::Missing : StoreFault::Unreadable;
    return fail(StoreError{fault, stored.error().to_string()});
  }
  std::string text = decrypt_for_storage(*stored);
  if (text.empty() && !stored->empty())
    return fail(StoreError{StoreFault::Undecryptable, "cannot be decrypted"});
  return text;
}

Result<Json, StoreError> load_encrypted_json(const std::string& path) {
  return parse_store(read_encrypted_text(path));
}

Result<void> save_encrypted_json(const std::string& path, std::string_view json_text) {
  const TextResult<std::string> encrypted = encrypt_for_storage(json_text);
  if (!encrypted) return fail(internal_error("internal_unexpected", encrypted.error()));
  if (read_file(path, encrypted->size()).value_or("") == *encrypted) return {};

  const Result<Json, StoreError> current = load_encrypted_json(path);
  if (!current && current.error().fault != StoreFault::Missing) {
    const TextResult<std::string> backup = move_store_aside(path);
    if (!backup) return fail(internal_error("internal_unexpected", backup.error()));
    LOG_WARN(kLog, "[store] 存储文件不可用，已备份 backup={} error={}", *backup,
             current.error().text);
  }
  return write_encrypted_state(path, *encrypted);
}

Result<void> write_encrypted_text(const std::string& path, std::string_view text,
                                  std::string_view step) {
  const TextResult<std::string> encrypted = encrypt_for_storage(text);
  if (encrypted) return write_encrypted_state(path, *encrypted);
  return fail(
      internal_error("internal_unexpected", fmt::format("{}: {}", step, encrypted.error())));
}

Result<void> write_encrypted_state(const std::string& path, std::string_view bytes) {
  return map_error(write_file_atomically(path, bytes), [](const WriteError& error) {
    return internal_error("internal_unexpected", error.to_string());
  });
}

TextResult<std::string> move_store_aside(const std::string& path) {
  std::string backup = fmt::format("{}.bak.{}", path, now_unix_ms());
  const IoResult<void> moved = rename_file(path, backup);
  if (!moved) return fail(fmt::format("rename {}: {}", path, moved.error()));
  return backup;
}

}  // namespace nimbo
