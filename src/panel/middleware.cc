#include "panel/middleware.h"

#include <utility>

#include "log/log.h"
#include "storage/path_cipher.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::client"};

}  // namespace

bool is_middleware_key(std::string_view key) {
  return key.size() == 16 || key.size() == 24 || key.size() == 32;
}

PathCipher::PathCipher(MiddlewareConfig config)
    : config_(std::move(config)), iv_(random_iv_hex()) {}

std::optional<PathCipher> PathCipher::create(const MiddlewareConfig& config) {
  const auto& [key, path] = config;
  if (is_middleware_key(key) && !path.empty()) {
    PathCipher cipher(config);
    LOG_DEBUG(kLog, "[PanelHttpClient] 🔐 中间件加密已启用 (key=***..., path={}, iv={}...)", path,
              cipher.iv().substr(0, 8));
    return cipher;
  }
  if (!key.empty() && !is_middleware_key(key)) {
    LOG_WARN(kLog,
             "[PanelHttpClient] ⚠️ 中间件 key 长度 {} 非法（须 "
             "16/24/32），本次不启用加密",
             key.size());
  }
  if (!key.empty() || !path.empty()) {
    LOG_DEBUG(kLog,
              "[PanelHttpClient] 中间件加密未启用 (key_len={} path_len={} 条件未满足 key>=16 && "
              "path 非空)",
              key.size(), path.size());
  }
  return std::nullopt;
}

std::optional<std::string> PathCipher::encrypt(std::string_view path) const {
  auto encrypted = encrypt_path(path, config_.key, iv_, config_.path);
  if (!encrypted) {
    LOG_WARN(kLog, "[Middleware] 加密失败，使用原路径: {}", encrypted.error());
    return std::nullopt;
  }
  LOG_DEBUG(kLog, "[Middleware] {} → {}", path, *encrypted);
  return *std::move(encrypted);
}

}  // namespace nimbo
