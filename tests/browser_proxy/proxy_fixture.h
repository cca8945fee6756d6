// What the proxy and browser-session tests share: a destination server that records each request
// head it receives on 127.0.0.1 and ::1 (one port for both), a plain socket client with bounded
// waits, and the test network whose names and literals the proxy's connector dials at loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/endpoint_validation.h"

namespace orrivel::browser_proxy_testing {

using namespace std::chrono_literals;

inline IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// Every address a test aims at, refused ones included: the connector would dial each of them,
// so a refusal that reaches no server proves the address rule, not a missing mapping.
inline TestNetwork proxy_test_network(std::string ca_pem = {}) {
  TestNetwork net;
  net.hosts["site.test"] = {{ip("192.0.2.10")}};
  net.hosts["mixed.test"] = {{ip("192.0.2.10"), ip("10.0.0.1")}};
  net.hosts["private.test"] = {{ip("192.168.1.10")}};
  net.hosts["rebind.test"] = {{ip("192.0.2.20")}, {ip("10.0.0.2")}};
  net.hosts["literals"] = {{ip("127.0.0.1"), ip("::1"), ip("::ffff:10.0.0.1"), ip("100.64.0.1"), ip("198.19.0.1"),
                            ip("64:ff9b::a00:1"), ip("2002:c0a8:1::1"), ip("::c0a8:1"), ip("fec0::5"),
                            ip("172.32.0.1"), ip("2001:db8::1"), ip("64:ff9b::c000:201"), ip("10.0.0.1"),
                            ip("192.168.1.10"), ip("10.0.0.2"), ip("::ffff:0:7f00:1"), ip("64:ff9b:1::7f00:1"),
                            ip("::ffff:0:808:808")}};
  net.ca_pem = std::move(ca_pem);
  return net;
}

// Waits (bounded) for `fd` to be readable; false on the time-out.
inline bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// A blocking client socket to a loopback port.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Exactly n bytes, or fewer when the peer closes or the wait runs out.
  std::string read_exact(std::size_t n, std::chrono::milliseconds wait = 10s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable_within(fd_, left)) break;
      char buf[8192];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Everything until the peer closes; `closed` tells whether it did within the wait.
  std::string read_to_close(bool& closed, std::chrono::milliseconds wait = 10s) {
    std::string out;
    closed = false;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable_within(fd_, left)) return out;
      char buf[8192];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
};

// A destination that reads one request head per connection, records it and answers "ok", or,
// with hold set, never answers and keeps the connection until stopped.
class CaptureServer {
 public:
  explicit CaptureServer(bool hold = false) : hold_(hold) {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
    v4_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(v4_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(v4_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(v4_, 64);
    socklen_t len = sizeof a;
    ::getsockname(v4_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    v6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(v6_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(port_);
    if (::bind(v6_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || ::listen(v6_, 64) != 0) {
      ::close(v6_);
      v6_ = -1;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CaptureServer() {
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int fd : {v4_, v6_, stop_pipe_[0], stop_pipe_[1]})
      if (fd >= 0) ::close(fd);
  }
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool has_ipv6() const { return v6_ >= 0; }
  std::size_t connections() const { return connections_.load(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // Waits (bounded) until n heads have arrived.
  bool wait_for_heads(std::size_t n, std::chrono::milliseconds wait = 10s) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (heads().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return heads().size() >= n;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[3] = {{stop_pipe_[0], POLLIN, 0}, {v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
      if (::poll(fds, v6_ >= 0 ? 3 : 2, -1) < 0) continue;
      if (fds[0].revents) return;
      for (int i = 1; i < 3; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.fetch_add(1);
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    }
  }
  void serve(int fd) {
    std::string head;
    char c;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) break;
      if (::recv(fd, &c, 1, 0) != 1) break;
      head.push_back(c);
      if (head.ends_with("\r\n\r\n")) {
        {
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        head.clear();
        if (!hold_) {
          const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          break;
        }
      }
    }
    ::close(fd);
  }

  bool hold_;
  int stop_pipe_[2] = {-1, -1};
  int v4_ = -1;
  int v6_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::list<std::thread> workers_;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

}  // namespace orrivel::browser_proxy_testing
