#include "bridge/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bridge/fsutil.h"
#include "bridge/text.h"

namespace orrivel::net {
namespace {

// A busy machine's table holds some tens of thousands of rows of 150 bytes.
constexpr std::uint64_t kSocketTableLimit = 32ull * 1024 * 1024;

std::string hex_word(std::uint32_t word) { return fmt::format("{:08X}", word); }

std::string hex_port(std::uint16_t port) { return fmt::format("{:04X}", port); }

// The kernel prints each 32-bit word of the address as a native integer, so the words are read
// from the address bytes the same way here, whatever this machine's byte order.
std::string table_address(const in6_addr& address) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, address.s6_addr + 4 * i, sizeof word);
    text += hex_word(word);
  }
  return text;
}

struct EndpointForms {
  std::optional<TableEndpoint> v4;  // its row in /proc/net/tcp, for a v4 address
  TableEndpoint v6;                 // its row in /proc/net/tcp6 (v4 addresses mapped)
};

std::optional<EndpointForms> endpoint_forms(const sockaddr_storage& address) {
  EndpointForms forms;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    const std::string port = hex_port(ntohs(v4.sin_port));
    std::uint32_t word = 0;
    std::memcpy(&word, &v4.sin_addr.s_addr, sizeof word);
    forms.v4 = TableEndpoint{hex_word(word), port};
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(mapped.s6_addr + 12, &v4.sin_addr.s_addr, 4);
    forms.v6 = TableEndpoint{table_address(mapped), port};
    return forms;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    forms.v6 = TableEndpoint{table_address(v6.sin6_addr), hex_port(ntohs(v6.sin6_port))};
    return forms;
  }
  return std::nullopt;
}

// The kernel prints upper-case hex; a caller's endpoint may be spelled either way.
bool endpoint_is(std::string_view field, const TableEndpoint& endpoint) {
  const std::size_t colon = field.find(':');
  return colon != std::string_view::npos &&
         text::ascii_lower(field.substr(0, colon)) == text::ascii_lower(endpoint.address) &&
         text::ascii_lower(field.substr(colon + 1)) == text::ascii_lower(endpoint.port);
}

std::expected<uid_t, PeerOwnerError> owner_in_table(const std::filesystem::path& table,
                                                    const TableEndpoint& local, const TableEndpoint& remote) {
  auto text = fs::read_file_bounded(table, kSocketTableLimit);
  if (!text) return std::unexpected(PeerOwnerError::unreadable);
  return find_socket_owner(*text, local, remote);
}

struct ConnectionEnds {
  sockaddr_storage peer{};
  sockaddr_storage local{};
};

// A peer that reset the connection before it was looked at has left no socket behind: the
// accepted one then has no peer address, and that peer is not found, not unknown.
std::expected<ConnectionEnds, PeerOwnerError> connection_ends(int fd) {
  ConnectionEnds ends;
  socklen_t length = sizeof ends.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0)
    return std::unexpected(errno == ENOTCONN ? PeerOwnerError::not_found : PeerOwnerError::unreadable);
  length = sizeof ends.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0)
    return std::unexpected(PeerOwnerError::unreadable);
  return ends;
}

std::expected<uid_t, PeerOwnerError> owner_in_tables(const ConnectionEnds& ends) {
  const auto peer_forms = endpoint_forms(ends.peer);
  const auto local_forms = endpoint_forms(ends.local);
  if (!peer_forms || !local_forms) return std::unexpected(PeerOwnerError::unreadable);
  // The peer's row has the peer's address as its local end and ours as its remote one.
  if (peer_forms->v4 && local_forms->v4) {
    auto owner = owner_in_table("/proc/net/tcp", *peer_forms->v4, *local_forms->v4);
    if (owner || owner.error() != PeerOwnerError::not_found) return owner;
  }
  auto owner = owner_in_table("/proc/net/tcp6", peer_forms->v6, local_forms->v6);
  // A kernel without IPv6 has no tcp6 table: the v4 answer stands.
  if (!owner && owner.error() == PeerOwnerError::unreadable && peer_forms->v4 && local_forms->v4 &&
      ::access("/proc/net/tcp6", F_OK) != 0)
    return std::unexpected(PeerOwnerError::not_found);
  return owner;
}

// The address and port of a v4 or v6 socket address, in network order, as sock_diag names them.
bool diag_endpoint(const sockaddr_storage& address, std::uint32_t (&ip)[4], std::uint16_t& port) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(&ip[0], &v4.sin_addr.s_addr, 4);
    port = v4.sin_port;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(ip, v6.sin6_addr.s6_addr, 16);
    port = v6.sin6_port;
    return true;
  }
  return false;
}

// The owner of the socket whose local end is `peer` and whose remote end is `local`, asked of the
// kernel by that exact pair over sock_diag: one hash look-up, where a table read costs a line per
// socket of the machine and would slow every accept of a busy one. None when the kernel gives no
// answer this way (no diagnostics module, netlink filtered, or no such socket, which it reports
// as it reports a missing module): the tables then decide.
std::optional<uid_t> diag_owner(const sockaddr_storage& peer, const sockaddr_storage& local) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  if (peer.ss_family != local.ss_family || !diag_endpoint(peer, request.id.idiag_src, request.id.idiag_sport) ||
      !diag_endpoint(local, request.id.idiag_dst, request.id.idiag_dport))
    return std::nullopt;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  fs::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;
  // The kernel answers within the send; the limit only guards a kernel that would not.
  const timeval limit{1, 0};
  (void)::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  ssize_t got = -1;
  do {
    got = ::recv(diag.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
  const int length = static_cast<int>(got);
  if (!NLMSG_OK(header, length) || header->nlmsg_seq != 1 || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // The look-up falls back to a listener on the peer's port when no connection has the pair: a
  // listener is never the peer.
  if (found->idiag_state == TCP_LISTEN || found->id.idiag_sport != request.id.idiag_sport ||
      found->id.idiag_dport != request.id.idiag_dport)
    return std::nullopt;
  return static_cast<uid_t>(found->idiag_uid);
}

}  // namespace

std::expected<uid_t, PeerOwnerError> find_socket_owner(std::string_view table, const TableEndpoint& local,
                                                       const TableEndpoint& remote) {
  std::size_t at = table.find('\n');  // the heading
  while (at != std::string_view::npos && at < table.size()) {
    const std::size_t start = at + 1;
    at = table.find('\n', start);
    const auto fields = text::split_white_space(table.substr(start, at == std::string_view::npos ? at : at - start));
    if (fields.size() < 8 || !endpoint_is(fields[1], local) || !endpoint_is(fields[2], remote)) continue;
    unsigned long uid = 0;
    const auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc{} || end != fields[7].data() + fields[7].size() || uid > UINT32_MAX)
      return std::unexpected(PeerOwnerError::unreadable);
    return static_cast<uid_t>(uid);
  }
  return std::unexpected(PeerOwnerError::not_found);
}

std::expected<uid_t, PeerOwnerError> loopback_peer_owner(int connected_fd) {
  const auto ends = connection_ends(connected_fd);
  if (!ends) return std::unexpected(ends.error());
  if (const auto owner = diag_owner(ends->peer, ends->local)) return *owner;
  return owner_in_tables(*ends);
}

std::expected<uid_t, PeerOwnerError> table_peer_owner(int connected_fd) {
  const auto ends = connection_ends(connected_fd);
  if (!ends) return std::unexpected(ends.error());
  return owner_in_tables(*ends);
}

std::expected<bool, PeerOwnerError> peer_is_own_user(int connected_fd) {
  const auto owner = loopback_peer_owner(connected_fd);
  if (!owner) return std::unexpected(owner.error());
  return *owner == ::geteuid();
}

}  // namespace orrivel::net
