#include <fmt/format.h>

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <poll.h>

#include "bridge/browser_automation.h"
#include "bridge/browser_proxy/socket_io.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"

namespace orrivel::browser_automation {

namespace {

using browser_io::IoEnd;
using browser_io::Waiters;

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

// The plain TCP socket under the WebSocket stream. Every read and write first waits on the socket
// together with the lease and the deadline, so a halt or the end of the time wakes a call whatever
// part of a message it is waiting for; the reason is kept for the caller and the stream sees an
// aborted operation.
class GuardedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  GuardedSocket(boost::asio::io_context& io, const Waiters& waiters) : socket_(io), waiters_(&waiters) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
  const std::optional<IoEnd>& ended() const noexcept { return ended_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (!ready(POLLIN, ec)) return 0;
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (!ready(POLLOUT, ec)) return 0;
    return socket_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool ready(short events, boost::system::error_code& ec) {
    if (ended_) {
      ec = boost::asio::error::operation_aborted;
      return false;
    }
    auto waited = browser_io::wait_fd(socket_.native_handle(), events, *waiters_);
    if (waited) return true;
    ended_ = std::move(waited.error());
    ec = boost::asio::error::operation_aborted;
    return false;
  }

  boost::asio::ip::tcp::socket socket_;
  const Waiters* waiters_;
  std::optional<IoEnd> ended_{};
};

// The stream's teardown after a close or a failure: the connection is simply dropped, without
// waiting on a peer that may be the reason for the teardown.
void teardown(boost::beast::role_type, GuardedSocket& layer, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  layer.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  layer.socket().close(ignored);
  ec = {};
}

using PageStream = boost::beast::websocket::stream<GuardedSocket>;

// Why a step on the stream failed: the guard's reason when it ended the step, else the library's.
IoEnd stream_end(PageStream& stream, const boost::system::error_code& ec) {
  if (const auto& ended = stream.next_layer().ended()) return *ended;
  if (ec == boost::beast::websocket::error::message_too_big) return IoEnd{IoEnd::failed, "message exceeds 16 MiB"};
  return IoEnd{IoEnd::failed, ec.message()};
}

// Connects and completes the client handshake.
std::expected<void, IoEnd> open_page(PageStream& stream, const PageSocketUrl& url, const Waiters& waiters) {
  auto fd = browser_io::connect_stream(url.address, waiters);
  if (!fd) return std::unexpected(std::move(fd.error()));
  boost::system::error_code ec;
  stream.next_layer().socket().assign(boost::asio::ip::tcp::v4(), fd->get(), ec);
  if (ec) return std::unexpected(IoEnd{IoEnd::failed, ec.message()});
  [[maybe_unused]] int released = fd->release();
  stream.read_message_max(kMaxCdpMessageBytes);
  stream.auto_fragment(false);
  // The library's handshake names no Origin: the browser refuses a page socket that names one it
  // was not told about.
  stream.handshake(url.host_port, url.path, ec);
  if (ec) {
    IoEnd end = stream_end(stream, ec);
    if (!stream.next_layer().ended()) end.text = "handshake refused: " + end.text;
    return std::unexpected(std::move(end));
  }
  return {};
}

// Whether a read error is the page ending the connection (a close frame or the end of the stream).
bool page_closed(const boost::system::error_code& ec) {
  return ec == boost::beast::websocket::error::closed || ec == boost::asio::error::eof ||
         ec == boost::beast::http::error::end_of_stream;
}

}  // namespace

ErrorRecord lease_failure_error(LeaseCancelReason reason) {
  if (reason == LeaseCancelReason::halted)
    return ErrorRecord{"input_halted", "browser operation terminated by global halt"};
  return ErrorRecord{"input_cancelled", "browser operation cancelled because its global execution lease expired"};
}

namespace {

// One read of the page list. `navigating` is set when the only candidate is a page between two
// documents: the browser lists it with an empty address while a navigation swaps its process.
Result<std::string> list_pages_once(std::uint16_t port, OutboundLease& lease, bool& navigating) {
  Waiters waiters{nullptr, &lease, std::nullopt};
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
    if (address.empty()) navigating = true;
    if (!address.starts_with("http://") && !address.starts_with("https://") && address != "about:blank") continue;
    auto socket = entry.find("webSocketDebuggerUrl");
    if (socket != entry.end() && socket->is_string()) return socket->get<std::string>();
    return std::unexpected(no_page);
  }
  return std::unexpected(no_page);
}

}  // namespace

Result<std::string> devtools_list_pages(std::uint16_t port) {
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::unexpected(lease_failure_error(lease.error()));
  // A click that leaves for another site answers before the page has moved: the list is read
  // again until the page has an address, so the caller never takes the swap for a closed page.
  const auto give_up = runtime::Clock::now() + kDevToolsLimit;
  for (;;) {
    bool navigating = false;
    auto page = list_pages_once(port, *lease, navigating);
    if (page || !navigating || page.error().kind != "no_session" || runtime::Clock::now() >= give_up) return page;
    if (auto reason = lease_cancelled_until(*lease, runtime::Clock::now() + kPageListRetry))
      return std::unexpected(lease_failure_error(*reason));
  }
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
  Waiters waiters{nullptr, &*lease, runtime::Clock::now() + kDevToolsLimit};
  boost::asio::io_context io;
  PageStream stream(io, waiters);
  if (auto opened = open_page(stream, *url, waiters); !opened) {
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
  boost::system::error_code ec;
  stream.text(true);
  stream.write(boost::asio::buffer(command_text), ec);
  if (ec) {
    const IoEnd end = stream_end(stream, ec);
    if (end.kind == IoEnd::lease_ended) return std::unexpected(torn_down(end.reason));
    return std::unexpected(cdp_error(fmt::format("send {}: {}", method, end.text)));
  }

  // Pings are answered by the stream itself; events, binary messages and other replies are passed.
  waiters.deadline = runtime::Clock::now() + kDevToolsLimit;
  Result<nlohmann::json> outcome = nlohmann::json();
  for (;;) {
    boost::beast::flat_buffer buffer;
    stream.read(buffer, ec);
    if (ec) {
      const IoEnd end = stream_end(stream, ec);
      if (end.kind == IoEnd::lease_ended) return std::unexpected(torn_down(end.reason));
      if (end.kind == IoEnd::deadline) return fail("timeout", fmt::format("{} timed out", method));
      if (!stream.next_layer().ended() && page_closed(ec))
        outcome = std::unexpected(cdp_error(fmt::format("{}: the page closed the connection before replying", method)));
      else
        outcome = std::unexpected(cdp_error("read: " + end.text));
      break;
    }
    if (!stream.got_text()) continue;
    json::ParseOptions options;
    options.refuse_duplicate_keys = false;
    auto reply = json::parse_strict(boost::beast::buffers_to_string(buffer.data()), options);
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
  // One command per connection: the connection is dropped without a closing exchange, which would
  // only wait on the page.
  teardown(boost::beast::role_type::client, stream.next_layer(), ec);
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
