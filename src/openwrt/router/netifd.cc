#include "openwrt/router/netifd.h"

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "openwrt/router/system_tool.h"

namespace nimbo {
namespace {

// A router with dozens of interfaces, their addresses and routes, prints a small part of this, and
// the daemon that reads it stays small whatever it is handed.
constexpr size_t kMaxDump = kMiB;
constexpr JsonLimits kDumpLimits{.max_values = 50'000};
// netifd answers at once; one that does not is busy, and uci tells enough meanwhile.
constexpr Millis kDumpTimeout = 3s;

}  // namespace

std::optional<std::vector<NetifdInterface>> parse_interface_dump(std::string_view printed) {
  const JsonResult<Json> dump = parse_json(printed, kDumpLimits);
  if (!dump || !member(*dump, "interface").is_array()) return std::nullopt;
  std::vector<NetifdInterface> interfaces;
  for (const Json& entry : elements(member(*dump, "interface"))) {
    NetifdInterface& interface = interfaces.emplace_back(NetifdInterface{
        .name = text_at(entry, "interface"), .zone = text_at(member(entry, "data"), "zone")});
    for (const char* key : {"l3_device", "device"}) {
      if (const auto device = as_text(member(entry, key)); device && !device->empty()) {
        interface.devices.emplace_back(*device);
      }
    }
  }
  return interfaces;
}

std::string print_interface_dump(const std::vector<NetifdInterface>& interfaces) {
  Json printed = Json::array();
  for (const NetifdInterface& interface : interfaces) {
    Json& entry = printed.emplace_back(Json{{"interface", interface.name}});
    for (size_t index = 0; const char* key : {"l3_device", "device"}) {
      if (index < interface.devices.size()) entry[key] = interface.devices[index++];
    }
    if (!interface.zone.empty()) entry["data"] = Json{{"zone", interface.zone}};
  }
  return dump_json(Json{{"interface", std::move(printed)}});
}

std::vector<NetifdInterface> NetifdMemory::recall(
    std::optional<std::vector<NetifdInterface>> answer) {
  const std::lock_guard lock(mutex_);
  if (answer && !answer->empty()) {
    if (*answer != known_)
      std::ignore = write_file_if_changed(kept_at_, print_interface_dump(*answer));
    known_ = *std::move(answer);
  } else if (known_.empty()) {
    const IoResult<std::string> kept = read_owned_file(kept_at_, kMaxDump);
    if (kept) known_ = parse_interface_dump(*kept).value_or(std::vector<NetifdInterface>());
  }
  return known_;
}

std::vector<NetifdInterface> find_netifd_interfaces() {
  // The daemon asks from two threads: the one that watches the links and the one that applies.
  static NetifdMemory memory(join_path(temp_directory(), "openwrt.netifd_interfaces"));
  const ToolRun run = run_tool({"ubus", "call", "network.interface", "dump"},
                               {.timeout = kDumpTimeout, .max_output = kMaxDump});
  return memory.recall(run.ok() ? parse_interface_dump(run.out) : std::nullopt);
}

}  // namespace nimbo
