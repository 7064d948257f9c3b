#include "net/http_transfer.h"

#include <algorithm>
#include <exception>

#include "base/clock.h"
#include "base/environment.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "net/url.h"

namespace nimbo {
namespace {

using Kind = HttpErrorKind;

// libcurl gives up so on a head over its own limit; newer ones say CURLE_TOO_LARGE.
bool is_head_over_limit(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE) return true;
#endif
  return code == CURLE_OUT_OF_MEMORY;
}

Kind classify(CURLcode code, bool has_answer) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Kind::InvalidRequest;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::Resolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return Kind::TooManyRedirects;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return has_answer ? Kind::Body : Kind::Send;
    default:
      return has_answer ? Kind::Body : Kind::Other;
  }
}

/// One request, and what has arrived for it.
class Transfer {
 public:
  Transfer(const HttpRequest& request, const HttpSink& sink, CURLSH* cookie_jar)
      : request_(request), sink_(sink) {
    set_route();
    set_message();
    set(CURLOPT_HEADERFUNCTION, on_header_line);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_WRITEFUNCTION, on_data);
    set(CURLOPT_WRITEDATA, this);
    if (cookie_jar) {
      set(CURLOPT_SHARE, cookie_jar);
      set(CURLOPT_COOKIEFILE, "");
    }
  }
  Transfer(const Transfer&) = delete;

  ~Transfer() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(header_lines_);
  }

  CURL* handle() const { return easy_; }

  /// When the silence since the last piece of the answer becomes too long.
  Instant stall_deadline() const {
    return request_.stall_timeout > 0ms ? last_piece_ + request_.stall_timeout : Instant::max();
  }

  HttpResult finish(CURLcode code) {
    if (thrown_) std::rethrow_exception(thrown_);
    if (code == CURLE_OK && accept_head()) return std::move(response_);

    const int status = info<long>(CURLINFO_RESPONSE_CODE);
    if (refusal_ == Kind::TooLarge) return fail(HttpError{*refusal_, "body too large", status});
    if (refusal_) return fail(HttpError{*refusal_, "answer refused", status});
    if (const long tunnel = info<long>(CURLINFO_HTTP_CONNECTCODE); tunnel >= 300) {
      return fail(HttpError{Kind::Connect, fmt::format("proxy refused the tunnel: {}", tunnel)});
    }
    // After a redirect the status is that of the hop before the one that failed.
    const bool has_answer = head_seen_ || (status >= 200 && status / 100 != 3);
    if (has_answer && is_head_over_limit(code)) {
      return fail(HttpError{Kind::HeadTooLarge, "head too large", status});
    }
    return fail(
        HttpError{classify(code, has_answer), curl_easy_strerror(code), has_answer ? status : 0});
  }

 private:
  template <typename Value>
  void set(CURLoption option, Value value) {
    curl_easy_setopt(easy_, option, value);
  }

  template <typename Value>
  Value info(CURLINFO what) const {
    Value value{};
    curl_easy_getinfo(easy_, what, &value);
    return value;
  }

  void set_route() {
    const char* const schemes = request_.https_only ? "https" : "http,https";
    set(CURLOPT_URL, encode_url_unsafe(trim(request_.url)).c_str());
    set(CURLOPT_PROTOCOLS_STR, schemes);
    set(CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    set(CURLOPT_FOLLOWLOCATION, long{request_.max_redirects > 0});
    set(CURLOPT_MAXREDIRS, long{request_.max_redirects});
    set(CURLOPT_PATH_AS_IS, long{request_.path_as_is});
    set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    // Set even when empty, which overrides the environment.
    set(CURLOPT_PROXY, request_.proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_UNIX_SOCKET_PATH,
        request_.unix_socket.empty() ? nullptr : request_.unix_socket.c_str());
    if (const auto bundle = get_env("SSL_CERT_FILE")) set(CURLOPT_CAINFO, bundle->c_str());

    set(CURLOPT_TIMEOUT_MS, long(std::clamp<Millis>(request_.timeout, 1ms, 24h).count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, long(request_.connect_timeout.count()));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_QUICK_EXIT, 1L);  // Or ending the transfer would wait for a stuck name lookup.
  }

  void set_message() {
    const std::string& method = request_.method;
    if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (!request_.body.empty() || method == "POST" || method == "PUT") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_.body.size()));
      set(CURLOPT_POSTFIELDS, request_.body.data());
    }
    // A custom POST would stay a POST across a redirect that asks for a GET.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request_.accept_compressed) set(CURLOPT_ACCEPT_ENCODING, "");

    // "Name:" keeps libcurl from adding its own; "Name;" sends an empty value.
    for (const auto& [name, value] : request_.headers) {
      add_header_line(trim_start(value, " \t").empty() ? name + ";" : name + ": " + value);
    }
    if (!find_header(request_.headers, "Content-Type")) add_header_line("Content-Type:");
    add_header_line("Expect:");
    set(CURLOPT_HTTPHEADER, header_lines_);
  }

  void add_header_line(const std::string& line) {
    header_lines_ = curl_slist_append(header_lines_, line.c_str());
  }

  // The head is judged as soon as it has ended, so that a refused answer need not send its body.
  static size_t on_header_line(char* data, size_t, size_t size, void* context) {
    Transfer& self = *static_cast<Transfer*>(context);
    self.last_piece_ = Clock::now();
    try {
      if (!trim({data, size}).empty() || !self.is_final_head() || self.accept_head()) return size;
    } catch (...) {
      self.thrown_ = std::current_exception();  // It must not unwind through libcurl.
    }
    return 0;
  }

  static size_t on_data(char* data, size_t, size_t size, void* context) {
    Transfer& self = *static_cast<Transfer*>(context);
    try {
      if (self.accept_head() && self.accept_piece({data, size})) return size;
    } catch (...) {
      self.thrown_ = std::current_exception();
    }
    return CURL_WRITEFUNC_ERROR;
  }

  /// Whether the head that has just ended is the answer's own, not an interim one or a hop that
  /// libcurl follows (it follows every 3xx that names a Location).
  bool is_final_head() const {
    const long status = info<long>(CURLINFO_RESPONSE_CODE);
    if (status < 200) return false;
    curl_header* location = nullptr;
    return status / 100 != 3 || request_.max_redirects <= 0 ||
           curl_easy_header(easy_, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK;
  }

  bool accept_head() {
    if (std::exchange(head_seen_, true)) return !refusal_;
    response_.status = info<long>(CURLINFO_RESPONSE_CODE);
    response_.url = info<const char*>(CURLINFO_EFFECTIVE_URL);
    for (curl_header* header = nullptr;
         (header = curl_easy_nextheader(easy_, CURLH_HEADER, -1, header));) {
      response_.headers.push_back({to_ascii_lower(header->name), std::string(trim(header->value))});
    }
    if (const auto length = info<curl_off_t>(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T); length >= 0) {
      response_.content_length = length;
    }
    if (sink_.on_head && !sink_.on_head(response_)) refusal_ = Kind::Rejected;
    return !refusal_;
  }

  bool accept_piece(std::string_view piece) {
    last_piece_ = Clock::now();
    received_ += piece.size();
    if (received_ > request_.max_body_bytes) {
      refusal_ = Kind::TooLarge;
    } else if (!sink_.on_data) {
      response_.body += piece;
    } else if (!sink_.on_data(piece)) {
      refusal_ = Kind::Rejected;
    }
    return !refusal_;
  }

  const HttpRequest& request_;
  const HttpSink& sink_;
  CURL* const easy_ = curl_easy_init();
  curl_slist* header_lines_ = nullptr;

  HttpResponse response_;
  bool head_seen_ = false;
  uint64_t received_ = 0;
  Instant last_piece_ = Clock::now();
  std::optional<Kind> refusal_;
  std::exception_ptr thrown_;
};

Result<void, HttpError> check_request(const HttpRequest& request) {
  const auto invalid = [](const char* text) { return fail(HttpError{Kind::InvalidRequest, text}); };
  // Without a scheme libcurl would guess one.
  if (!parse_url(request.url)) return invalid("invalid URL");
  if (!request.proxy.empty() && !is_usable_proxy(request.proxy)) return invalid("invalid proxy");
  if (!std::ranges::all_of(request.headers, is_valid_header)) return invalid("invalid header");
  return {};
}

}  // namespace

void init_curl() {
  [[maybe_unused]] static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
}

HttpChannel::HttpChannel() : multi_((init_curl(), curl_multi_init()), curl_multi_cleanup) {}

HttpResult HttpChannel::perform(const HttpRequest& request, const HttpSink& sink,
                                CURLSH* cookie_jar, std::stop_token stop) {
  TRY(check_request(request));
  CURLM* const multi = multi_.get();
  Transfer transfer(request, sink, cookie_jar);
  if (curl_multi_add_handle(multi, transfer.handle()) != CURLM_OK) {
    return fail(HttpError{Kind::Other, "out of resources"});
  }
  const ScopeExit remove([&] { curl_multi_remove_handle(multi, transfer.handle()); });
  const std::stop_callback wake(stop, [&] { curl_multi_wakeup(multi); });

  while (!stop.stop_requested()) {
    int count = 0;
    if (curl_multi_perform(multi, &count) != CURLM_OK) return transfer.finish(CURLE_FAILED_INIT);
    if (const CURLMsg* done = curl_multi_info_read(multi, &count)) {
      return transfer.finish(done->data.result);
    }
    const Millis patience = time_until(transfer.stall_deadline());
    if (patience == 0ms) return transfer.finish(CURLE_OPERATION_TIMEDOUT);
    curl_multi_poll(multi, nullptr, 0, int(std::min<Millis>(patience, 1s).count()), nullptr);
  }
  return fail(HttpError{Kind::Cancelled, "cancelled"});
}

}  // namespace nimbo
