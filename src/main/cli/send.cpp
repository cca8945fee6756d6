#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/local_ipc/endpoint_state.h"
#include "bridge/text.h"
#include "main/cli/modes.h"
#include "main/cli/send_wire.h"

namespace orrivel::cli {

namespace {

constexpr std::string_view kSendUsage = "usage: --cli-send \"TEXT\"";
constexpr std::string_view kNotRunningHint = "Is Lumivane running? Start it with `orrivel-studio --demo` first.";
constexpr std::string_view kAccepted = "HTTP/1.1 200";
constexpr int kReadTimeoutSeconds = 5;

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Closes the connection on every path after a successful connect.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects to 127.0.0.1:port, waiting as long as the system does; the errno on failure.
std::expected<int, int> connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

// Everything until the peer closes, a read fails or a read waits out its time-out: the bytes
// received by then are the response.
std::string read_to_close(int fd) {
  std::string response;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  return response;
}

}  // namespace

std::string build_send_request(std::string_view token, std::string_view text) {
  const std::string body = json::dump_compact(nlohmann::json{{"text", std::string(text)}});
  std::string request;
  request += "POST /send HTTP/1.1\r\n";
  request += "Host: 127.0.0.1\r\n";
  request += "Content-Type: application/json\r\n";
  request += "X-Lumivane-IPC-Token: ";
  request += token;
  request += "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n";
  request += "\r\n";
  request += body;
  return request;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a server that closes early is a reported failure, not a silent SIGPIPE death.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}

int cli_send(const std::optional<std::string>& raw_text) {
  if (!raw_text) {
    print_err_line(kSendUsage);
    return 2;
  }
  // What is sent and what is counted are the same text: the argument read as UTF-8, with U+FFFD
  // for what is not.
  const std::string text = text::lossy_utf8(*raw_text);

  auto endpoint_path = local_ipc::local_ipc_endpoint_path();
  Result<local_ipc::EndpointState> endpoint =
      endpoint_path ? local_ipc::check_local_ipc_endpoint_state(*endpoint_path)
                    : Result<local_ipc::EndpointState>(std::unexpected(endpoint_path.error()));
  if (!endpoint) {
    print_err_line("--cli-send: cannot read protected local IPC endpoint: " + endpoint.error().message);
    print_err_line(kNotRunningHint);
    return 1;
  }

  const std::string request = build_send_request(endpoint->token, text);
  auto connected = connect_loopback(endpoint->port);
  if (!connected) {
    print_err_line("--cli-send: connect to 127.0.0.1:" + std::to_string(endpoint->port) +
                   " failed: " + errno_text(connected.error()));
    return 1;
  }
  Socket socket(*connected);

  timeval timeout{};
  timeout.tv_sec = kReadTimeoutSeconds;
  // Without the time-out the read still ends when the server closes; not worth failing over.
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  if (const int err = write_all(socket.fd(), request); err != 0) {
    print_err_line("--cli-send: write failed: " + errno_text(err));
    return 1;
  }

  std::string response = read_to_close(socket.fd());
  if (!text::is_valid_utf8(response)) response.clear();
  if (response.size() >= kAccepted.size() && std::string_view(response).substr(0, kAccepted.size()) == kAccepted) {
    print_out_line("ok: sent " + std::to_string(text::scalar_count(text)) + " chars to overlay");
    return 0;
  }
  print_err_line("--cli-send: server returned: " + response);
  return 1;
}

}  // namespace orrivel::cli
