// The one-shot loopback callback server: the provider redirects the person's browser to it with
// the authorization code, it answers the Connected page and hands the code to the waiting flow.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/mcp_oauth/internal.h"
#include "bridge/text.h"

namespace orrivel::mcp_oauth {
namespace {

// One read into this much is the whole request: the browser's GET carries no body.
constexpr std::size_t kCallbackRequestBytes = 8192;

// Decided once: a dark card centred in the viewport.
constexpr std::string_view kCallbackPageStyle =
    "<style>"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#04070b;color:#f4f4f6;font-family:-apple-system,Inter,sans-serif}"
    ".card{text-align:center;padding:48px;border:1px solid #7df9ff;border-radius:16px;"
    "box-shadow:0 0 32px rgba(125,249,255,0.2)}"
    "h1{color:#7df9ff;font-weight:600;letter-spacing:-0.02em;margin:0 0 16px}"
    "p{color:#9aa0a6;margin:0;line-height:1.6}"
    "</style>";

void write_whole_callback_answer(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser left; the outcome is sent all the same
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string callback_http_answer(std::string_view label) {
  const std::string page = detail::callback_page(label);
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(page.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += page;
  return out;
}

CallbackOutcome callback_outcome(const std::map<std::string, std::string>& params) {
  if (auto error = params.find("error"); error != params.end()) {
    auto description = params.find("error_description");
    return std::unexpected(McpError{std::string(kUserDenied),
                                    "provider returned error=" + error->second + ": " +
                                        (description != params.end() ? description->second : std::string())});
  }
  auto code = params.find("code");
  if (code == params.end()) return std::unexpected(oauth_authorize_error("callback missing ?code="));
  auto state = params.find("state");
  if (state == params.end()) return std::unexpected(oauth_authorize_error("callback missing ?state="));
  return CallbackCode{code->second, state->second};
}

}  // namespace

Result<CallbackListener> CallbackListener::bind(std::uint16_t port) {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("io_failed", errno_text(errno));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0)
    return fail("io_failed", errno_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("io_failed", errno_text(errno));
  return CallbackListener(std::move(fd), ntohs(addr.sin_port));
}

void oauth_callback_listener(CallbackListener listener, std::string label, std::promise<CallbackOutcome> sender) {
  int accepted = -1;
  do {
    accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) {
    sender.set_value(std::unexpected(oauth_authorize_error("accept: " + errno_text(errno))));
    return;
  }
  fs::UniqueFd connection(accepted);

  std::string request(kCallbackRequestBytes, '\0');
  ssize_t n = -1;
  do {
    n = ::recv(connection.get(), request.data(), request.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    sender.set_value(std::unexpected(oauth_authorize_error("read: " + errno_text(errno))));
    return;
  }
  request.resize(static_cast<std::size_t>(n));
  const std::map<std::string, std::string> params = detail::callback_parameters(request);

  // The page comes first, whatever the query says: the person sees the tab is done with.
  write_whole_callback_answer(connection.get(), callback_http_answer(label));
  ::shutdown(connection.get(), SHUT_WR);
  connection.reset();
  { CallbackListener closing = std::move(listener); }

  sender.set_value(callback_outcome(params));
}

namespace detail {

std::map<std::string, std::string> callback_parameters(std::string_view request_bytes) {
  const std::string request = text::lossy_utf8(request_bytes);
  std::string_view line = request;
  if (const std::size_t end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::vector<std::string_view> words = text::split_white_space(line);
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view();
  const std::size_t mark = target.find('?');
  std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

  std::map<std::string, std::string> params;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      params.insert_or_assign(percent_decode_form(name), percent_decode_form(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::string callback_page(std::string_view label) {
  std::string page = "<!doctype html><meta charset=utf-8><title>Lumivane · ";
  page += label;
  page += "</title>";
  page += kCallbackPageStyle;
  page += "<div class=card><h1>Connected ♞</h1><p>";
  page += label;
  page += " is now linked to Lumivane.<br>You can close this tab and return to the chat.</p></div>";
  return page;
}

}  // namespace detail

}  // namespace orrivel::mcp_oauth
