// The Microsoft sign-in: PKCE values, the one-shot loopback listener, the system browser, the
// callback with its page, the code exchanged for tokens and the account read from "/me".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/endpoint_validation.h"
#include "bridge/fsutil.h"
#include "bridge/microsoft_graph.h"
#include "bridge/microsoft_graph/internal.h"
#include "bridge/process.h"
#include "bridge/runtime.h"
#include "bridge/secure_random.h"
#include "bridge/socket_owner.h"
#include "bridge/text.h"

namespace orrivel::microsoft_graph {

namespace {

using SignInClock = std::chrono::steady_clock;

constexpr std::size_t kVerifierRandomBytes = 64;  // 86 characters once encoded
constexpr std::size_t kStateRandomBytes = 16;     // 22 characters once encoded
// The limit for one connection's request over all its reads, not for a single read.
constexpr std::size_t kCallbackReadBytes = 8192;
constexpr std::chrono::seconds kCallbackConnectionRead{5};
constexpr std::size_t kCallbackOpenConnections = 16;
constexpr int kCallbackBacklog = 16;
// Used both to build the redirect address and to recognise the request that comes back, so the two
// cannot drift apart.
constexpr std::string_view kRedirectPath = "/oauth/callback";
constexpr std::string_view kXdgOpenStartPrefix = "could not start xdg-open: ";

constexpr std::string_view kConfigMissingText =
    "Microsoft sign-in isn't enabled yet in this beta. The desktop app needs an Azure App Registration client ID "
    "to start the OAuth flow. If you have one (Microsoft Entra \u2192 App registrations \u2192 Overview \u2192 "
    "Application (client) ID), paste it below; we'll save it locally and use it for sign-in. Otherwise this will "
    "be enabled for everyone in a later release.";
constexpr std::string_view kSignInTimeoutText = "OAuth flow timed out. Click Connect to try again.";

// Decided once: the card of the identity pages' dark theme, centred in the viewport.
constexpr std::string_view kCallbackPageHtml =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Lumivane \u2014 connected</title>\n"
    "<style>\n"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#0a1118;color:#cdfff0;font:15px system-ui,sans-serif}\n"
    ".card{padding:28px 36px;border:1px solid rgba(125,249,255,0.4);border-radius:12px;"
    "background:rgba(125,249,255,0.05)}\n"
    "h1{color:#7df9ff;font-size:22px;margin:0 0 10px}\n"
    "p{color:#9aa9b3;margin:6px 0}\n"
    "p.small{font-size:11px;opacity:0.6}\n"
    "</style></head>\n"
    "<body><div class=\"card\"><h1>\u2713 Microsoft account connected</h1>"
    "<p>You can close this tab and return to Lumivane.</p>"
    "<p class=\"small\">Window will close itself in 3 seconds.</p></div>\n"
    "<script>setTimeout(function(){window.close();},3000);</script></body></html>\n";

// The challenge and state go out in the browser's address. The verifier stays in the process until
// exchange_code sends it, which lets the server tell that the code is redeemed by whoever began
// the flow.
struct PkceValues {
  std::string verifier;
  std::string challenge;
  std::string state;
};

// `n` counts random bytes, not characters; the encoded text is about a third longer and needs no
// escaping in a URL.
std::string signin_random_base64url(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  secure_random_bytes(bytes);
  return base64url_encode(std::span<const std::uint8_t>(bytes));
}

PkceValues make_pkce_values() {
  PkceValues values;
  values.verifier = signin_random_base64url(kVerifierRandomBytes);
  // The hash is taken over the encoded verifier text, not over the random bytes behind it, because
  // the server hashes the text it receives. Hashing the bytes would make every exchange fail.
  const Sha256 digest = sha256(values.verifier);
  values.challenge = base64url_encode(std::span<const std::uint8_t>(digest));
  values.state = signin_random_base64url(kStateRandomBytes);
  return values;
}

// The port is kept beside the socket because the redirect address has to name the one that was
// actually bound.
struct CallbackListener {
  fs::UniqueFd fd;
  std::uint16_t port = 0;
};

// Gives no socket on any failure, whatever its cause, so that bind_callback_listener simply moves
// on to the next port. The listener is non-blocking: a connection that vanishes between poll and
// accept must not leave accept waiting.
std::optional<fs::UniqueFd> listen_on_loopback(std::uint16_t port) {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::nullopt;
  // A flow that just ended leaves its connection in TIME_WAIT; the next one may take the port.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Bound to the loopback address alone, so other machines cannot connect to the port.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  if (::listen(fd.get(), kCallbackBacklog) != 0) return std::nullopt;
  return fd;
}

Result<CallbackListener> bind_callback_listener() {
  // Takes the lowest port that can be bound. The counter is wider than a port number, so stepping
  // past the last one cannot wrap to 0 even if the range ended at 65535.
  for (std::uint32_t port = kCallbackFirstPort; port <= kCallbackLastPort; ++port)
    if (auto fd = listen_on_loopback(static_cast<std::uint16_t>(port)))
      return CallbackListener{std::move(*fd), static_cast<std::uint16_t>(port)};
  return fail(io_error("no free port in " + std::to_string(kCallbackFirstPort) + ".." +
                       std::to_string(kCallbackLastPort)));
}

// Each value is escaped, while `login_base` is taken as it is, having been checked by
// ms_endpoint_setting. "response_mode=query" matters: receive_callback reads the request line
// only, and a browser never sends a fragment to a server.
std::string authorize_url(std::string_view login_base, std::string_view client_id, std::string_view redirect_uri,
                          std::string_view scope_text, const PkceValues& pkce) {
  return std::string(login_base) + "/authorize?client_id=" + form_urlencode(client_id) +
         "&response_type=code&redirect_uri=" + form_urlencode(redirect_uri) +
         "&response_mode=query&scope=" + form_urlencode(scope_text) + "&state=" + form_urlencode(pkce.state) +
         "&code_challenge=" + form_urlencode(pkce.challenge) + "&code_challenge_method=S256";
}

// The browser is started and let go at once: it lives on after the flow, and its opener is
// reaped whenever it ends.
Status open_system_browser(const std::string& url) {
  process::RunOptions options;
  options.argv = {"xdg-open", url};
  options.timeout = std::chrono::milliseconds(0);
  options.detach_on_timeout = true;
  options.leave_group_running = true;
  options.inherit_env = true;
  options.stdout_capture.head = 0;
  options.stderr_capture.head = 0;
  auto run = process::run(options);
  // Only a failure of the run itself is reported; the opener's exit status is not looked at. If no
  // browser appears, the flow ends at the callback deadline.
  if (!run) {
    std::string_view detail = run.error().message;
    // Avoids naming the program twice: "could not start xdg-open: X" is reported as "xdg-open: X".
    if (detail.starts_with(kXdgOpenStartPrefix)) detail.remove_prefix(kXdgOpenStartPrefix.size());
    return fail(io_error("xdg-open: " + std::string(detail)));
  }
  return {};
}

// The time left as a poll timeout. It is rounded up because 0.4 ms cut to 0 would make the loop
// spin until the deadline. A passed deadline gives 0, since poll takes a negative value as no
// limit, and the cap keeps the number within an int.
int remaining_poll_ms(SignInClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SignInClock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// The accept errors after which the listener is simply polled again: an interrupted or empty
// call, and the pending network errors of one new connection that Linux passes on to accept
// (that connection is gone, the listener is not).
bool accept_error_spares_the_listener(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second label for it would not compile.
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    // Errors such as EMFILE end the sign-in. The waiting connection would stay in the queue and
    // poll would report it again at once, so retrying would only spin.
    default:
      return false;
  }
}

struct CallbackConnection {
  fs::UniqueFd fd;
  SignInClock::time_point until;  // its own read limit, never past the flow's deadline
  std::string request;
};

// The next waiting connection, or none when the peer left first or belongs to another user (or
// its owner cannot be told): such a peer is closed before a byte is read or sent.
Result<std::optional<CallbackConnection>> accept_callback_connection(const CallbackListener& listener,
                                                                      SignInClock::time_point deadline) {
  // The flag keeps the connection from being inherited by programs started later.
  fs::UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted.valid()) {
    if (accept_error_spares_the_listener(errno)) return std::nullopt;
    return fail(io_error("accept: " + errno_text(errno)));
  }
  const auto own = net::peer_is_own_user(accepted.get());
  if (!own || !*own) return std::nullopt;
  // A connection accepted two seconds before the deadline gets those two seconds, not the full
  // five.
  const SignInClock::time_point until = std::min(deadline, SignInClock::now() + kCallbackConnectionRead);
  return CallbackConnection{std::move(accepted), until, {}};
}

// `waiting` keeps the connection open for another read, `ended` closes it, and `request_line`
// means that its request can be judged now.
enum class CallbackRead { waiting, ended, request_line };

// Reads what has arrived, up to kCallbackReadBytes in all: `request_line` once the end of the
// request line (the only part the flow reads) or the limit is reached, `ended` when the peer left
// or its connection failed.
CallbackRead read_callback_bytes(CallbackConnection& connection) {
  std::array<char, kCallbackReadBytes> chunk{};
  // Asks only for what is left of the limit: after 3000 bytes at most 5192 more. The size cannot
  // reach 0, which would look like a closed peer, because a full request is answered and closed in
  // the same round. MSG_DONTWAIT is needed since the accepted socket itself is a blocking one.
  const ssize_t n =
      ::recv(connection.fd.get(), chunk.data(), kCallbackReadBytes - connection.request.size(), MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? CallbackRead::waiting
                                                                             : CallbackRead::ended;
  if (n == 0) return CallbackRead::ended;
  connection.request.append(chunk.data(), static_cast<std::size_t>(n));
  // The whole buffer is searched, not just the new bytes, so a line end split between two reads is
  // still found.
  return connection.request.size() >= kCallbackReadBytes || connection.request.find("\r\n") != std::string::npos
             ? CallbackRead::request_line
             : CallbackRead::waiting;
}

// Repeats until all bytes are out, as one send may take only part of them. MSG_NOSIGNAL turns a
// departed peer into an error instead of a SIGPIPE that could end the process. The sending side is
// shut down afterwards; closing the socket is left to the caller.
void send_all(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the peer left: the flow goes on with what it read
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(connection, SHUT_WR);
}

void answer_callback(int connection) {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  // The length is in bytes, as HTTP requires: the page's check mark is one character but three
  // bytes of UTF-8.
  answer += std::to_string(kCallbackPageHtml.size());
  answer += "\r\nConnection: close\r\n\r\n";
  answer += kCallbackPageHtml;
  send_all(connection, answer);
}

void answer_stray(int connection) {
  send_all(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// "GET /oauth/callback?code=a&state=b HTTP/1.1" gives "/oauth/callback". A line without a second
// word gives an empty path, which does not match the redirect path.
std::string_view request_path(std::string_view request_line) {
  const std::vector<std::string_view> words = text::split_white_space(request_line.substr(0, request_line.find("\r\n")));
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view();
  return target.substr(0, target.find('?'));
}

// Both tests must hold. A request without a state compares unequal, so a browser's own request for
// an icon, or a callback left over from an earlier flow, is answered as a stray and does not end
// the wait.
bool is_the_callback(std::string_view request, std::string_view expected_state) {
  return request_path(request) == kRedirectPath && detail::callback_parameters(request).state == expected_state;
}

// The earliest moment at which the loop has something to do without new input: dropping a
// connection whose time is up, or ending the flow.
SignInClock::time_point next_limit(const std::vector<CallbackConnection>& open, SignInClock::time_point deadline) {
  SignInClock::time_point next = deadline;
  for (const CallbackConnection& connection : open) next = std::min(next, connection.until);
  return next;
}

// Only this user's processes are served, and only the redirect path carrying the state this flow
// made is the callback. Connections are read side by side, each for a bounded time, so silent
// ones cannot keep the callback waiting; past kCallbackOpenConnections the oldest gives way. Any
// other request is told 404, and a connection that fails or leaves is closed: the wait goes on.
// Once the deadline has passed, what is ready is read one last time.
Result<std::string> receive_callback(const CallbackListener& listener, std::string_view expected_state,
                                     SignInClock::time_point deadline) {
  runtime::BlockingScope blocking;  // the person may take minutes in the browser
  std::vector<CallbackConnection> open;  // oldest first
  std::vector<pollfd> entries;
  for (;;) {
    // Decided before the poll, so that data already waiting when the deadline passes is still read
    // in this round before the flow gives up.
    const bool last_look = SignInClock::now() >= deadline;
    // The listener is entry 0 and open[i] is entry i + 1. The list is rebuilt in each round
    // because `open` changes between rounds.
    entries.assign(1, pollfd{listener.fd.get(), POLLIN, 0});
    for (const CallbackConnection& connection : open) entries.push_back(pollfd{connection.fd.get(), POLLIN, 0});
    const int wait_ms = last_look ? 0 : remaining_poll_ms(next_limit(open, deadline));
    const int ready = ::poll(entries.data(), entries.size(), wait_ms);
    // An interrupted poll is no failure: both uses of `revents` below are skipped and the next
    // round works out its timeout anew.
    if (ready < 0 && errno != EINTR) return fail(io_error("poll: " + errno_text(errno)));

    for (std::size_t i = 0; ready > 0 && i < open.size(); ++i) {
      if (entries[i + 1].revents == 0) continue;
      CallbackConnection& connection = open[i];
      switch (read_callback_bytes(connection)) {
        case CallbackRead::waiting:
          break;
        case CallbackRead::ended:
          // The connection is only marked by its closed socket and removed after the loop; erasing
          // it here would shift the ones behind it away from their poll entries.
          connection.fd.reset();
          break;
        case CallbackRead::request_line:
          if (is_the_callback(connection.request, expected_state)) {
            answer_callback(connection.fd.get());
            // An error sent by the sign-in server also ends the wait here, as long as it carries
            // the state; check_callback tells it from a code.
            return std::move(connection.request);
          }
          answer_stray(connection.fd.get());
          connection.fd.reset();
          break;
      }
    }
    const SignInClock::time_point now = SignInClock::now();
    // Removes the connections closed above and those whose time is up. One that has just been read
    // but is still incomplete at its limit goes too.
    std::erase_if(open, [now](const CallbackConnection& c) { return !c.fd.valid() || c.until <= now; });
    // Done after the reads, because a new connection has no poll entry yet. One is accepted per
    // round; others stay queued, and the next poll reports them.
    if (ready > 0 && entries[0].revents != 0) {
      if (auto accepted = TRY(accept_callback_connection(listener, deadline))) {
        open.push_back(std::move(*accepted));
        // New ones are added at the end, so the first is the oldest: when a seventeenth arrives,
        // the first of the sixteen before it is closed.
        if (open.size() > kCallbackOpenConnections) open.erase(open.begin());
      }
    }
    if (last_look) return fail(error_of_kind("timeout", std::string(kSignInTimeoutText)));
  }
}

struct CallbackCode {
  std::string code;
};

// The state was matched before the callback was taken as one.
Result<CallbackCode> check_callback(const detail::CallbackParameters& params) {
  // The error is looked at first, since a refused sign-in normally comes without a code and would
  // otherwise be reported as a malformed callback.
  if (params.error) return fail(auth_error(*params.error + ": " + params.error_description.value_or("")));
  if (!params.code) return fail(parse_error("no `code` in callback"));
  return CallbackCode{*params.code};
}

// An empty `refresh_token` means that none was sent, and an absent `scope` that the server did not
// name what it granted.
struct ExchangedTokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  std::optional<std::string> scope;
};

// Redeems the code for tokens. The client id and `redirect_uri` must be the ones sent in the
// authorization address, and `verifier` the one its challenge was made from, or the server refuses
// the code. That is why the caller passes the same values to both steps.
Result<ExchangedTokens> exchange_code(std::string_view login_base, std::string_view client_id, std::string_view code,
                                      std::string_view redirect_uri, std::string_view verifier,
                                      std::string_view scope_text) {
  GraphRequest request;
  request.method = "POST";
  request.url = std::string(login_base) + "/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "client_id=" + form_urlencode(client_id) + "&grant_type=authorization_code&code=" +
                 form_urlencode(code) + "&redirect_uri=" + form_urlencode(redirect_uri) +
                 "&code_verifier=" + form_urlencode(verifier) + "&scope=" + form_urlencode(scope_text);
  request.deadline_secs = kTokenExchangeDeadlineSecs;
  const GraphResponse response = TRY(guarded_oauth_step(request));
  if (response.status >= 400)
    return fail(auth_error("token exchange status=" + std::to_string(response.status) + ": " +
                           quoted_body(response.body)));
  auto reply = decode_token_response(response.body);
  if (!reply) return fail(parse_error("token JSON: " + reply.error().message));
  // An error wins over a token sent beside it.
  if (reply->error) return fail(auth_error(*reply->error + ": " + reply->error_description.value_or("")));
  if (!reply->access_token) return fail(auth_error("no access_token in response"));
  // The lifetime is counted from the arrival of the reply. A missing refresh token is no failure
  // yet: the access token works until it runs out, and ms_refresh_tokens then asks for a
  // reconnect.
  return ExchangedTokens{std::move(*reply->access_token), reply->refresh_token.value_or(std::string()),
                         saturating_add(now_secs(), reply->expires_in.value_or(kDefaultExpiresInSecs)),
                         std::move(reply->scope)};
}

// Who signed in; any failure here leaves both fields absent.
GraphMe read_signed_in_account(std::string_view access_token) {
  // The failures are swallowed because the tokens are already valid at this point; losing a
  // sign-in over a missing display name would be worse than showing none.
  auto base = graph_base_url();
  if (!base) return {};
  GraphRequest request;
  request.method = "GET";
  request.url = *base + "/me";
  request.headers = {{"Authorization", "Bearer " + std::string(access_token)}};
  request.deadline_secs = kMeDeadlineSecs;
  auto response = guarded_oauth_step(request);
  if (!response || response->status >= 400) return {};
  auto me = decode_graph_me(response->body);
  return me ? std::move(*me) : GraphMe{};
}

bool signin_is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only for characters that signin_is_hex_digit accepts; "F" gives 15, while anything else gives a
// meaningless number.
unsigned signin_hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

}  // namespace

// Takes a lease for this single request. The sign-in therefore holds none while the person is
// still in the browser, and each of its later requests has to obtain its own.
Result<GraphResponse> guarded_oauth_step(const GraphRequest& request) {
  OutboundLease lease = TRY(acquire_outbound_lease());
  return pinned_graph_request(request, lease);
}

// Returns the tokens without storing them; saving is the caller's step.
Result<StoredTokens> microsoft_oauth_connect(const std::vector<std::string>& extra_scopes) {
  return detail::oauth_connect_with_wait(extra_scopes, std::chrono::seconds(kCallbackWaitSecs));
}

namespace detail {

std::string decode_callback_value(std::string_view value) {
  std::string octets;
  octets.reserve(value.size());
  std::size_t pos = 0;
  while (pos < value.size()) {
    const char c = value[pos];
    if (c == '+') {
      octets += ' ';
      ++pos;
    } else if (c != '%') {
      octets += c;
      ++pos;
    } else if (pos + 2 < value.size() && signin_is_hex_digit(value[pos + 1]) &&
               signin_is_hex_digit(value[pos + 2])) {
      // Two digits make one octet: "%4A" is 4 * 16 + 10 = 74, the letter J.
      octets += static_cast<char>(signin_hex_value(value[pos + 1]) * 16 + signin_hex_value(value[pos + 2]));
      pos += 3;
    } else {
      // A broken escape: the "%" and up to two characters after it are dropped.
      ++pos;
      // Steps by whole characters, not bytes, so a multi-byte character is not cut in half.
      // "%zzab" leaves "ab", and "%4" at the end leaves nothing.
      for (int dropped = 0; dropped < 2 && pos < value.size(); ++dropped) (void)text::decode_next(value, pos);
    }
  }
  // Converted only after all octets are collected, because one character may span several escapes:
  // "%C3%A9" is a single letter.
  return text::lossy_utf8(octets);
}

CallbackParameters callback_parameters(std::string_view request_bytes) {
  const std::string request = text::lossy_utf8(request_bytes);
  std::string_view line = request;
  if (const std::size_t end = line.find("\r\n"); end != std::string_view::npos) line = line.substr(0, end);
  const std::vector<std::string_view> words = text::split_white_space(line);
  // The target is the second word of the request line. Without one, or without a "?" in it, the
  // query is empty and all four parameters stay absent.
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view();
  const std::size_t mark = target.find('?');
  std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

  CallbackParameters params;
  // Goes through the query piece by piece at each "&". An empty query passes through once and
  // finds nothing.
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // A piece without "=" is skipped, while "code=" gives a value that is present but empty. Names
    // are compared as sent, without decoding.
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      std::optional<std::string>* slot = key == "code"                ? &params.code
                                         : key == "state"             ? &params.state
                                         : key == "error"             ? &params.error
                                         : key == "error_description" ? &params.error_description
                                                                      : nullptr;
      // A repeated name overwrites the earlier value: "state=a&state=b" gives "b".
      if (slot) *slot = decode_callback_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::string sign_in_scope_text(const std::vector<std::string>& extra_scopes) {
  std::vector<std::string> scopes(kDefaultScopes.begin(), kDefaultScopes.end());
  // Each extra is compared with the growing list, so one given twice is added once. Case is
  // ignored: "mail.read" adds nothing beside "Mail.Read".
  for (const std::string& extra : extra_scopes) {
    bool present = false;
    for (const std::string& scope : scopes) present = present || headers_equal_ignoring_case(scope, extra);
    if (!present) scopes.push_back(extra);
  }
  return join_scopes(scopes);
}

std::string callback_page() { return std::string(kCallbackPageHtml); }

// Runs the sign-in from start to end and stops at the first step that fails, the account lookup
// excepted. The order matters: what can be checked locally comes before the browser opens, so the
// person is not sent to a page whose answer could not be used.
Result<StoredTokens> oauth_connect_with_wait(const std::vector<std::string>& extra_scopes,
                                             std::chrono::milliseconds callback_wait) {
  const std::string client_id = resolve_microsoft_client_id();
  // Tested before a port is taken or a browser started; an empty or malformed id gets the text
  // that explains how to supply one.
  if (!is_guid(client_id)) return fail(error_of_kind("config_missing", std::string(kConfigMissingText)));
  const PkceValues pkce = make_pkce_values();

  // Listening starts before the browser does. The port is needed for the redirect address, and a
  // callback that comes at once waits in the queue until receive_callback polls.
  const CallbackListener listener = TRY(bind_callback_listener());
  const std::string redirect_uri = "http://localhost:" + std::to_string(listener.port) + std::string(kRedirectPath);
  const std::string scope_text = sign_in_scope_text(extra_scopes);
  const std::string login_base = TRY(login_base_url());

  TRY(open_system_browser(authorize_url(login_base, client_id, redirect_uri, scope_text, pkce)));
  // Logs the redirect address only; the full authorization address would also put the state into
  // the log.
  std::fprintf(stderr, "[microsoft-oauth] opened browser for %s\n", redirect_uri.c_str());
  std::fflush(stderr);
  // Taken from the steady clock, so a change of the system time does not shorten or lengthen the
  // wait.
  const SignInClock::time_point deadline = SignInClock::now() + callback_wait;

  const std::string request = TRY(receive_callback(listener, pkce.state, deadline));
  const CallbackCode callback = TRY(check_callback(callback_parameters(request)));

  ExchangedTokens exchanged =
      TRY(exchange_code(login_base, client_id, callback.code, redirect_uri, pkce.verifier, scope_text));
  const GraphMe me = read_signed_in_account(exchanged.access_token);

  StoredTokens tokens;
  tokens.accessToken = std::move(exchanged.access_token);
  tokens.refreshToken = std::move(exchanged.refresh_token);
  tokens.expiresAt = exchanged.expires_at;
  // Accounts without a mailbox may have no `mail`, so the sign-in name takes its place; both can
  // be absent when the lookup failed.
  tokens.accountEmail = me.mail ? me.mail : me.userPrincipalName;
  tokens.accountName = me.displayName;
  tokens.createdAt = now_secs();
  tokens.updatedAt = tokens.createdAt;
  // A server that leaves out the scope has granted what was asked for, by the OAuth rules, so the
  // requested list is recorded. Later refreshes ask for these scopes, and has_chat_scope looks
  // through them.
  tokens.grantedScopes = split_scopes(exchanged.scope ? *exchanged.scope : scope_text);
  return tokens;
}

}  // namespace detail

}  // namespace orrivel::microsoft_graph
