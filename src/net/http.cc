#include "net/http.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <ranges>

#include "base/format.h"
#include "base/guarded.h"
#include "base/text.h"
#include "net/http_transfer.h"
#include "net/url.h"

namespace nimbo {
namespace {

/// Cookies that transfers on several threads share.
class CookieJar {
 public:
  CookieJar() {
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~CookieJar() { curl_share_cleanup(share_); }

  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data what, curl_lock_access, void* jar) {
    static_cast<CookieJar*>(jar)->mutexes_[what].lock();
  }
  static void unlock(CURL*, curl_lock_data what, void* jar) {
    static_cast<CookieJar*>(jar)->mutexes_[what].unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
  CURLSH* const share_ = curl_share_init();
};

}  // namespace

struct HttpClient::State {
  HttpChannel take_channel() {
    const auto channels = idle.lock();
    if (channels->empty()) return {};
    HttpChannel channel = std::move(channels->back());
    channels->pop_back();
    return channel;
  }

  CURLSH* jar_for(const HttpRequest& request) {
    if (cookies == Cookies::Ignore || find_header(request.headers, "Cookie")) return nullptr;
    std::call_once(jar_made, [&] { jar.emplace(); });
    return jar->handle();
  }

  Cookies cookies;
  std::once_flag jar_made;
  std::optional<CookieJar> jar;
  Guarded<std::vector<HttpChannel>> idle;
};

HttpClient::HttpClient(Cookies cookies) : state_(std::make_unique<State>(cookies)) {}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::fetch(const HttpRequest& request, std::stop_token stop) {
  HttpChannel channel = state_->take_channel();
  HttpResult result = channel.perform(request, {}, state_->jar_for(request), std::move(stop));
  state_->idle.lock()->push_back(std::move(channel));
  return result;
}

HttpResult http_fetch(const HttpRequest& request, std::stop_token stop) {
  return http_stream(request, {}, std::move(stop));
}

HttpResult http_stream(const HttpRequest& request, const HttpSink& sink, std::stop_token stop) {
  return HttpChannel().perform(request, sink, nullptr, std::move(stop));
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& header : std::views::reverse(headers)) {
    if (equals_ignore_ascii_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string local_proxy_url(uint16_t port) {
  return port == 0 ? "" : fmt::format("http://127.0.0.1:{}", port);
}

bool is_usable_proxy(std::string_view proxy) {
  constexpr std::string_view kSchemes[] = {"http", "https", "socks5", "socks5h"};
  const std::optional<Url> url = parse_url(proxy);
  return url && std::ranges::count(kSchemes, url->scheme) > 0;
}

bool is_valid_header(const HttpHeader& header) {
  const auto is_token = [](char c) {
    return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").contains(c);
  };
  const auto is_control = [](unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7F; };
  return !header.name.empty() && std::ranges::all_of(header.name, is_token) &&
         std::ranges::none_of(header.value, is_control);
}

}  // namespace nimbo
