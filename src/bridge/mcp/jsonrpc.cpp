// The JSON-RPC client: the envelope and its id, the credential header, both transports and the two
// methods. The loopback transport is a small HTTP/1.1 client of its own: its request bytes and
// its reading rules are fixed, which a general client would not keep.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bridge/fsutil.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/keyring.h"
#include "bridge/mcp.h"
#include "bridge/text.h"

namespace orrivel::mcp {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The two transports draw their ids from this one counter, so no two requests of this process
// share an id. fetch_add hands out the value before the addition, which makes the first id 1.
std::atomic<std::uint64_t> next_request_id{1};

constexpr std::chrono::seconds kExchangeTimeout{30};
// Read buffer on the stack of read_until_eof; it sets the size of one recv, not a limit on the
// answer.
constexpr std::size_t kReadChunk = 16'384;
// kMaxBody plus 65,536 bytes: 8,388,608 + 65,536 = 8,454,144. The surplus leaves room for the
// response head and the chunk framing, which count here but not towards the body.
constexpr std::size_t kMaxRawResponse = 8'454'144;
constexpr std::size_t kMaxBody = 8'388'608;

McpError from_outbound(const OutboundError& e) { return ErrorRecord{e.code, e.message}; }

// Turns the lease check into a form that TRY can pass on. The request functions repeat it after
// steps that may take time, so that a lease ended meanwhile stops the exchange before its next
// effect or before its answer is used.
std::expected<void, McpError> lease_ok(const OutboundLease& lease) {
  if (auto ok = check_outbound_lease(lease); !ok) return std::unexpected(from_outbound(ok.error()));
  return {};
}

// The assignments follow the sorted order in which nlohmann::json stores object keys, so
// reordering these lines does not change the envelope. The id is a JSON number, which
// mcp_tools_call relies on when it reads the echoed id back.
std::string encode_envelope(std::uint64_t id, std::string_view method, const json& params) {
  json envelope = json::object();
  envelope["id"] = id;
  envelope["jsonrpc"] = "2.0";
  envelope["method"] = std::string(method);
  envelope["params"] = params;
  return orrivel::json::dump_compact(envelope);
}

// Order is Accept, then the credential, then the entry's own headers as configured. The credential
// is taken by value so that the secret is moved into the list rather than copied. Nothing is
// filtered here: loopback_request does its own checks on the result.
HeaderList request_headers(const McpServer& entry, std::optional<std::pair<std::string, std::string>> credential) {
  HeaderList headers;
  headers.emplace_back("Accept", "application/json");
  if (credential) headers.push_back(std::move(*credential));
  if (entry.headers)
    for (const auto& [name, value] : *entry.headers) headers.emplace_back(name, value);
  return headers;
}

// Both transports end here. UTF-8 is checked before parsing so that a bad encoding gets its own
// message instead of a JSON syntax error. A repeated key in an answer is tolerated, because
// refusing it would fail calls to servers that are merely untidy.
Result<json> decode_body(std::string_view body) {
  if (auto bad = text::utf8_error(body)) return fail(mcp_transport_error("non-utf8 response: " + *bad));
  orrivel::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  auto value = orrivel::json::parse_strict(body, options);
  if (!value) return fail(mcp_transport_error("invalid JSON response: " + value.error().message));
  return std::move(*value);
}

// ---- Transport "http" ----

Result<json> http_request(const McpServer& entry, OutboundLease& lease, std::string_view method, const json& params) {
  if (check_loopback_mcp_url(entry.url))
    return fail(mcp_config_error_owned(
        "MCP server " + entry.name +
        " points at a local address over plain http; register it as a loopback_http server from Lumivane settings "
        "so the host can sign and pin it (agent-added endpoints remain public HTTPS only)"));
  // The destination is resolved once, under the lease, and handed to the send together with the
  // request. An id is drawn only afterwards, so a URL that is refused or does not resolve uses
  // none up.
  auto endpoint = validate_endpoint_url(entry.url);
  if (!endpoint) return fail(from_outbound(endpoint.error()));
  auto destination = resolve_destination_under_lease(*endpoint, lease);
  if (!destination) return fail(from_outbound(destination.error()));

  const std::uint64_t id = next_request_id.fetch_add(1);
  std::string body = encode_envelope(id, method, params);

  // Checked before the credential is resolved, so that an ended lease does not cause a keyring
  // look-up.
  TRY(lease_ok(lease));
  auto credential = TRY(resolve_auth_value_ref(entry));
  // A keyring look-up may take a while.
  TRY(lease_ok(lease));

  OutboundRequest request =
      json_request(endpoint->canonical_url, request_headers(entry, std::move(credential)), std::move(body));
  const OutboundLimits limits{.timeout = kExchangeTimeout,
                              .max_request_body = 1'048'576,
                              .max_response_body = kMaxBody,
                              .max_header_bytes = 32'768,
                              .max_request_headers = 32,
                              .max_response_headers = 64,
                              .max_redirects = 3};
  // One deadline for the whole send: redirects share it rather than each taking 30 s anew.
  auto response = send_pinned_request_by(request, *destination, limits, lease, Clock::now() + kExchangeTimeout);
  if (!response) return fail(from_outbound(response.error()));
  TRY(lease_ok(lease));
  // Judged before the body is decoded: an error page that is not JSON is reported by its HTTP
  // status, not as a parse failure.
  if (response->status < 200 || response->status > 299)
    return fail(mcp_transport_error("MCP endpoint returned HTTP " + std::to_string(response->status)));
  json value = TRY(decode_body(response->body));
  TRY(lease_ok(lease));
  return value;
}

// ---- Transport "loopback_http" ----

// Raw request lines: a CR, LF or NUL in a header would split or end a line.
bool header_text_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

// ready also covers an error or hang-up on the descriptor, which the caller's next socket call
// reports. With failed, errno still holds poll's error. lease_ended carries no reason, so callers
// ask lease_ok for the error to return.
enum class Wait { ready, timed_out, lease_ended, failed };

// Waits for `events` on fd until the deadline or the lease's end, whichever comes first. The
// halt ends the wait at once rather than after the exchange's own time-out.
Wait wait_for(int fd, short events, Clock::time_point deadline, const OutboundLease& lease) {
  int cancel_fd = lease.cancel_token().fd();
  for (;;) {
    if (lease_cancel_reason(lease)) return Wait::lease_ended;
    const auto now = Clock::now();
    if (now >= deadline) return Wait::timed_out;
    // The cast drops fractions of a millisecond. With 0.4 ms left it gives 0, and poll would
    // return at once, over and over, until the deadline; the added 1 makes it sleep instead.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without a token to wait on, the lease is looked at again every 50 ms.
    if (cancel_fd < 0) left = std::min<long long>(left, 50);
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    const int n = ::poll(fds, cancel_fd < 0 ? 1 : 2, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    // The socket is looked at before the token, so data that arrives together with a cancellation
    // is still reported as ready. When poll merely timed out, the loop goes round and the checks
    // at its top decide.
    if (fds[0].revents != 0) return Wait::ready;
    // The token fired on a move that left this lease valid (it stays readable): go on looking
    // at the lease by time instead.
    if (n > 0 && !lease_cancel_reason(lease)) cancel_fd = -1;
  }
}

// Opens a non-blocking socket to the given address. Non-blocking is essential: connect, send and
// recv would otherwise block in the kernel, where neither the deadline nor the end of the lease
// could interrupt them. The descriptor closes itself on each error return. Connect, write and read
// each start a 30 s deadline of their own, unlike the single deadline of http_request.
Result<fs::UniqueFd> connect_loopback(const SocketAddress& address, const OutboundLease& lease) {
  // Zeroed so that the fields not set below, such as the IPv6 flow label and scope id, are 0.
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (address.ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, address.ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    std::memcpy(&in6->sin6_addr, address.ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  fs::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(mcp_transport_error(std::string("loopback MCP connect failed: ") + std::strerror(errno)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect that has not finished yet; any
    // other error is final.
    if (errno != EINPROGRESS)
      return fail(mcp_transport_error(std::string("loopback MCP connect failed: ") + std::strerror(errno)));
    switch (wait_for(fd.get(), POLLOUT, Clock::now() + kExchangeTimeout, lease)) {
      case Wait::ready: break;
      case Wait::timed_out: return fail(mcp_transport_error_text("loopback MCP connect timed out"));
      case Wait::lease_ended: TRY(lease_ok(lease)); break;
      case Wait::failed:
        return fail(mcp_transport_error(std::string("loopback MCP connect failed: ") + std::strerror(errno)));
    }
    // A socket becomes writable when its connect fails as well as when it succeeds, so readiness
    // alone proves nothing. SO_ERROR holds the real outcome, with 0 for success; errno is not set
    // by it, hence strerror(err).
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return fail(mcp_transport_error(std::string("loopback MCP connect failed: ") + std::strerror(err)));
  }
  return fd;
}

// Sends first and waits only when the socket takes no more bytes. A partial send is normal: the
// sent prefix is dropped and the loop goes on with the rest.
Status write_all(int fd, std::string_view bytes, const OutboundLease& lease) {
  const auto deadline = Clock::now() + kExchangeTimeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the whole process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return fail(mcp_transport_error(std::string("loopback MCP write failed: ") + std::strerror(errno)));
    switch (wait_for(fd, POLLOUT, deadline, lease)) {
      case Wait::ready: break;
      case Wait::timed_out: return fail(mcp_transport_error_text("loopback MCP write timed out"));
      case Wait::lease_ended: TRY(lease_ok(lease)); break;
      case Wait::failed:
        return fail(mcp_transport_error(std::string("loopback MCP write failed: ") + std::strerror(errno)));
    }
  }
  return {};
}

// The end of the answer is the server closing the connection, which the request asks for with
// "Connection: close". Content-Length is not consulted, so a server that answers but keeps the
// connection open runs into the read time-out.
Result<std::string> read_until_eof(int fd, const OutboundLease& lease) {
  const auto deadline = Clock::now() + kExchangeTimeout;
  std::string response;
  char buffer[kReadChunk];
  for (;;) {
    switch (wait_for(fd, POLLIN, deadline, lease)) {
      case Wait::ready: break;
      case Wait::timed_out: return fail(mcp_transport_error_text("loopback MCP read timed out"));
      case Wait::lease_ended: TRY(lease_ok(lease)); continue;
      case Wait::failed:
        return fail(mcp_transport_error(std::string("loopback MCP read failed: ") + std::strerror(errno)));
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return response;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(mcp_transport_error(std::string("loopback MCP read failed: ") + std::strerror(errno)));
    }
    response.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so the buffer can pass the limit by at most one chunk of 16,384
    // bytes before the read is given up.
    if (response.size() > kMaxRawResponse)
      return fail(mcp_transport_error_text("loopback MCP response exceeded its bound"));
  }
}

std::string_view trim_ws(std::string_view s) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the whole of `s` as a number or gives nullopt. One leading "+" is accepted, which
// from_chars alone would refuse. Empty text, a "-", trailing characters and overflow all fail:
// "12x" stops early, and "65536" does not fit the uint16_t used for a status. In base 16 a "0x"
// prefix fails too, as parsing stops at the x.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Joins the chunks of a body. For "4\r\nWiki\r\n0\r\n\r\n" the first line ends at 1, the data
// starts at 3, and pos moves to 7 and then past the line end to 9, where size 0 returns "Wiki".
// Whatever follows the zero chunk, such as trailers, is ignored. pos never exceeds body.size(), so
// the subtractions cannot wrap.
Result<std::string> decode_chunked(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    if (body.size() - pos < 2) return fail(mcp_transport_error_text("malformed chunked body"));
    const std::size_t eol = body.find("\r\n", pos);
    if (eol == body.npos) return fail(mcp_transport_error_text("malformed chunked body"));
    std::string_view line = body.substr(pos, eol - pos);
    if (!text::is_valid_utf8(line)) return fail(mcp_transport_error_text("malformed chunk size"));
    // Text after ";" is a chunk extension and is dropped: "1a;x=y" is read as 1a, which is 26
    // bytes.
    if (auto semi = line.find(';'); semi != line.npos) line = line.substr(0, semi);
    const auto size = parse_unsigned<std::uint64_t>(trim_ws(line), 16);
    if (!size) return fail(mcp_transport_error_text("malformed chunk size"));
    if (*size == 0) return out;
    const std::size_t data = eol + 2;
    // Compared against what remains rather than as data + *size, because a huge size from the
    // server could overflow that sum and pass.
    if (*size > body.size() - data) return fail(mcp_transport_error_text("truncated chunked body"));
    out.append(body.substr(data, *size));
    if (out.size() > kMaxBody) return fail(mcp_transport_error_text("loopback MCP response body exceeded its bound"));
    // The two bytes after the data are skipped, whatever they are.
    pos = data + *size;
    if (body.size() - pos < 2) return fail(mcp_transport_error_text("malformed chunked body"));
    pos += 2;
  }
}

struct LoopbackResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Splits at the first empty line. The head becomes valid UTF-8 with bad bytes replaced, as it is
// only searched for text; the body stays a view of the raw bytes, so that decode_body judges
// exactly what arrived.
Result<LoopbackResponse> parse_loopback_response(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == raw.npos) return fail(mcp_transport_error_text("loopback MCP response had no header terminator"));
  const std::string head = text::lossy_utf8(raw.substr(0, end));
  std::string_view body = raw.substr(end + 4);

  std::string_view status_line = std::string_view(head).substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < status_line.size();) {
    while (i < status_line.size() && std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
    const std::size_t start = i;
    while (i < status_line.size() && !std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
    if (i > start) words.push_back(status_line.substr(start, i - start));
  }
  // The second word is the status: "HTTP/1.1 200 OK" gives 200. The first word is not examined,
  // and the reason phrase may be missing.
  const auto status = words.size() >= 2 ? parse_unsigned<std::uint16_t>(words[1], 10) : std::nullopt;
  if (!status) return fail(mcp_transport_error_text("loopback MCP response status line was invalid"));
  if (*status >= 300 && *status <= 399)
    return fail(
        mcp_transport_error_text("loopback MCP endpoint answered with a redirect; redirects are not followed"));

  // Header names are case-insensitive, so each line is lower-cased (ASCII letters only) before the
  // comparison. Without a chunked encoding, everything after the head is the body, whatever
  // Content-Length says.
  bool chunked = false;
  std::string_view rest = head;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (line.size() >= 18 && line.starts_with("transfer-encoding:") && line.find("chunked") != line.npos)
      chunked = true;
  }
  LoopbackResponse out;
  out.status = *status;
  out.body = chunked ? TRY(decode_chunked(body)) : std::string(body);
  // Needed for the plain body: up to 65,536 bytes more than kMaxBody can get through
  // read_until_eof. decode_chunked has already applied the same limit to its output.
  if (out.body.size() > kMaxBody)
    return fail(mcp_transport_error_text("loopback MCP response body exceeded its bound"));
  return out;
}

// loopback_request writes these three itself, and drops a configured header of the same name
// without an error. A second Host or Content-Length would contradict the first, and another
// Connection value could keep the socket open, which read_until_eof needs closed.
bool is_own_header(std::string_view name) {
  return headers_equal_ignoring_case(name, "host") || headers_equal_ignoring_case(name, "content-length") ||
         headers_equal_ignoring_case(name, "connection");
}

Result<json> loopback_request(const McpServer& entry, OutboundLease& lease, std::string_view method,
                              const json& params) {
  // The registration is verified before anything else happens. The address it yields is the one
  // connected to and named in Host; the entry's URL contributes only the path and query.
  const SocketAddress address = TRY(verify_loopback_registration(entry));
  const LoopbackTarget target = TRY(check_loopback_mcp_url(entry.url));

  const std::uint64_t id = next_request_id.fetch_add(1);
  const std::string body = encode_envelope(id, method, params);

  TRY(lease_ok(lease));
  auto credential = TRY(resolve_auth_value_ref(entry));
  const HeaderList headers = request_headers(entry, std::move(credential));
  // Covers the credential as well, for example an environment variable whose value ends in a
  // newline. The messages name neither header nor value, so a secret does not end up in an error
  // text.
  for (const auto& [name, value] : headers) {
    if (!header_text_safe(name)) return fail(ErrorRecord{"header_invalid", "request header name is invalid"});
    if (!header_text_safe(value)) return fail(ErrorRecord{"header_invalid", "request header value is invalid"});
  }

  std::string request = "POST " + target.pathAndQuery + " HTTP/1.1\r\n";
  request += "Host: " + address.to_string() + "\r\n";
  request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n";
  for (const auto& [name, value] : headers)
    if (!is_own_header(name)) request += name + ": " + value + "\r\n";
  request += "\r\n";
  request += body;

  const fs::UniqueFd fd = TRY(connect_loopback(address, lease));
  TRY(write_all(fd.get(), request, lease));
  const std::string raw = TRY(read_until_eof(fd.get(), lease));
  const LoopbackResponse response = TRY(parse_loopback_response(raw));
  // An answer that came in while the lease was ending is discarded, even if it is complete.
  TRY(lease_ok(lease));
  if (response.status < 200 || response.status > 299)
    return fail(mcp_transport_error("loopback MCP endpoint returned HTTP " + std::to_string(response.status)));
  return decode_body(response.body);
}

// ---- Operations ----

Result<McpServer> find_server(std::string_view server) {
  // The registry is loaded for each call instead of being kept here. Names are compared exactly,
  // and the first entry with the name wins.
  const auto path = TRY(ensure_mcp_registry());
  std::vector<McpServer> entries = TRY(load_mcp_registry(path));
  for (McpServer& entry : entries)
    if (entry.name == server) return std::move(entry);
  return fail(unknown_mcp_server_error(server));
}

// The error of an answer that carries `error`, whatever its value.
std::optional<McpError> rpc_error(const json& response) {
  if (!response.is_object()) return std::nullopt;
  auto it = response.find("error");
  if (it == response.end()) return std::nullopt;
  // Used when `error` is not an object or lacks usable fields: "error": null or a bare string
  // gives "rpc_1" with this message. A fractional code, or one too large for int64_t, also stays
  // at -1.
  std::int64_t code = -1;
  std::string message = "unknown rpc error";
  if (it->is_object()) {
    if (auto c = it->find("code"); c != it->end()) {
      if (c->is_number_unsigned()) {
        const auto u = c->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) code = static_cast<std::int64_t>(u);
      } else if (c->is_number_integer()) {
        code = c->get<std::int64_t>();
      }
    }
    if (auto m = it->find("message"); m != it->end() && m->is_string()) message = m->get<std::string>();
  }
  // The magnitude as unsigned, so that the most negative code has one too.
  const std::uint64_t magnitude =
      code < 0 ? static_cast<std::uint64_t>(-(code + 1)) + 1 : static_cast<std::uint64_t>(code);
  // The sign is lost on purpose of the format: -32601 becomes -(-32601 + 1) + 1 = 32601, hence
  // "rpc_32601", the same as for a positive 32601.
  return ErrorRecord{"rpc_" + std::to_string(magnitude), std::move(message)};
}

}  // namespace

std::string_view mcp_keyring_account() { return kMcpKeyringAccount; }

// Reads the counter without drawing from it. Another thread may take this id before the caller
// sends anything, so it is no reservation.
std::uint64_t peek_next_mcp_request_id() { return next_request_id.load(); }

// Gives the header name and value to send. Success with an empty optional means the entry has no
// auth; a secret that cannot be obtained is an error, so a request never goes out silently without
// its credential. The secret is fetched before auth.kind is looked at.
Result<std::optional<std::pair<std::string, std::string>>> resolve_auth_value_ref(const McpServer& entry) {
  if (!entry.auth) return std::optional<std::pair<std::string, std::string>>{};
  const McpAuth& auth = *entry.auth;
  const std::string_view ref = auth.value_ref;
  std::string secret;
  // The numbers passed to substr are the lengths of the prefixes, colon included: 8, 4 and 9. They
  // must change together with the prefixes, which are matched case-sensitively.
  if (ref.starts_with("literal:")) {
    secret = std::string(ref.substr(8));
  } else if (ref.starts_with("env:")) {
    const std::string variable(ref.substr(4));
    const char* value = std::getenv(variable.c_str());
    if (!value) return fail(mcp_auth_error("env var " + variable + " unreadable: environment variable not found"));
    if (!text::is_valid_utf8(value))
      return fail(mcp_auth_error("env var " + variable + " unreadable: environment variable was not valid unicode"));
    secret = value;
  } else if (ref.starts_with("keychain:")) {
    const std::string service(ref.substr(9));
    auto found = keyring_lookup(service, kMcpKeyringAccount);
    if (!found) return fail(mcp_auth_error("libsecret lookup: " + credential_store_error_text(found.error())));
    if (!found->found)
      return fail(mcp_auth_error("secret " + service +
                                 " not found in the login keyring; re-run the connect step to store the token again"));
    secret = std::move(found->secret);
  } else {
    // Only the scheme is quoted: a reference pasted without one may be the secret itself.
    std::string shown = "(not shown)";
    std::size_t n = 0;
    // Counting may reach 33 so that a run longer than 32 can be told from one of exactly 32.
    // "vault:abc" shows "vault:", while "abc123", which has no colon, stays "(not shown)".
    while (n < ref.size() && n < 33 &&
           (std::isalnum(static_cast<unsigned char>(ref[n])) || ref[n] == '-' || ref[n] == '_'))
      ++n;
    if (n >= 1 && n <= 32 && n < ref.size() && ref[n] == ':') shown = std::string(ref.substr(0, n + 1));
    return fail(mcp_auth_error("unrecognized value_ref scheme " + shown + " (expected literal: / env: / keychain:)"));
  }
  // A bearer token gets the "Bearer " prefix and defaults to the Authorization header. Kind
  // "header" sends the secret as it is, and has no default name to fall back on.
  if (auth.kind == "bearer")
    return std::optional{std::pair{auth.header_name.value_or("Authorization"), "Bearer " + secret}};
  if (auth.kind == "header") {
    if (!auth.header_name) return fail(mcp_auth_error("auth.kind = \"header\" requires header_name"));
    return std::optional{std::pair{*auth.header_name, std::move(secret)}};
  }
  return fail(mcp_auth_error("unknown auth.kind " + auth.kind + " (expected \"bearer\" or \"header\")"));
}

// Returns the server's whole answer, including one that carries an `error` member: success here
// means only that the exchange worked. Callers must apply rpc_error themselves, as the two
// operations below do. It takes its own lease, in addition to any the caller holds.
Result<json> mcp_jsonrpc_request(const McpServer& entry, std::string_view method, const json& params) {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(from_outbound(lease.error()));
  if (entry.transport == kTransportLoopbackHttp) return loopback_request(entry, *lease, method, params);
  if (entry.transport == kTransportHttp) return http_request(entry, *lease, method, params);
  return fail(mcp_transport_error("transport " + entry.transport +
                                  " is not supported (use \"http\" for public HTTPS servers or a host-registered "
                                  "\"loopback_http\" server)"));
}

// Lenient by design of its checks: an answer without an array at /result/tools gives an empty
// list, and a tool that is no object or has no string name is skipped. An error answer would
// therefore look like a server without tools, so rpc_error has to run first. The server's order is
// kept.
std::vector<McpToolDescriptor> collect_mcp_tools(const json& response) {
  std::vector<McpToolDescriptor> tools;
  const json::json_pointer pointer("/result/tools");
  // contains must come first, since at() throws when the pointer leads nowhere.
  if (!response.contains(pointer) || !response.at(pointer).is_array()) return tools;
  for (const json& tool : response.at(pointer)) {
    if (!tool.is_object()) continue;
    auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) continue;
    McpToolDescriptor d;
    d.name = name->get<std::string>();
    if (auto desc = tool.find("description"); desc != tool.end() && desc->is_string())
      d.description = desc->get<std::string>();
    if (auto schema = tool.find("inputSchema"); schema != tool.end()) d.inputSchema = *schema;
    tools.push_back(std::move(d));
  }
  return tools;
}

// The lease is taken before the registry is read and checked again until the result is returned,
// so the list belongs to one unbroken lease, not just the HTTP exchange inside it.
Result<McpToolList> mcp_list_server_tools(std::string_view server) {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(from_outbound(lease.error()));
  const McpServer entry = TRY(find_server(server));
  const json response = TRY(mcp_jsonrpc_request(entry, "tools/list", json::object()));
  TRY(lease_ok(*lease));
  // An error answer is a failure, not a server without tools.
  if (auto error = rpc_error(response)) return fail(std::move(*error));
  McpToolList out;
  out.server = std::string(server);
  out.tools = collect_mcp_tools(response);
  TRY(lease_ok(*lease));
  return out;
}

// Two kinds of failure are kept apart. An `error` in the answer fails the call, whereas a tool
// that ran and reported trouble comes back as a successful outcome with isError set, its
// explanation in content.
Result<McpToolCallOutcome> mcp_tools_call(std::string_view server, std::string_view tool, const json& arguments) {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(from_outbound(lease.error()));
  const McpServer entry = TRY(find_server(server));
  json params = json::object();
  params["arguments"] = arguments;
  params["name"] = std::string(tool);
  const json response = TRY(mcp_jsonrpc_request(entry, "tools/call", params));
  TRY(lease_ok(*lease));
  if (auto error = rpc_error(response)) return fail(std::move(*error));

  McpToolCallOutcome out;
  out.server = std::string(server);
  out.tool = std::string(tool);
  // Points into `response`, so it is valid only while that local lives. It stays null when
  // `result` is missing or not an object, and the outcome then keeps its default isError and
  // content.
  const json* result = nullptr;
  if (response.is_object())
    if (auto it = response.find("result"); it != response.end() && it->is_object()) result = &*it;
  if (result) {
    if (auto e = result->find("isError"); e != result->end() && e->is_boolean()) out.isError = e->get<bool>();
    if (auto c = result->find("content"); c != result->end()) out.content = *c;
  }
  // The id is taken from the answer, not from the request sent. If the server returns it as a
  // string or leaves it out, requestId keeps its default.
  if (response.is_object())
    if (auto id = response.find("id"); id != response.end() && id->is_number_unsigned())
      out.requestId = id->get<std::uint64_t>();
  TRY(lease_ok(*lease));
  return out;
}

}  // namespace orrivel::mcp
