#include <fmt/format.h>

#include <array>
#include <cstring>

#include <openssl/sha.h>
#include <sys/socket.h>

#include "bridge/browser_automation.h"
#include "bridge/browser_proxy/socket_io.h"
#include "bridge/codec.h"
#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::browser_automation {

namespace {

using browser_io::IoEnd;
using browser_io::Waiters;

constexpr std::size_t kMaxHandshakeBytes = 65'536;
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

ErrorRecord cdp_error(std::string message) { return ErrorRecord{"cdp_error", std::move(message)}; }

// A cancellation during I/O ends the whole browser session before it is reported.
ErrorRecord torn_down(LeaseCancelReason reason) {
  teardown_browser_session();
  return lease_failure_error(reason);
}

// The body length a head announces: the first "content-length" line with a decimal value.
std::optional<std::uint64_t> announced_length(std::string_view head) {
  std::size_t pos = 0;
  while (pos <= head.size()) {
    auto end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && text::ascii_lower(text::trim(line.substr(0, colon))) == "content-length") {
      std::string_view value = text::trim(line.substr(colon + 1));
      if (!value.empty() && value.front() == '+') value.remove_prefix(1);
      bool ok = !value.empty();
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) return n;
    }
    if (end == head.size()) break;
  }
  return std::nullopt;
}

// ---- A minimal WebSocket client: one connection, text commands, masked frames ----

struct PageSocketUrl {
  std::string host_port;  // as written after "ws://"
  std::string path;
  SocketAddress address{};
};

std::expected<PageSocketUrl, std::string> parse_page_socket_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::unexpected("the page WebSocket URL is not a ws:// URL");
  const std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  PageSocketUrl out;
  out.host_port = std::string(rest.substr(0, slash));
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The browser's page sockets are on the loopback address it was told to listen on; any other
  // place a DevTools answer names is refused.
  const std::string prefix = std::string(kDevToolsHost) + ":";
  if (!out.host_port.starts_with(prefix)) return std::unexpected("the page WebSocket is not on " + std::string(kDevToolsHost));
  auto port = browser_proxy::parse_proxy_authority(out.host_port, 0);
  if (!port || port->port == 0) return std::unexpected("the page WebSocket URL has no valid port");
  out.address = SocketAddress{IpAddress::v4(127, 0, 0, 1), port->port};
  return out;
}

struct WsMessage {
  int opcode = 0;
  std::string data{};
};

class PageSocket {
 public:
  // Connects and completes the client handshake.
  std::expected<void, IoEnd> open(const PageSocketUrl& url, const Waiters& waiters) {
    auto fd = browser_io::connect_stream(url.address, waiters);
    if (!fd) return std::unexpected(std::move(fd.error()));
    fd_ = std::move(*fd);
    std::array<std::uint8_t, 16> nonce{};
    secure_random_bytes(nonce);
    const std::string key = base64_encode(std::span<const std::uint8_t>(nonce));
    // No Origin header: the browser refuses a page socket that names one it was not told about.
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n",
        url.path, url.host_port, key);
    if (auto put = browser_io::write_all(fd_.get(), request, waiters); !put) return put;
    std::size_t head_end = std::string::npos;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > kMaxHandshakeBytes) return std::unexpected(IoEnd{IoEnd::failed, "handshake reply too long"});
      auto got = fill(waiters);
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) return std::unexpected(IoEnd{IoEnd::failed, "connection closed during the handshake"});
    }
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    if (!head.starts_with("HTTP/1.1 101"))
      return std::unexpected(IoEnd{IoEnd::failed, "handshake refused: " + text::lossy_utf8(head.substr(0, head.find('\r')))});
    std::string expected_accept;
    {
      const std::string joined = key + std::string(kWebSocketGuid);
      std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
      SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
      expected_accept = base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
    }
    bool accepted = false;
    std::size_t pos = 0;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string_view line(head.data() + pos, end - pos);
      pos = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (text::ascii_lower(text::trim(line.substr(0, colon))) == "sec-websocket-accept" &&
          text::trim(line.substr(colon + 1)) == expected_accept)
        accepted = true;
    }
    if (!accepted) return std::unexpected(IoEnd{IoEnd::failed, "handshake reply has a wrong Sec-WebSocket-Accept"});
    return {};
  }

  std::expected<void, IoEnd> send_text(std::string_view payload, const Waiters& waiters) {
    return browser_io::write_all(fd_.get(), frame(0x1, payload), waiters);
  }

  // The next message or control frame; none at the end of the stream.
  std::expected<std::optional<WsMessage>, IoEnd> read_message(const Waiters& waiters) {
    std::string message;
    int message_opcode = -1;
    for (;;) {
      auto header = need(2, waiters);
      if (!header) return std::unexpected(std::move(header.error()));
      if (!*header) return std::optional<WsMessage>();
      const auto b0 = static_cast<std::uint8_t>(pending_[0]);
      const auto b1 = static_cast<std::uint8_t>(pending_[1]);
      const bool fin = (b0 & 0x80) != 0;
      const int opcode = b0 & 0x0f;
      const bool masked = (b1 & 0x80) != 0;
      std::uint64_t length = b1 & 0x7f;
      std::size_t offset = 2;
      if (length == 126 || length == 127) {
        const std::size_t extra = length == 126 ? 2 : 8;
        auto more = need(offset + extra, waiters);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::optional<WsMessage>();
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<std::uint8_t>(pending_[offset + i]);
        offset += extra;
      }
      if (length > kMaxCdpMessageBytes || message.size() + length > kMaxCdpMessageBytes)
        return std::unexpected(IoEnd{IoEnd::failed, "message exceeds 16 MiB"});
      std::array<std::uint8_t, 4> mask{};
      if (masked) {
        auto more = need(offset + 4, waiters);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::optional<WsMessage>();
        std::memcpy(mask.data(), pending_.data() + offset, 4);
        offset += 4;
      }
      auto body = need(offset + static_cast<std::size_t>(length), waiters);
      if (!body) return std::unexpected(std::move(body.error()));
      if (!*body) return std::optional<WsMessage>();
      std::string payload = pending_.substr(offset, static_cast<std::size_t>(length));
      pending_.erase(0, offset + static_cast<std::size_t>(length));
      if (masked)
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      if (opcode >= 0x8) return std::optional<WsMessage>(WsMessage{opcode, std::move(payload)});
      if (opcode != 0) message_opcode = opcode;
      message += payload;
      if (fin) return std::optional<WsMessage>(WsMessage{message_opcode, std::move(message)});
    }
  }

  // A close frame sent without waiting; its failure does not matter.
  void close() noexcept {
    if (!fd_.valid()) return;
    const std::string bytes = frame(0x8, std::string_view("\x03\xe8", 2));
    [[maybe_unused]] auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fd_.reset();
  }

 private:
  static std::string frame(int opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
    std::array<std::uint8_t, 4> mask{};
    secure_random_bytes(mask);
    out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
  }

  // Reads once more into the pending bytes; false at the end of the stream.
  std::expected<bool, IoEnd> fill(const Waiters& waiters) {
    std::array<char, 65'536> buffer{};
    auto got = browser_io::read_some(fd_.get(), buffer.data(), buffer.size(), waiters);
    if (!got) return std::unexpected(std::move(got.error()));
    pending_.append(buffer.data(), *got);
    return *got != 0;
  }

  std::expected<bool, IoEnd> need(std::size_t n, const Waiters& waiters) {
    while (pending_.size() < n) {
      auto got = fill(waiters);
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) return false;
    }
    return true;
  }

  fs::UniqueFd fd_;
  std::string pending_;
};

}  // namespace

ErrorRecord lease_failure_error(LeaseCancelReason reason) {
  if (reason == LeaseCancelReason::halted)
    return ErrorRecord{"input_halted", "browser operation terminated by global halt"};
  return ErrorRecord{"input_cancelled", "browser operation cancelled because its global execution lease expired"};
}

Result<std::string> devtools_list_pages(std::uint16_t port) {
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::unexpected(lease_failure_error(lease.error()));
  Waiters waiters{nullptr, &*lease, std::nullopt};
  auto fd = browser_io::connect_stream(SocketAddress{IpAddress::v4(127, 0, 0, 1), port}, waiters);
  if (!fd) {
    if (fd.error().kind == IoEnd::lease_ended) return std::unexpected(torn_down(fd.error().reason));
    return std::unexpected(cdp_error("connect DevTools: " + fd.error().text));
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", kPageListPath, kDevToolsHost, port);
  if (auto put = browser_io::write_all(fd->get(), request, waiters); !put) {
    if (put.error().kind == IoEnd::lease_ended) return std::unexpected(torn_down(put.error().reason));
    return std::unexpected(cdp_error("write DevTools request: " + put.error().text));
  }

  // The browser keeps the connection open after the body, so the announced length ends the read.
  waiters.deadline = runtime::Clock::now() + kDevToolsLimit;
  std::string bytes;
  std::array<char, kPageListChunk> chunk{};
  for (;;) {
    if (auto head_end = bytes.find("\r\n\r\n"); head_end != std::string::npos) {
      const auto length = announced_length(text::lossy_utf8(std::string_view(bytes).substr(0, head_end)));
      if (length && *length <= bytes.size() && bytes.size() - head_end - 4 >= *length) break;
    }
    if (bytes.size() > kMaxPageListBytes)
      return std::unexpected(cdp_error("read DevTools response: DevTools response exceeds its bound"));
    auto got = browser_io::read_some(fd->get(), chunk.data(), chunk.size(), waiters);
    if (!got) {
      switch (got.error().kind) {
        case IoEnd::lease_ended:
          return std::unexpected(torn_down(got.error().reason));
        case IoEnd::deadline:
          return fail("timeout", fmt::format("DevTools endpoint {} timed out", kPageListPath));
        default:
          return std::unexpected(cdp_error("read DevTools response: " + got.error().text));
      }
    }
    if (*got == 0) break;
    bytes.append(chunk.data(), *got);
  }
  fd->reset();

  const std::string response = text::lossy_utf8(bytes);
  const auto split = response.find("\r\n\r\n");
  if (split == std::string::npos) return std::unexpected(cdp_error("malformed DevTools HTTP response"));
  const std::string_view head = std::string_view(response).substr(0, split);
  if (head.size() < 12 || (head.substr(0, 12) != "HTTP/1.1 200" && head.substr(0, 12) != "HTTP/1.0 200"))
    return std::unexpected(cdp_error(fmt::format("DevTools endpoint {} failed", kPageListPath)));
  const ErrorRecord no_page{"no_session", "the automation browser has no open page"};
  json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  auto body = json::parse_strict(std::string_view(response).substr(split + 4), options);
  if (!body || !body->is_array()) return std::unexpected(no_page);
  for (const auto& entry : *body) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    auto url = entry.find("url");
    if (type == entry.end() || !type->is_string() || *type != "page") continue;
    if (url == entry.end() || !url->is_string()) continue;
    const std::string& address = url->get_ref<const std::string&>();
    if (!address.starts_with("http://") && !address.starts_with("https://") && address != "about:blank") continue;
    auto socket = entry.find("webSocketDebuggerUrl");
    if (socket != entry.end() && socket->is_string()) return socket->get<std::string>();
    return std::unexpected(no_page);
  }
  return std::unexpected(no_page);
}

Result<nlohmann::json> cdp_call(std::string_view ws_url, std::string_view method, const nlohmann::json& params) {
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::unexpected(lease_failure_error(lease.error()));
  nlohmann::ordered_json command;
  command["id"] = 1;
  command["method"] = method;
  command["params"] = params;
  const std::string command_text = json::dump_compact(command);

  auto url = parse_page_socket_url(ws_url);
  if (!url) return std::unexpected(cdp_error("connect: " + url.error()));
  PageSocket socket;
  Waiters waiters{nullptr, &*lease, runtime::Clock::now() + kDevToolsLimit};
  if (auto opened = socket.open(*url, waiters); !opened) {
    switch (opened.error().kind) {
      case IoEnd::lease_ended:
        return std::unexpected(torn_down(opened.error().reason));
      case IoEnd::deadline:
        return fail("timeout", "connecting to the page timed out");
      default:
        return std::unexpected(cdp_error("connect: " + opened.error().text));
    }
  }
  waiters.deadline.reset();
  if (auto sent = socket.send_text(command_text, waiters); !sent) {
    if (sent.error().kind == IoEnd::lease_ended) return std::unexpected(torn_down(sent.error().reason));
    return std::unexpected(cdp_error(fmt::format("send {}: {}", method, sent.error().text)));
  }

  waiters.deadline = runtime::Clock::now() + kDevToolsLimit;
  Result<nlohmann::json> outcome = nlohmann::json();
  for (;;) {
    auto message = socket.read_message(waiters);
    if (!message) {
      if (message.error().kind == IoEnd::lease_ended) return std::unexpected(torn_down(message.error().reason));
      if (message.error().kind == IoEnd::deadline) return fail("timeout", fmt::format("{} timed out", method));
      outcome = std::unexpected(cdp_error("read: " + message.error().text));
      break;
    }
    if (!*message) {
      outcome = std::unexpected(cdp_error(fmt::format("{}: the page closed the connection before replying", method)));
      break;
    }
    if ((*message)->opcode != 0x1) continue;
    json::ParseOptions options;
    options.refuse_duplicate_keys = false;
    auto reply = json::parse_strict((*message)->data, options);
    if (!reply || !reply->is_object()) continue;
    auto id = reply->find("id");
    if (id == reply->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != 1) continue;
    if (auto error = reply->find("error"); error != reply->end()) {
      auto text = error->is_object() ? error->find("message") : error->end();
      if (error->is_object() && text != error->end() && text->is_string())
        outcome = std::unexpected(cdp_error(fmt::format("{}: {}", method, text->get<std::string>())));
      else
        outcome = std::unexpected(cdp_error(fmt::format("{}: unknown CDP error", method)));
    } else if (auto result = reply->find("result"); result != reply->end()) {
      outcome = *result;
    } else {
      outcome = nlohmann::json();
    }
    break;
  }
  socket.close();
  // A halt that lands after the reply discards it; the session is left to the watcher.
  if (auto reason = lease_cancel_reason(*lease)) return std::unexpected(lease_failure_error(*reason));
  return outcome;
}

Result<std::string> cdp_runtime_evaluate(std::string_view ws_url, std::string_view expression) {
  const nlohmann::json params{
      {"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}};
  auto result = TRY(cdp_call(ws_url, "Runtime.evaluate", params));
  if (result.is_object()) {
    if (auto details = result.find("exceptionDetails"); details != result.end()) {
      std::string message = "script raised an exception";
      if (details->is_object()) {
        auto exception = details->find("exception");
        auto text = details->find("text");
        if (exception != details->end() && exception->is_object() && exception->contains("description") &&
            (*exception)["description"].is_string())
          message = (*exception)["description"].get<std::string>();
        else if (text != details->end() && text->is_string())
          message = text->get<std::string>();
      }
      return fail("page_error", std::move(message));
    }
    if (auto inner = result.find("result"); inner != result.end() && inner->is_object()) {
      if (auto value = inner->find("value"); value != inner->end()) {
        if (value->is_string()) return value->get<std::string>();
        return json::dump_compact(*value);
      }
    }
  }
  return fail("page_error", "script returned no value");
}

}  // namespace orrivel::browser_automation
