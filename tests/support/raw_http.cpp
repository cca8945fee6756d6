/*
 * Plain blocking IPv4 sockets carry the bytes, with no HTTP library between the test and the
 * server. raw_exchange runs a whole connection: connect, send, optional half-close, read, then cut
 * the status and body out of the raw bytes. RawConnection holds its descriptor across calls and
 * uses the same helpers, so both judge a close alike.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orrivel::testing {
namespace {

using Clock = std::chrono::steady_clock;

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; without it SIGPIPE would end the
    // test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes (true) or the time runs out (false).
bool read_until_close(int fd, std::chrono::milliseconds timeout, std::string* out) {
  // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait.
  const auto until = Clock::now() + timeout;
  char buf[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // A remainder below one millisecond is cut to 0 and counts as run out. A negative one must not
    // reach poll, which would wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close and a negative result a reset or other error; both count as closed.
    if (n <= 0) return true;
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

RawReply raw_exchange(std::uint16_t port, std::string_view request, const RawOptions& options) {
  RawReply reply;
  int fd = connect_loopback(port);
  if (fd < 0) return reply;
  reply.connected = true;
  // A server that refuses early may reset the connection while the rest is still being sent.
  send_all(fd, request);
  if (options.shutdown_write) ::shutdown(fd, SHUT_WR);
  reply.closed = read_until_close(fd, options.timeout, &reply.bytes);
  ::close(fd);
  // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11: "HTTP/1.1 404 Not Found" gives 404.
  if (reply.bytes.rfind("HTTP/1.1 ", 0) == 0 && reply.bytes.size() >= 12)
    reply.status = std::atoi(reply.bytes.substr(9, 3).c_str());
  if (auto end = reply.bytes.find("\r\n\r\n"); end != std::string::npos) reply.body = reply.bytes.substr(end + 4);
  return reply;
}

RawConnection::RawConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) { return fd_ >= 0 && send_all(fd_, bytes); }

bool RawConnection::closed_within(std::chrono::milliseconds wait) {
  return fd_ >= 0 && read_until_close(fd_, wait, nullptr);
}

}  // namespace orrivel::testing
