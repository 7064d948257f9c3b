#include "support/stand_in_engine.h"

#include <filesystem>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "support/source_tree.h"

namespace nimbo {

StandInEngine::StandInEngine() : binary_(dir_.path("mihomo")) {
  std::filesystem::create_symlink(source_path("tests/lab/engine/mihomo"), binary_);
  steer(Json::object());
}

void StandInEngine::steer(const Json& script) const {
  write_file_atomically(dir_.path("stand-in.json"), dump_json(script)).value();
}

std::vector<Json> StandInEngine::events(std::string_view kind) const {
  const std::string journal = read_file(dir_.path("stand-in.jsonl")).value_or("");
  std::vector<Json> found;
  for (const std::string_view line : split_lines(journal)) {
    const auto entry = parse_json(line);  // The last line may be half written.
    if (entry && text_at(*entry, "event") == kind) found.push_back(*entry);
  }
  return found;
}

std::vector<std::string> StandInEngine::requests() const {
  std::vector<std::string> lines;
  for (const Json& request : events("request")) {
    lines.push_back(text_at(request, "method") + " " + text_at(request, "path"));
  }
  return lines;
}

pid_t StandInEngine::pid() const {
  const std::vector<Json> starts = events("start");
  return starts.at(starts.size() - 1).at("pid").get<pid_t>();
}

std::string StandInEngine::config(uint16_t mixed_port, uint16_t api_port) {
  return fmt::format(R"(mixed-port: {}
external-controller: 127.0.0.1:{}
proxies:
  - {{name: A, type: socks5, server: 192.0.2.1, port: 1080}}
  - {{name: B, type: socks5, server: 192.0.2.2, port: 1080}}
proxy-groups:
  - {{name: PROXY, type: select, proxies: [A, B]}}
rules:
  - MATCH,PROXY
)",
                     mixed_port, api_port);
}

EngineTimings quick_engine_timings() {
  return {.poll = 10ms,
          .stale_exit = 0ms,
          .forced_exit = 10ms,
          .port_poll = 10ms,
          .config_write = 60s,
          .survival = 0ms,
          .tun_survival = 0ms,
          .retry_pause = 0ms,
          .controller_ready = ProgressBound::fixed(60s),
          .controller_slice = 50ms,
          .port_ownership = ProgressBound::fixed(60s),
          .tun_validation = 60s,
          .tun_interface = 10ms,
          .exit_poll = 5ms,
          .stop_grace = 60s,
          .helper_settle = 0ms,
          .root_poll = 10ms,
          .root_stop = 60s};
}

}  // namespace nimbo
