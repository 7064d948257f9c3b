#include "engine/controller_secret.h"

#include <optional>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/guarded.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::engine"};

constexpr size_t kSecretBytes = 32;

struct ProcessSecret {
  std::string data_dir;               ///< Where it is read from, at the first use.
  std::optional<std::string> secret;  ///< Once read, or once given.
};

Guarded<ProcessSecret>& process_secret() {
  static Guarded<ProcessSecret> secret;
  return secret;
}

/// Refuses a link, and a file that another user could have put there.
IoResult<std::string> read_secret(const std::string& path) {
  std::string stored = TRY(read_owned_file(path, kKiB));
  const std::string_view secret = trim(stored);
  if (secret.size() != 2 * kSecretBytes || !hex_decode(secret)) return fail_errno(EINVAL);
  return std::string(secret);
}

}  // namespace

std::string controller_secret_path(std::string_view data_dir) {
  return join_path(data_dir, ".controller_secret");
}

std::string load_controller_secret(std::string_view data_dir) {
  const std::string path = controller_secret_path(data_dir);
  const IoResult<std::string> stored = read_secret(path);
  if (stored) return *stored;
  const bool missing = stored.error().is_missing();
  if (!missing) {
    LOG_WARN(kLog, "[clash-api] 控制面密钥文件不可用，换一份新的 path={} err={}", path,
             stored.error());
  }

  std::string secret = hex_encode(random_bytes(kSecretBytes));
  // Where there was none, a process that is quicker makes the directory's secret, and it holds.
  const WriteResult<void> written =
      write_file_atomically(path, secret, {.mode = 0600, .replace = !missing});
  if (written) return secret;
  if (IoResult<std::string> theirs = read_secret(path)) return *std::move(theirs);
  LOG_WARN(kLog, "[clash-api] 控制面密钥无法落盘，本进程单独使用一份 path={} err={}", path,
           written.error());
  return secret;
}

void use_controller_secret_of(std::string data_dir) {
  process_secret().set({.data_dir = std::move(data_dir)});
}

void use_controller_secret(std::string secret) {
  process_secret().set({.secret = std::move(secret)});
}

std::string controller_secret() {
  auto state = process_secret().lock();
  if (!state->secret && !state->data_dir.empty())
    state->secret = load_controller_secret(state->data_dir);
  return state->secret.value_or("");
}

}  // namespace nimbo
