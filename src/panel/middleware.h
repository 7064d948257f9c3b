#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

/// A reverse proxy in front of the panel that accepts only encrypted request paths. Empty texts
/// mean that there is none.
struct MiddlewareConfig {
  std::string key;   ///< A secret. Its bytes are the AES key.
  std::string path;  ///< What every encrypted path begins with.
};

/// The request header that tells the middleware the IV.
inline constexpr std::string_view kMiddlewareIvHeader = "X-IV";

/// Whether `key` has the length of an AES key: 16, 24 or 32 bytes.
bool is_middleware_key(std::string_view key);

/// Encrypts the paths of one client, all under the same random IV.
class PathCipher {
 public:
  /// Nothing when `config` names no usable middleware.
  static std::optional<PathCipher> create(const MiddlewareConfig& config);

  const std::string& iv() const { return iv_; }

  /// Nothing when the encryption fails.
  std::optional<std::string> encrypt(std::string_view path) const;

 private:
  explicit PathCipher(MiddlewareConfig config);

  MiddlewareConfig config_;
  std::string iv_;
};

}  // namespace nimbo
