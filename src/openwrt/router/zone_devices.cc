#include "openwrt/router/zone_devices.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "openwrt/router/firewall_script.h"
#include "openwrt/router/system_tool.h"
#include "openwrt/router/uci.h"

namespace nimbo {
namespace {

// The kernel holds a link's name in 16 bytes, the last of them 0: nft refuses any longer name.
constexpr size_t kMaxDeviceName = 15;

/// The devices that an interface's protocol makes for it, named after the interface.
struct ProtocolDevice {
  std::string_view protocol;
  std::string_view prefix;
};

constexpr ProtocolDevice kProtocolDevices[] = {
    {"pppoe", "pppoe-"}, {"pppoa", "pppoa-"}, {"ppp", "ppp-"},   {"3g", "3g-"},
    {"l2tp", "l2tp-"},   {"pptp", "pptp-"},   {"6in4", "6in4-"}, {"6to4", "6to4-"},
    {"6rd", "6rd-"},     {"dslite", "ds-"},   {"map", "map-"},   {"gre", "gre4-"},
    {"grev6", "gre6-"},  {"vti", "vti-"},     {"wireguard", ""},
};

constexpr std::string_view kTrue[] = {"1", "yes", "on", "true", "enabled"};

// An alias of an alias of … is followed this far.
constexpr int kMaxAliasDepth = 4;

// Loopback and our own device are on no side, whatever the settings say.
bool may_be_a_link(std::string_view name) {
  return !name.empty() && name.size() <= kMaxDeviceName && name != "lo" && name != kRouterTunDevice;
}

/// Whether some link could be matched by both: the same name, or one within a wildcard of the
/// other.
bool overlap(std::string_view a, std::string_view b) {
  const auto prefix = [](std::string_view name) { return strip_suffix(name, "+"); };
  const std::optional<std::string_view> a_prefix = prefix(a);
  const std::optional<std::string_view> b_prefix = prefix(b);
  if (a_prefix && b_prefix)
    return a_prefix->starts_with(*b_prefix) || b_prefix->starts_with(*a_prefix);
  if (a_prefix) return b.starts_with(*a_prefix);
  if (b_prefix) return a.starts_with(*b_prefix);
  return a == b;
}

bool is_true(std::string_view value) { return std::ranges::find(kTrue, value) != std::end(kTrue); }

bool contains(std::span<const std::string> devices, std::string_view device) {
  return std::ranges::find(devices, device) != devices.end();
}

void add_once(std::vector<std::string>& devices, std::string_view device) {
  if (!contains(devices, device)) devices.emplace_back(device);
}

/// The first option of a section, or nothing.
std::string_view first(const UciSection& section, std::string_view option) {
  const auto found = section.options.find(option);
  if (found == section.options.end() || found->second.empty()) return {};
  return found->second.front();
}

class NetworkSettings {
 public:
  explicit NetworkSettings(std::span<const UciSection> sections) : sections_(sections) {}

  void add_interface_devices(std::string_view name, std::vector<std::string>& devices,
                             int depth = 0) const {
    const UciSection* interface = find_interface(name);
    if (!interface || depth > kMaxAliasDepth) return;
    for (const char* option : {"device", "ifname"}) {
      for (const std::string& device : interface->words(option)) {
        if (device.starts_with('@')) {
          add_interface_devices(std::string_view(device).substr(1), devices, depth + 1);
        } else {
          add_device(device, devices);
        }
      }
    }
    if (first(*interface, "type") == "bridge") add_once(devices, fmt::format("br-{}", name));
    const std::string_view protocol = first(*interface, "proto");
    for (const auto& [made_by, prefix] : kProtocolDevices) {
      if (protocol == made_by) add_once(devices, fmt::format("{}{}", prefix, name));
    }
  }

 private:
  /// A device with its ports, when the settings make it a bridge. (The `ifname` of a device
  /// section is the one that a VLAN is made on, which may carry others.)
  void add_device(std::string_view name, std::vector<std::string>& devices) const {
    add_once(devices, name);
    if (const UciSection* device = find_device(name)) {
      for (const std::string& port : device->words("ports")) add_once(devices, port);
    }
  }

  /// An interface is known by its section's name, a device by its `name` option.
  const UciSection* find_interface(std::string_view name) const {
    return find_if([&](const UciSection& section) {
      return section.type == "interface" && section.name == name;
    });
  }

  const UciSection* find_device(std::string_view name) const {
    return find_if([&](const UciSection& section) {
      return section.type == "device" && first(section, "name") == name;
    });
  }

  const UciSection* find_if(auto predicate) const {
    const auto found = std::ranges::find_if(sections_, predicate);
    return found == sections_.end() ? nullptr : &*found;
  }

  std::span<const UciSection> sections_;
};

/// The interfaces as both netifd and the settings tell of them. The settings name devices that may
/// come (a PPPoE session before it is up); netifd those that it made (a Wi-Fi client's, a modem's).
class Interfaces {
 public:
  Interfaces(std::span<const UciSection> network, std::span<const NetifdInterface> netifd)
      : settings_(network), netifd_(netifd) {}

  void add_devices(std::string_view name, std::vector<std::string>& devices) const {
    settings_.add_interface_devices(name, devices);
    for (const NetifdInterface& interface : netifd_) {
      if (interface.name == name) add_all(interface.devices, devices);
    }
  }

  /// Those of the zone's networks, and of the interfaces that a protocol put in it.
  void add_zone_devices(const UciSection& zone, std::vector<std::string>& devices) const {
    for (const std::string& network : zone.words("network")) add_devices(network, devices);
    const std::string_view name = first(zone, "name");
    if (name.empty()) return;
    for (const NetifdInterface& interface : netifd_) {
      if (interface.zone == name) add_all(interface.devices, devices);
    }
  }

 private:
  static void add_all(std::span<const std::string> added, std::vector<std::string>& devices) {
    for (const std::string& device : added) add_once(devices, device);
  }

  NetworkSettings settings_;
  std::span<const NetifdInterface> netifd_;
};

std::vector<UciSection> read_config(const char* config) {
  const ToolRun run = run_tool({"uci", "-q", "show", config});
  return run.ok() ? parse_uci_show(run.out) : std::vector<UciSection>{};
}

}  // namespace

std::vector<std::string> UciSection::words(std::string_view option) const {
  std::vector<std::string> words;
  if (const auto found = options.find(option); found != options.end()) {
    for (const std::string& entry : found->second) {
      for (const std::string_view word : split_whitespace(entry)) words.emplace_back(word);
    }
  }
  return words;
}

std::vector<UciSection> parse_uci_show(std::string_view printed) {
  std::vector<UciSection> sections;
  std::map<std::string, size_t, std::less<>> by_key;  // "@zone[0]" or "lan": its index
  for (const std::string_view line : split_lines(printed)) {
    const auto assignment = split_once(line, "=");
    if (!assignment) continue;
    const std::vector<std::string_view> path = split(assignment->first, '.');
    if (path.size() == 2) {
      by_key.emplace(path[1], sections.size());
      const bool anonymous = path[1].starts_with('@');
      sections.push_back(
          {.type = std::string(assignment->second), .name = std::string(anonymous ? "" : path[1])});
    } else if (const auto section = by_key.find(path.size() == 3 ? path[1] : "");
               section != by_key.end()) {
      sections[section->second].options[std::string(path[2])] = parse_uci_list(assignment->second);
    }
  }
  return sections;
}

LanSide lan_side_in(std::span<const UciSection> firewall, std::span<const UciSection> network,
                    std::span<const NetifdInterface> netifd) {
  const Interfaces interfaces(network, netifd);
  std::vector<std::string> own;  // the `lan` interface's and zone's
  std::vector<std::string> lan;
  std::vector<std::string> wan;
  interfaces.add_devices("lan", own);
  for (const UciSection& zone : firewall) {
    if (zone.type != "zone") continue;
    const std::string_view name = first(zone, "name");
    const bool faces_internet =
        name == "wan" || is_true(first(zone, "masq")) || is_true(first(zone, "masq6"));
    std::vector<std::string>& side = name == "lan" ? own : faces_internet ? wan : lan;
    for (const std::string& device : zone.words("device")) add_once(side, device);
    interfaces.add_zone_devices(zone, side);
  }

  LanSide found;
  const auto add = [&](const std::string& device, bool also_wan) {
    if (!may_be_a_link(device) || contains(found.devices, device)) return;
    const bool writable = nft_device_name(device).has_value();
    add_once(writable && !also_wan ? found.devices : found.left_alone, device);
  };
  for (const std::string& device : own) add(device, false);
  for (const std::string& device : lan) {
    add(device,
        std::ranges::any_of(wan, [&](std::string_view other) { return overlap(device, other); }));
  }
  return found;
}

LanSide find_lan_side() {
  return lan_side_in(read_config("firewall"), read_config("network"), find_netifd_interfaces());
}

}  // namespace nimbo
