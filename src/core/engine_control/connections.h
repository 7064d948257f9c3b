#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace nimbo {

/// One open connection. What the engine does not tell is empty.
struct ConnectionRecord {
  std::string id;
  std::string destination;  ///< "host:port"
  std::string rule;
  std::string rule_payload;
  std::vector<std::string> chains;
  std::string network;
  std::string start;
  std::string process;
  std::string process_path;
  std::string source;  ///< "address:port"
  std::string destination_ip;
  std::string destination_port;
  std::string type;
  std::string remote_destination;
  std::string sniff_host;
  uint64_t download = 0;
  uint64_t upload = 0;
};

struct ConnectionsSnapshot {
  std::vector<ConnectionRecord> connections;
  uint64_t download_total = 0;
  uint64_t upload_total = 0;
};

/// "engine_not_running" when nothing answers at the controller's `port`.
Result<ConnectionsSnapshot> fetch_connections(uint16_t port);

}  // namespace nimbo
