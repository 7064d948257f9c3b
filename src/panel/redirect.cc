#include "panel/redirect.h"

#include "base/redact.h"
#include "base/text.h"
#include "log/log.h"
#include "net/url.h"
#include "resilience/endpoint_probe.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_panel::client"};

struct Hop {
  Url from;
  Url to;
};

std::optional<std::string> redirect_location(const HttpResponse& response) {
  auto location = response.header("location");
  if (!location || is_blank(*location) || !is_visible_ascii(*location)) return std::nullopt;
  return location;
}

std::optional<Hop> resolve_hop(const HttpResponse& response, std::string_view location) {
  const auto from = parse_url(response.url);
  const auto to = from ? join_url(*from, trim(location)) : std::nullopt;
  if (!to) return std::nullopt;
  return Hop{*from, *to};
}

bool is_same_site_redirect(const Hop& hop) {
  if (hop.from.scheme == "https" && hop.to.scheme != "https") return false;
  return hop.to.host == hop.from.host || hop.to.host.ends_with("." + hop.from.host);
}

bool is_login_redirect(const Hop& hop) {
  const auto page = [](const Url& url) { return to_ascii_lower(trim_end(url.path, "/")); };
  return is_same_site_redirect(hop) && page(hop.to) != page(hop.from) &&
         page(hop.to).ends_with("/login");
}

}  // namespace

std::optional<std::string> followable_redirect(const HttpResponse& response) {
  const auto location = is_redirect(response) ? redirect_location(response) : std::nullopt;
  if (!location || redirect_leads_to_same_url(response.url, *location)) return std::nullopt;
  const auto hop = resolve_hop(response, *location);
  if (!hop || !is_same_site_redirect(*hop) || is_login_redirect(*hop)) return std::nullopt;
  return hop->to.text();
}

PanelError classify_redirect(const HttpResponse& response, Repeatable repeatable) {
  const int status = response.status;
  const bool replayable = repeatable == Repeatable::Yes;
  const std::string location = redirect_location(response).value_or("");
  // After the other statuses a POST would go on as a GET, which is not the same request again.
  const bool same_request = replayable || status == 301 || status == 307 || status == 308;
  const bool looped = same_request && redirect_leads_to_same_url(response.url, location);
  LOG_WARN(kLog, "[panel] 面板返回重定向 url={} status={} location={} looped={} replayable={}",
           redact_url(response.url), status, redact_url(location), looped, replayable);

  if (looped) return PanelError::network(NetErrorKind::RedirectLoop);
  if (const auto hop = resolve_hop(response, location); hop && is_login_redirect(*hop)) {
    return PanelError::auth_failed();
  }
  return replayable ? PanelError::redirect(status) : PanelError::api();
}

}  // namespace nimbo
