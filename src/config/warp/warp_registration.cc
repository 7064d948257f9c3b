#include "config/warp/warp_registration.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <ranges>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/redact.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "net/answer_limits.h"
#include "net/http.h"
#include "net/public_hosts.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_config::warp"};

constexpr size_t kKeySize = 32;
constexpr size_t kKeyTextSize = 44;
constexpr uint16_t kPeerPort = 2408;
constexpr std::string_view kDefaultAddress = "172.16.0.2";
constexpr std::string_view kPeerKeyNames[] = {"public_key", "publicKey", "peer_public_key"};
constexpr std::string_view kAccountSecrets[] = {"license", "client_id"};

struct KeyPair {
  std::string private_key;
  std::string public_key;
};

TextResult<KeyPair> make_key_pair() {
  std::string secret = random_bytes(kKeySize);
  const ScopeExit wipe([&] { OPENSSL_cleanse(secret.data(), secret.size()); });

  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, unsigned_bytes(secret), secret.size()),
      EVP_PKEY_free);
  std::string point(kKeySize, '\0');
  size_t size = point.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), writable_bytes(point), &size) != 1) {
    return fail(std::string("生成 WARP 密钥失败"));
  }
  return KeyPair{base64_encode(secret), base64_encode(point)};
}

std::string excerpt(std::string_view json_text, size_t max_bytes) {
  const std::string redacted = redact_key_values(json_text, kAccountSecrets);
  return std::string(truncate_at_char_boundary(redacted, max_bytes));
}

TextResult<std::string> post_registration(const std::string& public_key, std::stop_token stop) {
  const Json body = {
      {"key", public_key}, {"install_id", ""},
      {"fcm_token", ""},   {"tos", "2026-01-01T00:00:00+00:00"},
      {"model", "PC"},     {"type", "Android"},
      {"locale", "en_US"}, {"warp_enabled", true},
  };
  const HttpRequest request{
      .method = "POST",
      .url = fmt::format("{}/v0a4005/reg", kWarpApiOrigin),
      .headers = {{"CF-Client-Version", "a-6.30-3596"}, {"Content-Type", "application/json"}},
      .body = dump_json(body),
      .timeout = 15s,
      .max_body_bytes = kSmallAnswerLimits.max_bytes};

  const HttpResult response = http_fetch(request, stop);
  if (!response) {
    const std::string_view step =
        response.error().status == 0 ? "WARP 注册请求失败" : "读取响应失败";
    return fail(fmt::format("{}: {}", step, response.error().text));
  }
  if (!response->is_success()) {
    const std::string status = http_status_text(response->status);
    LOG_ERROR(kLog, "[WARP] 注册失败 status={} resp={}", status, excerpt(response->body, 200));
    return fail(fmt::format("WARP 注册失败: HTTP {}", status));
  }
  LOG_DEBUG(kLog, "[WARP] 注册响应: {}", excerpt(response->body, 500));
  return response->body;
}

std::optional<std::string> peer_key(const Json& peer) {
  const auto name =
      std::ranges::find_if(kPeerKeyNames, [&](auto key) { return peer.contains(key); });
  if (name != std::end(kPeerKeyNames)) {
    if (std::string key = text_at(peer, *name); !is_blank(key)) return key;
  }
  const auto keys =
      peer.is_object() ? std::optional(std::views::keys(members(peer))) : std::nullopt;
  LOG_ERROR(kLog, "[WARP] peers[0] 里找不到 public_key/publicKey 字段，实际 keys={}",
            debug_form(keys));
  LOG_ERROR(kLog, "[WARP] peers[0] 原始结构（前 500 字符）: {}", excerpt(dump_json(peer), 500));
  return std::nullopt;
}

std::string with_prefix_length(const std::string& address, int bits) {
  return address.contains('/') ? address : fmt::format("{}/{}", address, bits);
}

std::optional<uint32_t> parse_hex(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  uint32_t number = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number, 16);
  return error == std::errc() && stop == end ? std::optional(number) : std::nullopt;
}

void log_registered(const WarpConfig& account) {
  LOG_INFO(kLog, "[WARP] ✅ 注册成功: device_id={}, v4={}, v6={}", account.device_id,
           account.address_v4, account.address_v6);
  LOG_INFO(
      kLog,
      "[WARP] 诊断: reserved_len={}, peer_pubkey_len={}, priv_len={}, pub_len={}, endpoint={}:{}",
      account.reserved.size(), account.peer_public_key.size(), account.private_key.size(),
      account.public_key.size(), account.endpoint, account.endpoint_port);
  if (account.peer_public_key.size() != kKeyTextSize) {
    LOG_WARN(kLog,
             "[WARP] ⚠️ peer_public_key 长度异常 ({}字符，期望 44 Base64)。WG "
             "握手必失败。",
             account.peer_public_key.size());
  }
}

}  // namespace

TextResult<WarpConfig> register_warp_device(std::stop_token stop) {
  KeyPair keys = TRY(make_key_pair());
  LOG_INFO(kLog, "[WARP] 正在注册 Cloudflare WARP 设备...");
  const std::string answer = TRY(post_registration(keys.public_key, stop));
  WarpConfig account = TRY(parse_warp_registration(answer));
  account.private_key = std::move(keys.private_key);
  account.public_key = std::move(keys.public_key);
  log_registered(account);
  return account;
}

TextResult<WarpConfig> parse_warp_registration(std::string_view body) {
  const auto answer = parse_json(body, kSmallAnswerLimits);
  if (!answer) return fail(fmt::format("解析响应 JSON 失败: {}", answer.error()));

  const Json& config = member(*answer, "config");
  const Json& interface = member(config, "interface");
  const Json& addresses = member(interface, "addresses");
  const Json& peers = member(config, "peers");
  if (config.is_null()) return fail("响应中缺少 config 字段");
  if (interface.is_null()) return fail("响应中缺少 config.interface");
  if (addresses.is_null()) return fail("响应中缺少 addresses");
  if (!peers.is_array()) return fail("响应中缺少 peers");
  const auto key = peers.empty() ? std::nullopt : peer_key(peers.front());
  if (!key) return fail("WARP 注册响应缺少 peer public_key");

  const std::string v6 = text_at(addresses, "v6");
  return WarpConfig{.peer_public_key = *key,
                    .address_v4 = with_prefix_length(text_at(addresses, "v4", kDefaultAddress), 32),
                    .address_v6 = v6.empty() ? "" : with_prefix_length(v6, 128),
                    .endpoint = std::string(kWarpPeerAddress),
                    .endpoint_port = kPeerPort,
                    .reserved = parse_client_id(text_at(config, "client_id")),
                    .device_id = text_at(*answer, "id"),
                    .token = text_at(*answer, "token")};
}

std::vector<uint8_t> parse_client_id(std::string_view text) {
  if (text.empty()) {
    LOG_WARN(kLog, "[WARP] parse_client_id: 空字符串 → 回退 [0,0,0]（Cloudflare 大概率拒绝握手）");
    return {0, 0, 0};
  }
  if (const auto bytes = base64_decode(text); bytes && bytes->size() == 3) {
    return {bytes->begin(), bytes->end()};
  }
  if (const auto number = parse_hex(text)) {
    LOG_DEBUG(kLog, "[WARP] parse_client_id: 通过 hex 解码 input_len={} parsed=0x{:06x}",
              text.size(), *number & 0xFFFFFF);
    return {uint8_t(*number >> 16), uint8_t(*number >> 8), uint8_t(*number)};
  }
  LOG_WARN(kLog, "[WARP] parse_client_id: 既不是 3-byte Base64 也不是 hex (len={}) → 回退 [0,0,0]",
           text.size());
  return {0, 0, 0};
}

}  // namespace nimbo
