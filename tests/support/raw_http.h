// A raw TCP client for HTTP servers under test: sends exactly the bytes given (malformed ones
// included) and reads whatever comes back until the server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orrivel::testing {

struct RawReply {
  bool connected = false;
  std::string bytes;     // everything received before the close
  bool closed = false;   // the server closed (or reset) the connection before the time-out
  int status = 0;        // from the status line, 0 when there is none
  std::string body;      // after the blank line
};

struct RawOptions {
  bool shutdown_write = false;  // signal the end of the request after sending it
  std::chrono::milliseconds timeout{15000};
};

// Connects to 127.0.0.1:port, sends `request`, reads until the close or the time-out.
RawReply raw_exchange(std::uint16_t port, std::string_view request, const RawOptions& options = {});

// An open connection that sends nothing (or only what it is told): for idle and slow clients.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // True when the server has closed the connection within `wait` (reading and dropping data).
  bool closed_within(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

}  // namespace orrivel::testing
