#include "resilience/doh_txt.h"

#include "base/clock.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "net/answer_limits.h"
#include "net/http.h"
#include "net/public_hosts.h"
#include "net/url.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_resilience::config"};

constexpr int kTxtRecordType = 16;

using ProxyUrl = std::optional<std::string>;

TextResult<Json> query_doh(const std::string& url, const ProxyUrl& pre_proxy) {
  LOG_INFO(kLog, "[ConfigFetcher] DoH 查询 url={}", redact_url(url));
  HttpRequest request{.url = url,
                      .headers = {{"Accept", "application/dns-json"}},
                      .timeout = 5s,
                      .max_body_bytes = kSmallAnswerLimits.max_bytes};
  if (pre_proxy && is_usable_proxy(*pre_proxy)) {
    request.proxy = *pre_proxy;
  } else if (pre_proxy) {
    LOG_WARN(kLog, "[ConfigFetcher] DoH 前置代理 URL 无效，回退直连 url={}",
             redact_url(*pre_proxy));
  }

  const auto failure = [&](std::string_view what, std::string_view error) {
    LOG_WARN(kLog, "[ConfigFetcher] {} url={} error={}", what, redact_url(url), error);
    return fail(fmt::format("{}: {}", what, error));
  };
  const HttpResult answer = http_fetch(request);
  if (!answer) return failure("DoH 查询失败", answer.error().text);
  JsonResult<Json> reply = parse_json(answer->body, kSmallAnswerLimits);
  if (!reply) return failure("DoH 响应解析失败", reply.error().to_string());
  return *std::move(reply);
}

}  // namespace

std::string txt_record_text(std::string_view data) {
  data = trim(data);
  if (!data.starts_with('"')) return std::string(data);
  std::string text;
  bool quoted = false;
  for (size_t at = 0; at < data.size(); ++at) {
    const char c = data[at];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      continue;  // The blanks between strings.
    } else if (c != '\\' || at + 1 == data.size()) {
      text += c;
    } else if (at + 3 < data.size() && is_ascii_digit(data[at + 1]) &&
               is_ascii_digit(data[at + 2]) && is_ascii_digit(data[at + 3])) {
      const int code = (data[at + 1] - '0') * 100 + (data[at + 2] - '0') * 10 + data[at + 3] - '0';
      text += static_cast<char>(code & 0xff);
      at += 3;
    } else {
      text += data[++at];
    }
  }
  return text;
}

TextResult<std::vector<std::string>> query_txt_over_https(const std::string& domain,
                                                          const ProxyUrl& pre_proxy) {
  const std::string query = fmt::format("{}?name={}&type=TXT", kDohJsonUrl, percent_encode(domain));
  const Json reply = TRY(query_doh(query, pre_proxy));
  const Json& records = member(reply, "Answer");
  if (!records.is_array()) {
    LOG_WARN(kLog, "[ConfigFetcher] DoH Answer 缺失 url={}", redact_url(query));
    return fail("DNS 无 Answer 记录");
  }
  std::vector<std::string> texts;
  for (const Json& record : records) {
    if (as_integer<int>(member(record, "type")) != kTxtRecordType) continue;
    texts.push_back(txt_record_text(as_text(member(record, "data")).value_or("")));
  }
  return texts;
}

}  // namespace nimbo
