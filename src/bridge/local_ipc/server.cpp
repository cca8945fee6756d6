/*
 * Serves a small HTTP interface on the loopback address so that local processes can drive the
 * desktop shell. An accept loop runs on its own thread and hands each admitted connection to a
 * detached thread, which reads one request, checks its token, routes it, answers and closes. The
 * threads share one Listener; its settings are filled in before the loop starts, and afterwards
 * the atomic connection count is the field that changes. Startup must bind first, because the
 * published endpoint state carries the chosen port and supplies the token that requests are
 * compared with.
 */
#include "bridge/local_ipc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bridge/codec.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel::local_ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the line feed too, and applies to the request line as well as to header lines.
constexpr std::size_t kMaxLineBytes = 8192;
// Sum over all header lines of a request: four lines of 8192 bytes just fit, and one more byte is
// refused.
constexpr std::size_t kMaxHeaderBytes = 32768;
// Checked against the declared length before the body is read, so it also bounds what read_exact
// reserves.
constexpr std::uint64_t kMaxBodyBytes = 65536;


// Held by shared_ptr in the accept loop and in the connection threads, so a detached thread can
// still read the token and limits whenever it runs.
struct Listener {
  fs::UniqueFd socket;
  std::string token;
  shell::AppShell* app = nullptr;  // none: the process's shell at the time of each request
  LocalIpcLimits limits;
  // Raised by the accept loop before a connection thread exists, and lowered once for each raise:
  // by that thread at its end, or by the loop when no thread was started.
  std::atomic<std::size_t> active{0};

  ~Listener() { secure_zero(token.data(), token.size()); }
};

// ---- Reading the request ----

// A buffered reader whose every wait is bounded by the per-read time-out and by the request's
// overall deadline.
class ConnectionReader {
 public:
  ConnectionReader(int fd, std::chrono::milliseconds io_timeout, Clock::time_point deadline)
      : fd_(fd), io_timeout_(io_timeout), deadline_(deadline) {}

  // Up to and including the next line feed; the end of the stream ends the line.
  Result<std::string> read_line() {
    std::string line;
    while (true) {
      // Equal positions mean that the buffer is used up. Bytes left over after a line stay there,
      // so the start of the body may already have arrived with the headers.
      if (pos_ == len_) {
        bool more = TRY(fill());
        if (!more) break;
      }
      const char c = buf_[pos_++];
      line.push_back(c);
      if (c == '\n') break;
      // Stops at 8193 bytes, so a peer that never sends a line feed cannot grow the string without
      // end; the check after the loop turns this into an error.
      if (line.size() > kMaxLineBytes) break;
    }
    if (line.size() > kMaxLineBytes) return fail("invalid_data", "HTTP line exceeds the local IPC limit");
    // Checked on the whole line, because one character's bytes may be split between two fills.
    if (!text::is_valid_utf8(line)) return fail("invalid_data", "stream did not contain valid UTF-8");
    return line;
  }

  // Returns exactly n bytes or an error. It first uses what read_line left in the buffer, and
  // unlike read_line it treats an early end of the stream as a failure.
  Result<std::string> read_exact(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == len_) {
        bool more = TRY(fill());
        if (!more) return fail("unexpected_eof", "failed to fill whole buffer");
      }
      // Takes no more than is still wanted: with 10 bytes missing and 300 buffered, 10 are copied
      // and 290 remain.
      const std::size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return out;
  }

 private:
  // Replaces the buffer's contents, so it may be called only once they are used up. True means
  // that new bytes arrived, false that the peer ended its stream.
  Result<bool> fill() {
    while (true) {
      // Recomputed on every pass, so interrupted waits and slow trickles of data use up the same
      // deadline instead of restarting it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return fail("timed_out", "the request did not arrive within its deadline");
      const auto wait = std::min(left, io_timeout_);
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail("io_failed", errno_text(errno));
      }
      if (ready == 0) {
        // The wait tells which limit ran out. With an io_timeout_ of 5000 ms and 1200 ms left,
        // poll waits 1200 ms, and the next pass reports the deadline instead of an idle peer.
        if (wait == io_timeout_) return fail("would_block", errno_text(EAGAIN));
        continue;  // the deadline check above reports it
      }
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n < 0) {
        // Readiness from poll is only a hint, so a recv that finds nothing goes back to waiting
        // under the same deadline.
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail("io_failed", errno_text(errno));
      }
      // At the end of the stream both positions become 0, so a later read calls fill again instead
      // of reusing old bytes.
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  std::chrono::milliseconds io_timeout_;
  Clock::time_point deadline_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Invalid is kept apart from none so that a malformed or repeated token header stays remembered
// and a later good one cannot repair it.
enum class TokenSlot { none, token, invalid };

struct Request {
  std::string method;
  std::string path;
  // Empty means that the header was absent, which differs from a length of 0: a second
  // "Content-Length: 0" is still a duplicate and is refused.
  std::optional<std::size_t> content_length;
  TokenSlot slot = TokenSlot::none;
  std::string presented;
  std::string body;

  // Wipes the token copy on every way out of serve_request, including errors and exceptions caught
  // further up.
  ~Request() { secure_zero(presented.data(), presented.size()); }
};

struct Response {
  int status;
  std::string body;  // without the final line feed
};

Response bad_request() { return {400, R"({"error":"bad_request"})"}; }

// The characters allowed in an HTTP header name. A space is not among them, so "Host : x" is
// refused, as is a continuation line that starts with a space.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 33 || c > 126) return false;
  return true;
}

// Folds ASCII letters only and so does not depend on the process locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An unsigned decimal with an optional leading "+"; nothing else, no overflow.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  // from_chars does not accept a plus sign, so one is removed here; "++5" still fails because the
  // second one remains.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "12a" parses as 12 but stops before the end, while a number too large
  // for 64 bits sets ec.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim_spaces_tabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty optional stands for a token header that was present but malformed, and it spoils the
// request just as a second header does.
void present_token(Request& request, std::optional<std::string_view> token) {
  // Exactly one token header is accepted: a second one, even with the same value, spoils it.
  if (request.slot != TokenSlot::none || !token) {
    request.slot = TokenSlot::invalid;
    secure_zero(request.presented.data(), request.presented.size());
    request.presented.clear();
    return;
  }
  request.slot = TokenSlot::token;
  request.presented = std::string(*token);
}

// One header line; a Response when the request must be refused.
std::optional<Response> take_header(Request& request, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return bad_request();
  const std::string_view name = line.substr(0, colon);
  if (name.empty()) return bad_request();
  for (char c : name)
    if (!is_tchar(c)) return bad_request();
  const std::string_view value = trim_spaces_tabs(line.substr(colon + 1));
  if (iequals(name, "content-length")) {
    // A repeated length is refused even when both values agree, so there is never a choice between
    // two body sizes.
    if (request.content_length) return bad_request();
    auto length = parse_length(value);
    // 65536 passes and 65537 is refused. After this check the value fits std::size_t.
    if (!length || *length > kMaxBodyBytes) return bad_request();
    request.content_length = static_cast<std::size_t>(*length);
  } else if (iequals(name, "authorization")) {
    auto words = text::split_white_space(value);
    // Needs exactly the scheme and one token, so "Bearer a b" gives three words and marks the slot
    // invalid. The request is not refused here; that happens only if its path needs a token.
    const bool ok = words.size() == 2 && iequals(words[0], "bearer") && visible_ascii(words[1]);
    present_token(request, ok ? std::optional<std::string_view>(words[1]) : std::nullopt);
  } else if (iequals(name, "x-lumivane-ipc-token")) {
    const bool ok = !value.empty() && visible_ascii(value);
    present_token(request, ok ? std::optional<std::string_view>(value) : std::nullopt);
  }
  // Other headers are accepted and ignored once their names have passed the syntax check.
  return std::nullopt;
}

// Compares the whole path, as the router does. "/send?x=1" is therefore not protected, but it
// matches no route either and ends in 404.
bool is_protected(std::string_view path) {
  return path == "/summon" || path == "/send" || path == "/hide" || path == "/control";
}

// The slot is tested first, so an absent or spoiled token never reaches the comparison.
bool authorized(const Request& request, const Listener& listener) {
  return request.slot == TokenSlot::token && ipc_token_matches(listener.token, request.presented);
}

// ---- Answering ----

Response route_send(const Request& request, shell::AppShell& app) {
  auto parsed = parse_send_request(request.body);
  if (!parsed) {
    nlohmann::ordered_json body = {{"error", "bad_json"}, {"message", parsed.error().message}};
    return {400, json::dump_compact(body)};
  }
  // Tested before the window is shown, so a refused message has no visible effect.
  if (parsed->text.empty()) return {400, R"({"error":"empty_text","message":"`text` must be non-empty"})"};
  app.show_overlay_window();
  // Counts Unicode scalar values, not bytes: "é" as one code point counts as 1 although it takes
  // two bytes in UTF-8. The log gets this count and not the text.
  const std::size_t chars = text::scalar_count(parsed->text);
  diagnostic_line(fmt::format("[local-ipc] /send received, emitting orrivel:deep-link-send with {} chars", chars));
  // Local IPC never carries owner authority: any process of the user can reach it.
  app.emit("orrivel:deep-link-send",
           nlohmann::json{{"text", parsed->text}, {"source", "local-ipc"}, {"ownerAuthenticated", false}});
  diagnostic_line("[local-ipc] emit result: ok");
  nlohmann::ordered_json body = {{"ok", true}, {"sent_chars", chars}};
  return {200, json::dump_compact(body)};
}

// Repeats the token check of read_request_head, so the routes below stay protected even if this is
// called by another path.
Response route_local_ipc_request(const Request& request, const Listener& listener) {
  if (is_protected(request.path) && !authorized(request, listener)) return {401, R"({"error":"unauthorized"})"};
  // The desktop shell is looked up per request, so one replaced or removed at exit is never used.
  shell::AppShell& app = listener.app ? *listener.app : shell::app();
  const std::string_view m = request.method, p = request.path;
  if (m == "GET" && p == "/health") return {200, "ok"};
  if (m == "GET" && p == "/summon") {
    app.show_overlay_window();
    return {200, R"({"ok":true,"action":"summon"})"};
  }
  if (m == "GET" && p == "/hide") {
    // A missing overlay still counts as success, so hiding twice gives the same answer.
    if (app.window_exists("overlay")) app.hide_overlay_window();
    return {200, R"({"ok":true,"action":"hide"})"};
  }
  if (m == "POST" && p == "/send") return route_send(request, app);
  if (m == "POST" && p == "/control")
    return {403,
            R"({"ok":false,"error":"broker_required","message":"Local IPC cannot authorize native control; use the governed tool broker."})"};
  // Written by the JSON writer, so the echoed texts cannot break the body whatever they hold.
  nlohmann::ordered_json body = {{"error", "not_found"}, {"method", request.method}, {"path", request.path}};
  return {404, json::dump_compact(body)};
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Server Error";
  }
}

// Sends the whole answer or fails. A failure midway can leave the client with part of it.
Status write_ipc_response(int fd, const Response& response) {
  // The line feed is added before the size is taken, so Content-Length includes it: the body "ok"
  // is announced as 3.
  const std::string body = response.body + "\n";
  const std::string bytes = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      response.status, reason_phrase(response.status), body.size(), body);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; otherwise SIGPIPE could
    // end the process. A send may also take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("io_failed", errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The answer leaves before the socket closes, and a client still sending (a body that was never
// read) must not turn the close into a reset that discards it: stop writing, then drop what is
// still arriving for a moment.
void close_gently(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(200);
  char sink[4096];
  std::size_t dropped = 0;
  // Draining ends at about 256 KiB, after 200 ms or when the peer closes, whichever comes first,
  // so a client that keeps sending cannot hold the thread.
  while (dropped < 262144) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

// Reads the request up to its body; a Response when it is refused before the body.
Result<std::optional<Response>> read_request_head(ConnectionReader& reader, Request& request,
                                                  const Listener& listener) {
  const std::string request_line = TRY(reader.read_line());
  auto words = text::split_white_space(request_line);
  // Missing words leave the fields empty, which matches no route. The words after the second, such
  // as the HTTP version, are not looked at.
  if (words.size() > 0) request.method = std::string(words[0]);
  if (words.size() > 1) request.path = std::string(words[1]);
  std::size_t header_bytes = 0;
  while (true) {
    std::string line = TRY(reader.read_line());
    // An empty string is the end of the stream and a line of white space is the blank separator;
    // both end the headers.
    if (line.empty() || text::trim(line).empty()) break;
    header_bytes += line.size();
    if (header_bytes > kMaxHeaderBytes) return std::optional<Response>(bad_request());
    std::optional<Response> refused = take_header(request, line);
    secure_zero(line.data(), line.size());  // it may have held the token
    if (refused) return refused;
  }
  // Checked before the body is read, so a caller without the token cannot make the server wait for
  // or store one.
  if (is_protected(request.path) && !authorized(request, listener))
    return std::optional<Response>(Response{401, R"({"error":"unauthorized"})"});
  return std::optional<Response>();
}

// An error returned from here means that no complete answer was sent; refusals such as 400 or 401
// are written as answers and count as served.
Status serve_request(int fd, const Listener& listener) {
  const Clock::time_point deadline = Clock::now() + listener.limits.request_deadline;
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  const timeval tv{static_cast<time_t>(listener.limits.io_timeout.count() / 1000),
                   static_cast<suseconds_t>(listener.limits.io_timeout.count() % 1000 * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail("io_failed", errno_text(errno));
  ConnectionReader reader(fd, listener.limits.io_timeout, deadline);
  Request request;
  std::optional<Response> refused = TRY(read_request_head(reader, request, listener));
  if (refused) return write_ipc_response(fd, *refused);
  // Without a Content-Length the body stays empty and no bytes are waited for.
  if (request.content_length) request.body = TRY(reader.read_exact(*request.content_length));
  return write_ipc_response(fd, route_local_ipc_request(request, listener));
}

// Owns the descriptor and one unit of the active count. Nothing joins this thread, so whatever
// fails has to be handled in here.
void serve_local_ipc_connection(fs::UniqueFd connection, std::shared_ptr<Listener> listener) {
  Status served = [&]() -> Status {
    try {
      return serve_request(connection.get(), *listener);
    } catch (const std::exception& e) {  // one connection's failure must not end the process
      return fail("io_failed", e.what());
    }
  }();
  // The gentle close is for answered requests; after a failure the socket is closed directly.
  if (!served) diagnostic_line("[local-ipc] handler error: " + served.error().message);
  else close_gently(connection.get());
  // Closes the socket before giving up the slot, so the count never falls below the number of
  // connections still open here.
  connection.reset();
  listener->active.fetch_sub(1);
}

void local_ipc_accept_loop(std::shared_ptr<Listener> listener) {
  while (true) {
    int fd = ::accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      diagnostic_line("[local-ipc] accept failed: " + errno_text(errno));
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy loop while out of descriptors
      continue;
    }
    fs::UniqueFd connection(fd);
    // Over the bound the connection is closed at once, before any thread exists for it.
    if (listener->active.fetch_add(1) >= listener->limits.max_connections) {
      listener->active.fetch_sub(1);
      continue;
    }
    try {
      std::thread(serve_local_ipc_connection, std::move(connection), listener).detach();
    } catch (const std::system_error& e) {
      // The connection thread never ran and so cannot give back its slot; without this, each
      // failed start would lower the capacity for good.
      listener->active.fetch_sub(1);
      diagnostic_line(std::string("[local-ipc] connection thread did not start: ") + e.what());
    }
  }
}

// Returns a socket that is already listening, and stores its port in the argument only on success.
Result<fs::UniqueFd> bind_loopback(std::uint16_t& port) {
  fs::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail("io_failed", errno_text(errno));
  int one = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("io_failed", errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("io_failed", errno_text(errno));
  if (::listen(s.get(), 128) != 0) return fail("io_failed", errno_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("io_failed", errno_text(errno));
  port = ntohs(addr.sin_port);
  return s;
}

// The listener thread lives until the process ends; nothing joins it.
std::vector<runtime::NamedThread>& listener_threads() {
  // Allocated and never deleted, so no destructor touches the thread handles at exit while the
  // accept loop is still running.
  static auto* threads = new std::vector<runtime::NamedThread>();
  return *threads;
}

}  // namespace

// Returns once the loop's thread has started. A null app makes each request look up the process's
// shell. If a step fails, the shared Listener goes away and its socket closes with it.
Result<EndpointState> start_local_ipc_at(const std::filesystem::path& state_path, shell::AppShell* app,
                                         const LocalIpcLimits& limits) {
  auto listener = std::make_shared<Listener>();
  std::uint16_t port = 0;
  listener->socket = TRY(bind_loopback(port));
  EndpointState published = TRY(publish_endpoint_state(state_path, port));
  // Must be set before the thread starts, as must the two fields below, because the threads read
  // them without a lock.
  listener->token = published.token;
  listener->app = app;
  listener->limits = limits;
  diagnostic_line(fmt::format("[local-ipc] listening on 127.0.0.1:{}", port));
  auto thread = runtime::spawn_named("orrivel-local-ipc", [listener] { local_ipc_accept_loop(listener); });
  if (!thread) return fail(thread.error());
  listener_threads().push_back(std::move(*thread));
  return published;
}

// Reports a failure in the log and returns normally, so the application carries on without local
// IPC.
void start_local_ipc() {
  Result<EndpointState> started = [&]() -> Result<EndpointState> {
    const std::filesystem::path path = TRY(local_ipc_endpoint_path());
    return start_local_ipc_at(path, nullptr);
  }();
  if (!started) diagnostic_line("[local-ipc] failed to start: " + started.error().message);
}

}  // namespace orrivel::local_ipc
