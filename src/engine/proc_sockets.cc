#include "engine/proc_sockets.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <set>

#include "base/descriptor.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"

namespace nimbo {
namespace {

constexpr std::string_view kListenState = "0A";

// Columns of /proc/net/tcp and tcp6.
constexpr size_t kLocalAddress = 1;
constexpr size_t kState = 3;
constexpr size_t kInode = 9;

std::optional<uint16_t> hex_port(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  uint16_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

void add_listeners(std::string_view table, uint16_t port, std::vector<uint64_t>& inodes) {
  for (const std::string_view line : split(table, '\n')) {
    const std::vector<std::string_view> columns = split_whitespace(line);
    if (columns.size() <= kInode || columns[kState] != kListenState) continue;
    if (hex_port(columns[kLocalAddress]) != port) continue;
    if (const auto inode = parse_digits<uint64_t>(columns[kInode]); inode > 0u)
      inodes.push_back(*inode);
  }
}

/// The inode of a descriptor's target "socket:[1234]".
std::optional<uint64_t> socket_inode(std::string_view target) {
  if (!target.starts_with("socket:[") || !target.ends_with(']')) return std::nullopt;
  return parse_digits<uint64_t>(target.substr(8, target.size() - 9));
}

/// Empty for a directory that cannot be read, such as that of a process that has just ended.
std::vector<std::string> names_in(const std::string& directory) {
  return list_directory(directory).value_or(std::vector<std::string>{});
}

/// Asks the kernel for the listening TCP sockets of one family. Unlike the tables in /proc, which
/// walk every bucket of the kernel's connection table (milliseconds on a large machine), this walks
/// only the listeners. False where the kernel has no socket diagnostics.
bool add_diagnosed_listeners(uint8_t family, uint16_t port, std::vector<uint64_t>& inodes) {
  const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1U << TCP_LISTEN;
  if (::send(socket.get(), &ask, sizeof(ask), 0) != static_cast<ssize_t>(sizeof(ask))) return false;
  alignas(nlmsghdr) std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) return false;
    size_t left = static_cast<size_t>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      inet_diag_msg socket_info;
      std::memcpy(&socket_info, NLMSG_DATA(message), sizeof(socket_info));
      if (ntohs(socket_info.id.idiag_sport) == port && socket_info.idiag_inode > 0)
        inodes.push_back(socket_info.idiag_inode);
    }
  }
}

}  // namespace

std::optional<std::vector<uint64_t>> listening_socket_inodes(uint16_t port, std::string_view proc) {
  if (proc == "/proc") {
    std::vector<uint64_t> found;
    if (add_diagnosed_listeners(AF_INET, port, found) &&
        add_diagnosed_listeners(AF_INET6, port, found))
      return found;
  }
  std::optional<std::vector<uint64_t>> inodes;
  for (const std::string_view table : {"net/tcp", "net/tcp6"}) {
    const IoResult<std::string> text = read_file(join_path(proc, table));
    if (!text) continue;
    if (!inodes) inodes.emplace();
    add_listeners(*text, port, *inodes);
  }
  return inodes;
}

std::optional<std::vector<pid_t>> socket_holders(std::span<const uint64_t> inodes,
                                                 std::string_view proc) {
  const std::set<uint64_t> wanted(inodes.begin(), inodes.end());
  std::set<uint64_t> held;
  std::set<pid_t> holders;
  for (const std::string& entry : names_in(std::string(proc))) {
    const std::optional<uint32_t> pid = parse_digits<uint32_t>(entry);
    if (!pid) continue;
    const std::string fds = join_path(proc, entry + "/fd");
    for (const std::string& fd : names_in(fds)) {
      const std::optional<uint64_t> inode =
          socket_inode(read_link(join_path(fds, fd)).value_or(""));
      if (!inode || !wanted.contains(*inode)) continue;
      held.insert(*inode);
      holders.insert(static_cast<pid_t>(*pid));
    }
  }
  if (held.size() < wanted.size()) return std::nullopt;
  return std::vector<pid_t>(holders.begin(), holders.end());
}

}  // namespace nimbo
