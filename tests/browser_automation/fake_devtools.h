// A fake page WebSocket for the DevTools client tests: it completes the server handshake (or, told
// to, never answers it), reads the client's command frame and then sends the scripted frames, and
// records the handshake request and the command it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/codec.h"

namespace orrivel::browser_automation_testing {

// Plays the server end of one WebSocket conversation on a loopback port, following a script fixed
// before its thread starts. The constructor listens and starts the thread, which accepts one
// connection, stores the request head, answers the upgrade, unmasks one client frame into the
// command, sends the scripted frames and then closes or waits. The test thread reads the two
// recorded strings under the mutex that guards the server thread's writes. The destructor writes
// to a pipe that both polls watch, so a waiting thread wakes and can be joined.
struct WsScript {
  bool answer_handshake = true;
  // Frames sent, in order, after the command arrived (each a complete frame as bytes).
  std::vector<std::string> frames{};
  // After the frames: close the connection (else hold it until the client leaves).
  bool close_after = true;
};

// An unmasked server frame.
inline std::string ws_frame(int opcode, std::string_view payload, bool fin = true) {
  std::string out;
  // The top bit marks the last fragment: a final text frame starts with 0x81, and one with fin
  // false starts with 0x01.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    // 126 announces a two-byte length, high byte first: 300 bytes gives 126, 0x01, 0x2c.
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}
inline std::string ws_text(std::string_view payload) { return ws_frame(0x1, payload); }

class FakePageSocket {
 public:
  explicit FakePageSocket(WsScript script) : script_(std::move(script)) {
    [[maybe_unused]] int rc = ::pipe2(stop_, O_CLOEXEC);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses the pipe and the listening socket at once. A client
    // may connect before the thread polls; the backlog holds it.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePageSocket() {
    // The byte is never read, so the pipe stays readable for any later poll too. The descriptors
    // are closed only after the join, while no thread uses them.
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
  }
  FakePageSocket(const FakePageSocket&) = delete;
  FakePageSocket& operator=(const FakePageSocket&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/ABC"; }
  std::string handshake() const {
    std::lock_guard lock(mutex_);
    return handshake_;
  }
  std::string command() const {
    std::lock_guard lock(mutex_);
    return command_;
  }
  bool command_seen() const {
    std::lock_guard lock(mutex_);
    // A command with an empty payload leaves this false.
    return !command_.empty();
  }

 private:
  // One byte at a time until the wanted bytes are in, or the stop pipe / a close ends it.
  bool read_into(int fd, std::string& buffer, std::size_t want) {
    // The wanted size is the total in the buffer, not the number of new bytes, so callers pass
    // size() + 1 for "anything more". One recv may bring more than was asked; the surplus stays
    // for the next step.
    while (buffer.size() < want) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return false;
      char c[4096];
      ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) return false;
      buffer.append(c, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve() {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    if (p[1].revents) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string buffer;
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!read_into(fd, buffer, buffer.size() + 1)) return finish(fd);
    const std::string head = buffer.substr(0, end + 4);
    // Bytes after the blank line already belong to the client's first frame, so they are kept.
    buffer.erase(0, end + 4);
    {
      std::lock_guard lock(mutex_);
      handshake_ = head;
    }
    if (!script_.answer_handshake) return hold(fd);
    std::string key;
    // 19 is the length of the header name with its colon and space. Without the header the key
    // stays empty and the reply is still sent.
    if (auto at = head.find("Sec-WebSocket-Key: "); at != std::string::npos)
      key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    // The WebSocket standard has the server prove the upgrade with the base64 of the SHA-1 of the
    // key and this fixed string.
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) + "\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    // The client's masked text frame.
    if (!read_into(fd, buffer, 2)) return finish(fd);
    // The mask bit is dropped from the length. With a 5-byte command the payload starts at 2 + 4 =
    // 6, after the mask, and the frame is 11 bytes long.
    std::size_t length = static_cast<std::uint8_t>(buffer[1]) & 0x7f, offset = 2;
    if (length == 126) {
      if (!read_into(fd, buffer, 4)) return finish(fd);
      length = (static_cast<std::uint8_t>(buffer[2]) << 8) | static_cast<std::uint8_t>(buffer[3]);
      offset = 4;
    }
    if (!read_into(fd, buffer, offset + 4 + length)) return finish(fd);
    std::string payload = buffer.substr(offset + 4, length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ buffer[offset + i % 4]);
    {
      // Stored before any frame goes out, so a client that has received a frame can rely on the
      // command being recorded.
      std::lock_guard lock(mutex_);
      command_ = payload;
    }
    for (const auto& frame : script_.frames) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (script_.close_after) return finish(fd);
    hold(fd);
  }
  void hold(int fd) {
    std::string sink;
    while (read_into(fd, sink, sink.size() + 1)) {
    }
    finish(fd);
  }
  // Each path after a successful accept ends here exactly once, hold() included, so the connection
  // is closed once.
  void finish(int fd) { ::close(fd); }

  WsScript script_;
  int stop_[2] = {-1, -1};
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string handshake_;
  std::string command_;
};

}  // namespace orrivel::browser_automation_testing
