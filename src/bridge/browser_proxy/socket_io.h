// Non-blocking socket steps for the browser's loopback proxy and its DevTools client: every wait
// watches the socket together with a stop token, an outbound lease and a deadline, so a halt or
// the end of the proxy wakes a connection whatever it is waiting for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <poll.h>

#include "bridge/endpoint_validation.h"
#include "bridge/fsutil.h"
#include "bridge/input_halt.h"
#include "bridge/runtime.h"

namespace orrivel::browser_io {

// What a wait watches besides its socket; every member may be absent.
struct Waiters {
  const runtime::CancelToken* stop = nullptr;
  OutboundLease* lease = nullptr;
  std::optional<runtime::Clock::time_point> deadline{};
};

// Why a step ended without its result. `text` is the system's error text for `failed`.
struct IoEnd {
  enum Kind : std::uint8_t { failed, stopped, lease_ended, deadline } kind = failed;
  std::string text{};
  LeaseCancelReason reason = LeaseCancelReason::halted;
};

// Waits for `events` on fd (fd < 0: only the waiters); the revents seen on success.
std::expected<short, IoEnd> wait_fd(int fd, short events, const Waiters& waiters);

// The same over several sockets: each pollfd's revents is filled in.
std::expected<short, IoEnd> wait_fds(pollfd* fds, std::size_t count, const Waiters& waiters);

// A non-blocking stream socket connected to the address.
std::expected<fs::UniqueFd, IoEnd> connect_stream(const SocketAddress& address, const Waiters& waiters);
// Up to n bytes; 0 at the end of the stream.
std::expected<std::size_t, IoEnd> read_some(int fd, char* buffer, std::size_t n, const Waiters& waiters);
std::expected<void, IoEnd> write_all(int fd, std::string_view bytes, const Waiters& waiters);

// Copies both ways through one 8 KiB buffer per direction, shutting down the write side of a peer
// once the other side's stream has ended and its bytes are delivered; done when both directions
// are, or at the first error.
std::expected<void, IoEnd> relay(int a, int b, const Waiters& waiters);

// A sockaddr for a SocketAddress; gives its length.
std::size_t to_sockaddr(const SocketAddress& address, void* storage);

}  // namespace orrivel::browser_io
