/*
 * Connects, reads, writes and copies both ways on non-blocking sockets, with all the waiting
 * gathered in poll_once. The transfer functions try the system call first and wait only when it
 * would block, handing the caller's Waiters along. An IoEnd from that wait is passed up unchanged,
 * so the caller can tell a stop, an ended lease, a passed deadline and a system error apart.
 * Nothing is kept between calls, and descriptors passed in by the caller stay open.
 */
#include "bridge/browser_proxy/socket_io.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orrivel::browser_io {

namespace {

constexpr std::size_t kRelayBuffer = 8192;

// One poll over the socket and the waiters; the socket's revents (0 when only a waiter woke and
// the wait should be repeated).
std::expected<short, IoEnd> poll_once(pollfd* socket_fds, std::size_t socket_count, const Waiters& w) {
  // Each pass looks at the stop token and then the lease before it polls, so one that has already
  // ended wins over a socket that is ready as well.
  for (;;) {
    if (w.stop && w.stop->is_cancelled()) return std::unexpected(IoEnd{IoEnd::stopped});
    if (w.lease) {
      if (auto reason = lease_cancel_reason(*w.lease)) return std::unexpected(IoEnd{IoEnd::lease_ended, {}, *reason});
    }
    // Four slots are room for two sockets plus the stop and lease descriptors, so socket_count
    // must not exceed 2.
    std::array<pollfd, 4> fds{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < socket_count; ++i) fds[n++] = socket_fds[i];
    const std::size_t stop_at = n;
    if (w.stop && w.stop->can_be_cancelled() && w.stop->fd() >= 0) fds[n++] = pollfd{w.stop->fd(), POLLIN, 0};
    const std::size_t lease_at = n;
    if (w.lease && w.lease->cancel_token().fd() >= 0) fds[n++] = pollfd{w.lease->cancel_token().fd(), POLLIN, 0};
    int timeout = -1;
    if (w.deadline) {
      // Rounding up keeps a remainder of 0.3 ms as a 1 ms wait; rounded down it would be 0 and end
      // the wait early. Only a deadline reached or passed gives 0 or less.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.deadline - runtime::Clock::now()).count();
      if (left <= 0) return std::unexpected(IoEnd{IoEnd::deadline});
      // The cap also keeps the value within poll's int: with 150 s left, the loop waits 60 s, 60 s
      // and then 30 s.
      timeout = left > 60'000 ? 60'000 : static_cast<int>(left);
    }
    const int rc = ::poll(fds.data(), n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoEnd{IoEnd::failed, errno_text(errno)});
    }
    if (rc == 0) continue;  // the deadline, or the 60 s slice: looked at again above
    if (stop_at < n && fds[stop_at].revents != 0 && w.stop) continue;  // reported at the top
    if (w.lease && lease_at < n && fds[lease_at].revents != 0) {
      // The halt state moved: either the lease has ended or the subscription is read again.
      if (auto reason = lease_cancelled_until(*w.lease, runtime::Clock::now()))
        return std::unexpected(IoEnd{IoEnd::lease_ended, {}, *reason});
      continue;
    }
    short any = 0;
    for (std::size_t i = 0; i < socket_count; ++i) {
      socket_fds[i].revents = fds[i].revents;
      any = static_cast<short>(any | fds[i].revents);
    }
    // The result may hold POLLERR, POLLHUP or POLLNVAL, which poll reports unasked; callers here
    // learn the actual error from their next socket call.
    if (any != 0) return any;
  }
}

}  // namespace

std::expected<short, IoEnd> wait_fds(pollfd* fds, std::size_t count, const Waiters& waiters) {
  return poll_once(fds, count, waiters);
}

std::expected<short, IoEnd> wait_fd(int fd, short events, const Waiters& waiters) {
  pollfd p{fd, events, 0};
  // With a negative fd no socket is polled, so this can end only through a waiter or a poll error,
  // never with a success.
  return poll_once(&p, fd >= 0 ? 1 : 0, waiters);
}

// `storage` must be aligned and large enough for a sockaddr_in6. The address bytes are copied as
// they stand, so they must already be in network order; only the port is converted.
std::size_t to_sockaddr(const SocketAddress& address, void* storage) {
  if (address.ip.is_v4()) {
    auto* in = static_cast<sockaddr_in*>(storage);
    std::memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, address.ip.bytes.data(), 4);
    return sizeof *in;
  }
  auto* in6 = static_cast<sockaddr_in6*>(storage);
  std::memset(in6, 0, sizeof *in6);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(address.port);
  std::memcpy(&in6->sin6_addr, address.ip.bytes.data(), 16);
  in6->sin6_scope_id = address.scope_id;
  return sizeof *in6;
}

std::expected<fs::UniqueFd, IoEnd> connect_stream(const SocketAddress& address, const Waiters& waiters) {
  sockaddr_storage storage{};
  const std::size_t len = to_sockaddr(address, &storage);
  fs::UniqueFd fd(::socket(address.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(IoEnd{IoEnd::failed, errno_text(errno)});
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(len)) == 0) return fd;
  // After EINTR the connection attempt goes on in the background, just as with EINPROGRESS, so
  // both are waited out instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(IoEnd{IoEnd::failed, errno_text(errno)});
  auto ready = wait_fd(fd.get(), POLLOUT, waiters);
  if (!ready) return std::unexpected(std::move(ready.error()));
  // A socket turns writable when the attempt fails too; SO_ERROR tells a connection from, say, a
  // refusal.
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
  if (err != 0) return std::unexpected(IoEnd{IoEnd::failed, errno_text(err)});
  return fd;
}

// `n` must be above 0, since a zero-length recv returns 0 and would read as the end of the stream.
// The waiters are consulted only when no data is ready.
std::expected<std::size_t, IoEnd> read_some(int fd, char* buffer, std::size_t n, const Waiters& waiters) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoEnd{IoEnd::failed, errno_text(errno)});
    auto ready = wait_fd(fd, POLLIN, waiters);
    if (!ready) return std::unexpected(std::move(ready.error()));
  }
}

std::expected<void, IoEnd> write_all(int fd, std::string_view bytes, const Waiters& waiters) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could
    // end the process.
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      // A send may take only part: 4,096 accepted out of 10,000 bytes leaves 5,904 for the next
      // turn. After an error the caller is not told how much went out.
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoEnd{IoEnd::failed, errno_text(errno)});
    auto ready = wait_fd(fd, POLLOUT, waiters);
    if (!ready) return std::unexpected(std::move(ready.error()));
  }
  return {};
}

// Both sockets must be non-blocking, or a recv on one idle side would hold up the other direction.
std::expected<void, IoEnd> relay(int a, int b, const Waiters& waiters) {
  struct Direction {
    int from;
    int to;
    std::array<char, kRelayBuffer> buffer{};
    std::size_t start = 0;
    std::size_t end = 0;
    bool eof = false;   // the source's stream ended
    bool done = false;  // and everything was delivered, the write side shut down
  };
  Direction dirs[2] = {{a, b}, {b, a}};
  while (!dirs[0].done || !dirs[1].done) {
    // Move what can move without waiting.
    bool progressed = false;
    for (auto& d : dirs) {
      if (d.done) continue;
      // A buffer is refilled only once it is empty, so undelivered bytes are never overwritten and
      // a slow receiver holds back its sender.
      if (d.start == d.end && !d.eof) {
        const ssize_t got = ::recv(d.from, d.buffer.data(), d.buffer.size(), 0);
        if (got > 0) {
          d.start = 0;
          d.end = static_cast<std::size_t>(got);
          progressed = true;
        } else if (got == 0) {
          d.eof = true;
          progressed = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return std::unexpected(IoEnd{IoEnd::failed, errno_text(errno)});
        }
      }
      if (d.start < d.end) {
        const ssize_t put = ::send(d.to, d.buffer.data() + d.start, d.end - d.start, MSG_NOSIGNAL);
        if (put > 0) {
          d.start += static_cast<std::size_t>(put);
          progressed = true;
        } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return std::unexpected(IoEnd{IoEnd::failed, errno_text(errno)});
        }
      }
      // The end of the source is passed on only after the buffer has drained; the opposite
      // direction keeps running, so a half-closed connection still gets its answer.
      if (d.eof && d.start == d.end) {
        ::shutdown(d.to, SHUT_WR);
        d.done = true;
        progressed = true;
      }
    }
    if (progressed) continue;
    // Wait for whatever the two directions need next.
    pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
    // A direction with bytes left waits to write, otherwise to read. One with neither need was
    // marked done above, so at least one socket is polled here.
    for (auto& d : dirs) {
      if (d.done) continue;
      pollfd& from = fds[d.from == a ? 0 : 1];
      pollfd& to = fds[d.to == a ? 0 : 1];
      if (d.start < d.end)
        to.events = static_cast<short>(to.events | POLLOUT);
      else if (!d.eof)
        from.events = static_cast<short>(from.events | POLLIN);
    }
    // A socket nothing waits on is left out, or its hang-up would wake every poll.
    for (auto& p : fds)
      if (p.events == 0) p.fd = -1;
    // Which socket woke does not matter: the next round tries both directions again.
    auto woke = poll_once(fds, 2, waiters);
    if (!woke) return std::unexpected(std::move(woke.error()));
  }
  return {};
}

}  // namespace orrivel::browser_io
