#include "bridge/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "bridge/fsutil.h"

namespace orrivel::net {
namespace {

// A busy machine's table holds some tens of thousands of rows of 150 bytes.
constexpr std::uint64_t kSocketTableLimit = 32ull * 1024 * 1024;

std::string hex_word(std::uint32_t word) {
  std::array<char, 9> text{};
  std::snprintf(text.data(), text.size(), "%08X", word);
  return text.data();
}

std::string hex_port(std::uint16_t port) {
  std::array<char, 5> text{};
  std::snprintf(text.data(), text.size(), "%04X", static_cast<unsigned>(port));
  return text.data();
}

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

bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto upper = [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool endpoint_is(std::string_view field, const TableEndpoint& endpoint) {
  const std::size_t colon = field.find(':');
  return colon != std::string_view::npos && same_hex(field.substr(0, colon), endpoint.address) &&
         same_hex(field.substr(colon + 1), endpoint.port);
}

// The whitespace-separated fields of one row: sl, local, remote, st, queues, timer, retransmits,
// uid, ...
std::vector<std::string_view> row_fields(std::string_view row) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < row.size()) {
    while (at < row.size() && (row[at] == ' ' || row[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < row.size() && row[at] != ' ' && row[at] != '\t') ++at;
    if (at > start) fields.push_back(row.substr(start, at - start));
  }
  return fields;
}

std::expected<uid_t, PeerOwnerError> owner_in_table(const std::filesystem::path& table,
                                                    const TableEndpoint& local, const TableEndpoint& remote) {
  auto text = fs::read_file_bounded(table, kSocketTableLimit);
  if (!text) return std::unexpected(PeerOwnerError::unreadable);
  return find_socket_owner(*text, local, remote);
}

std::optional<sockaddr_storage> address_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return std::nullopt;
  return address;
}

}  // namespace

std::expected<uid_t, PeerOwnerError> find_socket_owner(std::string_view table, const TableEndpoint& local,
                                                       const TableEndpoint& remote) {
  std::size_t at = table.find('\n');  // the heading
  while (at != std::string_view::npos && at < table.size()) {
    const std::size_t start = at + 1;
    at = table.find('\n', start);
    const auto fields = row_fields(table.substr(start, at == std::string_view::npos ? at : at - start));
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
  const auto peer = address_of(connected_fd, true);
  const auto local = address_of(connected_fd, false);
  if (!peer || !local) return std::unexpected(PeerOwnerError::unreadable);
  const auto peer_forms = endpoint_forms(*peer);
  const auto local_forms = endpoint_forms(*local);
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

std::expected<bool, PeerOwnerError> peer_is_own_user(int connected_fd) {
  const auto owner = loopback_peer_owner(connected_fd);
  if (!owner) return std::unexpected(owner.error());
  return *owner == ::geteuid();
}

}  // namespace orrivel::net
