#pragma once

// The engine's controller API on the loopback interface. All of it is blocking and thread-safe,
// never takes a proxy, and works as well on an engine that another process started.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "engine/engine_error.h"
#include "engine/engine_type.h"
#include "engine/progress_wait.h"
#include "net/http.h"

namespace nimbo {

// Requests of any kind. These log nothing.

struct ControllerRequest {
  std::string method = "GET";
  std::string path;                  ///< With its query, and already percent-encoded.
  std::string body;                  ///< JSON, or empty.
  Millis timeout = 3s;               ///< Also chooses the client.
  Instant cut_off = Instant::max();  ///< Ends the request sooner, in the same client.
};

/// The client of every controller request with this time-out, which keeps its connections open.
/// No more than 32 are kept.
std::shared_ptr<HttpClient> clash_api_client(Millis timeout);

/// Any status is an answer. Every request carries the process's controller secret.
HttpResult controller_request(uint16_t port, ControllerRequest request, std::stop_token stop = {});

/// The document at `path`; nothing unless the answer is a success and JSON.
std::optional<Json> controller_get_json(uint16_t port, std::string path, Millis timeout,
                                        std::stop_token stop = {});
/// As above, within `bound`, kept while `progress`, the engine's processor time, grows: on a
/// router a document of thousands of nodes takes the engine a while to write.
std::optional<Json> controller_get_json(uint16_t port, std::string path, ProgressBound bound,
                                        const ProgressSource& progress, std::stop_token stop = {});

/// "http://127.0.0.1:{port}{path}"
std::string controller_url(uint16_t port, std::string_view path);
/// "/proxies/{name}", for a node or a group of any name.
std::string controller_proxy_path(std::string_view name);

/// Whether the failure, a refused connection or a time-out, is taken to mean that no engine runs.
bool means_engine_down(const HttpError& error);
/// "404 Not Found", or "599 <unknown status code>".
std::string controller_status_text(int status);
/// The first 200 characters of the body, for a log line.
std::string_view controller_body_head(const HttpResponse& response);

// The supervisor's own requests.

/// Whether a controller answers at `port` within 400 ms.
bool clash_api_alive(uint16_t port);

/// Polls until the engine answers for a built-in node of its configuration, while `wait` lets it go
/// on and `give_up`, asked between two polls, does not end it: its controller opens before it has
/// taken the configuration's proxies. Each poll asks for that node's own entry, never the list. A
/// request may take until the wait's deadline, up to 10 s, for the controller of an engine that
/// still works may answer slowly. What the engine spends on answering the polls is no progress of
/// its start.
bool wait_controller_ready(uint16_t port, ProgressWait& wait, Millis poll,
                           const std::function<bool()>& give_up = {}, std::stop_token stop = {});
/// The error of a start whose controller did not answer within that wait, in its own words, never
/// those of a refusal: "启动超时: Clash API :9090 未应答，30s 内引擎未见进展".
std::string controller_timed_out(uint16_t port, const ProgressWait& wait);

/// The milliseconds that a request for `test_url` takes through a node or group; nothing on any
/// failure. The engine is given at most 30 s, and its answer a second more than `timeout`.
std::optional<uint64_t> clash_api_delay(uint16_t port, std::string_view node,
                                        std::string_view test_url, Millis timeout,
                                        std::stop_token stop = {});

/// Selects the node in the group, then closes all connections. `kind` only names the engine.
EngineResult<void> clash_api_select(uint16_t port, std::string_view group, std::string_view node,
                                    EngineType kind, std::stop_token stop = {});

/// Fails also when the engine accepts the mode and then reports another.
EngineResult<void> clash_api_set_mode(uint16_t port, std::string_view mode, EngineType kind,
                                      std::stop_token stop = {});
/// The mode that the engine reports; nothing when it does not answer.
std::optional<std::string> read_configs_mode(uint16_t port, std::stop_token stop = {});

/// Replaces the engine's configuration with `config`, a YAML document (PUT /configs?force=true),
/// within `bound`, kept while `progress`, the engine's processor time, grows; without `progress`,
/// within the patience. Any status is an answer; a wait that ran out is a `Timeout` that says so.
/// A document that is not a mapping with sequences of `proxies`, `proxy-groups` and `rules` fails
/// with `InvalidRequest` and is not sent: the engine would take even an empty one, and run with
/// nothing.
HttpResult controller_put_config(uint16_t port, const std::string& config, ProgressBound bound,
                                 const ProgressSource& progress = {}, std::stop_token stop = {});

/// A failure is only logged: the connections will time out by themselves.
void close_all_connections(uint16_t port, std::stop_token stop = {});

}  // namespace nimbo
