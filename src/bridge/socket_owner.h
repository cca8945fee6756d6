// Who is on the other end of a loopback TCP connection: the user that owns the peer's socket, as
// the kernel's socket table names it. A loopback listener of this program serves only its own user.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace orrivel::net {

enum class PeerOwnerError {
  not_found,   // no socket has the peer's address pair (it has closed already), or the peer
               // reset the connection before the look-up
  unreadable,  // the table could not be read, or the accepted socket's own addresses
};

// One end of a connection in the table's own spelling ("0100007F:1F90": the address as the kernel
// prints it on this machine, the port in hex), upper case.
struct TableEndpoint {
  std::string address;
  std::string port;
};

// The uid column of the row of `table` (the text of /proc/net/tcp or tcp6) whose local end is
// `local` and whose remote end is `remote`. Errors: not_found when no row has them, unreadable
// when the matching row's uid column is not a number.
std::expected<uid_t, PeerOwnerError> find_socket_owner(std::string_view table, const TableEndpoint& local,
                                                       const TableEndpoint& remote);

// The owner of the peer of `connected_fd`, a TCP socket this process accepted: the socket whose
// local end is the accepted socket's peer and whose remote end is its local one, asked of the
// kernel by that pair over sock_diag, and where that gives no answer, read from the tables as
// table_peer_owner does.
std::expected<uid_t, PeerOwnerError> loopback_peer_owner(int connected_fd);

// The same owner from the tables alone: the row looked up in /proc/net/tcp and then
// /proc/net/tcp6 (a v6 socket reaching a v4 listener shows mapped addresses there).
std::expected<uid_t, PeerOwnerError> table_peer_owner(int connected_fd);

// True only when the peer's socket is found and belongs to this process's effective user (the
// user a socket created by this program would show); the error says why it is not known. A caller closes any peer for which this is not true.
std::expected<bool, PeerOwnerError> peer_is_own_user(int connected_fd);

}  // namespace orrivel::net
