#include "core/engine_control/connections.h"

#include "base/json.h"
#include "engine/controller.h"
#include "log/log.h"
#include "net/answer_limits.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::connections"};

uint64_t count_at(const Json& object, std::string_view key) {
  return as_integer<uint64_t>(member(object, key)).value_or(0);
}

std::string port_at(const Json& object, std::string_view key) {
  const Json& port = member(object, key);
  return port.is_number() ? dump_json(port) : text_at(object, key);
}

std::string endpoint_text(const std::string& address, const std::string& port) {
  if (address.empty()) return {};
  const std::string host = address.contains(':') ? "[" + address + "]" : address;
  return port.empty() ? host : host + ":" + port;
}

ConnectionRecord read_connection(const Json& connection) {
  const Json& metadata = member(connection, "metadata");
  ConnectionRecord record;
  record.id = text_at(connection, "id");
  record.rule = text_at(connection, "rule");
  record.rule_payload = text_at(connection, "rulePayload");
  record.start = text_at(connection, "start");
  record.download = count_at(connection, "download");
  record.upload = count_at(connection, "upload");
  for (const Json& hop : elements(member(connection, "chains"))) {
    if (const auto name = as_text(hop)) record.chains.emplace_back(*name);
  }

  record.network = text_at(metadata, "network");
  record.type = text_at(metadata, "type");
  record.remote_destination = text_at(metadata, "remoteDestination");
  record.sniff_host = text_at(metadata, "sniffHost");
  record.source = endpoint_text(text_at(metadata, "sourceIP"), port_at(metadata, "sourcePort"));
  record.destination_ip = text_at(metadata, "destinationIP");
  record.destination_port = port_at(metadata, "destinationPort");
  const std::string host = text_at(metadata, "host");
  record.destination =
      endpoint_text(host.empty() ? record.destination_ip : host, record.destination_port);
  record.process_path = text_at(metadata, "processPath");
  record.process = text_at(metadata, "process");
  if (record.process.empty()) {
    record.process = record.process_path.substr(record.process_path.find_last_of("/\\") + 1);
  }
  return record;
}

Result<std::string> fetch_body(uint16_t port) {
  HttpResult answer = controller_request(port, {.path = "/connections"});
  if (answer && answer->is_success()) return std::move(answer->body);
  if (answer) {
    LOG_INFO(kLog, "[clash-api] connections 非 2xx port={} status={} body_head={}", port,
             answer->status, controller_body_head(*answer));
    return fail(core_error_with_params("net_http_status", {std::to_string(answer->status)}));
  }
  const HttpError& error = answer.error();
  if (error.status != 0) {
    LOG_WARN(kLog, "[clash-api] connections 读取 body 失败 port={} error={}", port, error.text);
  } else if (means_engine_down(error)) {
    LOG_TRACE(kLog, "[clash-api] connections 连接/超时失败（推断引擎未跑） port={} error={}", port,
              error.text);
    return fail_with("engine_not_running");
  } else {
    LOG_WARN(kLog, "[clash-api] connections 请求失败 port={} error={}", port, error.text);
  }
  return fail_with("engine_api_request_failed");
}

}  // namespace

Result<ConnectionsSnapshot> fetch_connections(uint16_t port) {
  const std::string body = TRY(fetch_body(port));
  const JsonResult<Json> document = parse_json(body, kEngineAnswerLimits);
  if (!document) {
    LOG_WARN(kLog, "[clash-api] connections JSON 解析失败 port={} error={}", port,
             document.error());
    return fail_with("engine_api_request_failed");
  }
  const Json& list = member(*document, "connections");
  if (!document->contains("connections") || !(list.is_array() || list.is_null())) {
    LOG_WARN(kLog, "[clash-api] connections 响应缺 connections 键，非 Clash 快照形状 port={}",
             port);
    return fail_with("engine_api_request_failed");
  }
  ConnectionsSnapshot snapshot{
      {}, count_at(*document, "downloadTotal"), count_at(*document, "uploadTotal")};
  for (const Json& connection : elements(list)) {
    if (member(connection, "id").is_string())
      snapshot.connections.push_back(read_connection(connection));
  }
  return snapshot;
}

}  // namespace nimbo
