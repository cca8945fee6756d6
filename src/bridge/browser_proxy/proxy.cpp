/*
 * Implements the filtering proxy as one accept-loop thread plus one thread per connection. A
 * connection thread reads a request head, parses its destination, resolves and vets the address,
 * dials it and then relays bytes until an end or a cancellation. Shutdown flows downwards: the
 * handle's stop signal or the lease ends the loop, the loop cancels loop_end, and that wakes the
 * connections so that they can be joined. The loop alone owns the listener and the connection
 * list, so neither needs a lock.
 */
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/browser_proxy.h"
#include "bridge/browser_proxy/socket_io.h"
#include "bridge/endpoint_validation/internal.h"
#include "bridge/text.h"

namespace orrivel::browser_proxy {

namespace {

using browser_io::IoEnd;
using browser_io::Waiters;

constexpr std::chrono::milliseconds kProxyDnsLimit{3000};

// Three octets are enough because every refused range is a /24 or wider.
bool v4_is_public(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && (b & 0xc0) == 64) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && (b & 0xf0) == 16) return false;
  if (a == 192 && b == 0 && c == 0) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b & 0xfe) == 18) return false;
  return true;
}

// Digits only after an optional "+", at most 65535.
std::optional<std::uint16_t> proxy_port_number(std::string_view text, bool plus_allowed) {
  if (plus_allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, not at the end, so the value cannot wrap: the largest it reaches
    // before a refusal is 65535 * 10 + 9 = 655359, far inside 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Only a failed end carries a text of its own; the other kinds get a fixed wording here, to which
// callers add the step that was under way.
std::string io_text(const IoEnd& end) {
  switch (end.kind) {
    case IoEnd::failed:
      return end.text;
    case IoEnd::stopped:
      return "browser proxy stopped";
    case IoEnd::lease_ended:
      return "outbound lease ended";
    case IoEnd::deadline:
      return "timed out";
  }
  return end.text;
}

// Shared between a resolver thread and the connection waiting for it. The thread is detached and
// may finish after the waiter has given up, so both hold the slot through a shared_ptr. The mutex
// guards the answer; done offers a descriptor that can be polled together with the stop signal and
// the lease.
struct LookupSlot {
  std::mutex mutex;
  std::optional<std::expected<std::vector<SocketAddress>, std::string>> answer;
  runtime::CancelSource done;
};

}  // namespace

bool is_public_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.is_v4()) return v4_is_public(b[0], b[1], b[2]);
  auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // Forms that carry an IPv4 address reach that address: mapped, translated (::ffff:0:0/96),
  // compatible, NAT64, 6to4.
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return v4_is_public(b[12], b[13], b[14]);
  if (zero(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return v4_is_public(b[12], b[13], b[14]);
  // This also settles :: and ::1, which have no test of their own: their bytes 12 to 14 are zero,
  // and v4_is_public refuses a first octet of 0.
  if (zero(0, 12)) return v4_is_public(b[12], b[13], b[14]);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return v4_is_public(b[12], b[13], b[14]);
  // Local-use NAT64 (64:ff9b:1::/48) places its IPv4 address where the operator's prefix length
  // says, so no position can be judged: the whole range is refused.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) return false;
  if (b[0] == 0x20 && b[1] == 0x02) return v4_is_public(b[2], b[3], b[4]);
  if ((b[0] & 0xfe) == 0xfc) return false;                // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local
  if (b[0] == 0xff) return false;                          // multicast
  return true;
}

// default_port applies when the text names no port. No name or address syntax is checked here; the
// host goes on to resolve_proxy_destination as text.
std::expected<ProxyAuthority, std::string> parse_proxy_authority(std::string_view authority,
                                                                 std::uint16_t default_port) {
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return std::unexpected("invalid proxy destination authority");
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid bracketed IPv6 authority");
    ProxyAuthority out{std::string(authority.substr(1, close - 1)), default_port};
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') {
      auto port = proxy_port_number(rest.substr(1), true);
      if (!port) return std::unexpected("invalid proxy destination port");
      out.port = *port;
    }
    return out;
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return ProxyAuthority{std::string(authority), default_port};
  const std::string_view after = authority.substr(colon + 1);
  // A tail with a non-digit is not taken for a port, so the entire text becomes the host. An empty
  // tail passes this loop and fails in proxy_port_number, so "example.com:" is an invalid port
  // rather than the default one.
  for (char c : after)
    if (c < '0' || c > '9') return ProxyAuthority{std::string(authority), default_port};
  auto port = proxy_port_number(after, false);
  if (!port) return std::unexpected("invalid proxy destination port");
  if (colon == 0) return std::unexpected("proxy destination host is empty");
  return ProxyAuthority{std::string(authority.substr(0, colon)), *port};
}

std::expected<ProxyRequest, std::string> parse_proxy_request(std::string_view head) {
  if (!text::is_valid_utf8(head)) return std::unexpected("proxy request header was not UTF-8");
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = text::split_white_space(line);
  ProxyRequest request;
  request.method = words.size() > 0 ? std::string(words[0]) : std::string();
  request.target = words.size() > 1 ? std::string(words[1]) : std::string();
  request.version = words.size() > 2 ? std::string(words[2]) : std::string("HTTP/1.1");
  if (text::ascii_lower(request.method) == "connect") {
    request.connect = true;
    auto destination = parse_proxy_authority(request.target, 443);
    if (!destination) return std::unexpected(std::move(destination.error()));
    request.destination = std::move(*destination);
    return request;
  }
  constexpr std::string_view kScheme = "http://";
  if (!std::string_view(request.target).starts_with(kScheme))
    return std::unexpected("proxy accepts CONNECT or absolute http:// targets");
  const std::string_view rest = std::string_view(request.target).substr(kScheme.size());
  const auto cut = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, cut);
  if (cut == std::string_view::npos)
    request.path = "/";
  else if (rest[cut] == '/')
    request.path = std::string(rest.substr(cut));
  else
    request.path = "/" + std::string(rest.substr(cut));
  auto destination = parse_proxy_authority(authority, 80);
  if (!destination) return std::unexpected(std::move(destination.error()));
  request.destination = std::move(*destination);
  return request;
}

std::string build_forward_head(std::string_view head, std::string_view method, std::string_view path,
                               std::string_view version) {
  std::string out = fmt::format("{} {} {}\r\n", method, path, version);
  std::size_t pos = head.find('\n');
  pos = pos == std::string_view::npos ? head.size() : pos + 1;
  while (pos < head.size()) {
    auto end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The empty line ends the headers; it is not copied, as the terminator is appended once after
    // the loop, even for a head that lacks one.
    if (line.empty()) break;
    const std::string lower = text::ascii_lower(line);
    if (lower.size() > 16 && lower.starts_with("proxy-connection:")) continue;
    out.append(line);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

std::expected<std::string, std::string> read_proxy_head(int fd, const runtime::CancelToken* stop,
                                                        std::optional<runtime::Clock::time_point> deadline) {
  std::string head;
  const Waiters waiters{stop, nullptr, deadline};
  for (;;) {
    // Tested before each read, so a head whose terminator ends exactly at byte 32768 is still
    // accepted, and a longer one fails without a further read.
    if (head.size() >= kMaxProxyHead) return std::unexpected("browser proxy header exceeded 32 KiB");
    char byte = 0;
    auto got = browser_io::read_some(fd, &byte, 1, waiters);
    if (!got) return std::unexpected("read browser proxy header: " + io_text(got.error()));
    // A read of zero bytes means the peer closed its side; a partial head is discarded.
    if (*got == 0) return std::unexpected("browser proxy connection closed before headers");
    head.push_back(byte);
    if (head.ends_with("\r\n\r\n")) return head;
  }
}

std::expected<SocketAddress, std::string> resolve_proxy_destination(const std::string& host, std::uint16_t port,
                                                                    const runtime::CancelToken* stop) {
  // Taken before the literal test, so that a global halt refuses addresses written as numbers as
  // well as names.
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::unexpected("destination resolution blocked by global cancellation");
  std::vector<SocketAddress> answers;
  // A literal address needs no look-up thread but still goes through the public-address test
  // below.
  if (auto literal = IpAddress::parse(host)) {
    answers.push_back(SocketAddress{*literal, port});
  } else {
    // The test network's names when one is set, else the system resolver; the rule is this
    // module's in both cases.
    const auto network = outbound_detail::default_network();
    auto slot = std::make_shared<LookupSlot>();
    auto started = runtime::spawn_named("browser-proxy-dns", [slot, resolver = network->resolver(), host, port] {
      auto answer = resolver(host, port);
      {
        // The answer is stored before done is cancelled; in the other order the waiter could wake
        // and find the slot empty, which it reports as a failed look-up.
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(answer);
      }
      slot->done.cancel();
    });
    if (!started) return std::unexpected("destination could not be resolved");
    (void)started->detach();
    const runtime::CancelToken done = slot->done.token();
    // Three things can end the wait early: the proxy's stop token, this look-up's own lease and
    // the three-second deadline.
    const Waiters waiters{stop, &*lease, runtime::Clock::now() + kProxyDnsLimit};
    auto woke = browser_io::wait_fd(done.fd(), POLLIN, waiters);
    // A wait that ended for another reason just as the answer arrived still counts as answered,
    // since done is consulted again before the failure is reported.
    if (!woke && !done.is_cancelled()) {
      if (woke.error().kind == IoEnd::deadline) return std::unexpected("destination resolution timed out");
      return std::unexpected("destination resolution cancelled by global halt or approval");
    }
    std::lock_guard lock(slot->mutex);
    if (!slot->answer || !*slot->answer) return std::unexpected("destination could not be resolved");
    answers = std::move(**slot->answer);
  }
  if (answers.empty()) return std::unexpected(std::string(kNonPublicDestination));
  // One non-public answer refuses the whole host, even if the first answer is public. A name that
  // mixes public and private addresses therefore never gets through, whatever order the resolver
  // returns them in.
  for (const auto& answer : answers)
    if (!is_public_address(answer.ip)) return std::unexpected(std::string(kNonPublicDestination));
  SocketAddress first = answers.front();
  // The requested port is set here, so the result does not depend on the port the resolver put in
  // its answers.
  first.port = port;
  return first;
}

// Leaves browser_fd open for the caller to close. A failure before the tunnel or forward stage
// sends the browser no HTTP reply; it just sees the connection close. head_deadline bounds the
// reading of the head alone, while later waits end through loop_end, the look-up limit or the
// sockets themselves.
std::string proxy_connection(int browser_fd, const runtime::CancelToken& loop_end,
                             runtime::Clock::time_point head_deadline) {
  const Waiters waiters{&loop_end, nullptr, std::nullopt};
  if (is_halted()) return "browser proxy stopped by global halt";
  auto head = read_proxy_head(browser_fd, &loop_end, head_deadline);
  if (!head) return head.error();
  // Asked again because reading the head can take seconds, during which a halt may have begun.
  if (is_halted()) return "browser proxy stopped by global halt";
  auto request = parse_proxy_request(*head);
  if (!request) return request.error();
  auto vetted = resolve_proxy_destination(request->destination.host, request->destination.port, &loop_end);
  if (!vetted) return vetted.error();

  // A test network dials its mapped addresses at the loopback address, and nothing else.
  SocketAddress dial = *vetted;
  const auto network = outbound_detail::default_network();
  if (network.get() != &OutboundNetwork::system() && network->connector()) {
    auto mapped = network->connector()(*vetted);
    if (!mapped) return "connect public destination: the test network does not reach " + vetted->to_string();
    dial = *mapped;
  }
  auto upstream = browser_io::connect_stream(dial, waiters);
  if (!upstream) return "connect public destination: " + io_text(upstream.error());

  if (request->connect) {
    // Sent only once the upstream connection stands, so a 200 reply tells the browser that the
    // tunnel is really open.
    if (auto put = browser_io::write_all(browser_fd, kConnectReply, waiters); !put)
      return "write CONNECT response: " + io_text(put.error());
    if (auto relayed = browser_io::relay(browser_fd, upstream->get(), waiters); !relayed)
      return "tunnel browser connection: " + io_text(relayed.error());
    return {};
  }
  const std::string forward = build_forward_head(*head, request->method, request->path, request->version);
  // The head goes first and the relay follows. Any request body is still unread in the browser's
  // socket, because read_proxy_head stops right at the blank line, and the relay carries it over.
  if (auto put = browser_io::write_all(upstream->get(), forward, waiters); !put)
    return "forward browser header: " + io_text(put.error());
  if (auto relayed = browser_io::relay(browser_fd, upstream->get(), waiters); !relayed)
    return "proxy browser connection: " + io_text(relayed.error());
  return {};
}

// ---- The accept loop and its handle ----

struct ProxyLoopState {
  runtime::CancelSource stop;
  // Held by a pointer of its own so that the loop thread can share the flag without keeping alive
  // the state that contains its own thread object.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  runtime::NamedThread thread;
};

namespace {

std::atomic<std::int64_t> first_head_limit_ms{0};  // 0: kProxyFirstHeadLimit

runtime::Clock::duration first_head_limit() {
  const auto ms = first_head_limit_ms.load();
  if (ms > 0) return std::chrono::milliseconds(ms);
  return kProxyFirstHeadLimit;
}

// The accept failures that a flood of connections or a short-lived shortage of memory causes: the
// listener is still good, so the loop rests and accepts again.
bool accept_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Atomic because the setter may run on another thread while the accept loop reads it.
std::atomic<ProxyPeerCheck> peer_check_override{nullptr};

constexpr std::chrono::minutes kTableUnreadableLinePause{1};

// Any other local user can reach the loopback port, and each connection it held open would take
// one of the bound's places from the browser: only this user's peers are served. The lookup runs
// before the connection counts, so a refused one never holds a place.
bool serves_peer(int fd, std::optional<runtime::Clock::time_point>& last_unreadable_line) {
  // Loaded once, so the null test and the call see the same pointer even if the check is replaced
  // in between.
  const ProxyPeerCheck check = peer_check_override.load();
  const auto own = check ? check(fd) : net::peer_is_own_user(fd);
  if (own) return *own;
  if (own.error() == net::PeerOwnerError::unreadable) {
    // A table that stays unreadable refuses every connection; a line per connection would flood.
    const auto now = runtime::Clock::now();
    if (!last_unreadable_line || now - *last_unreadable_line >= kTableUnreadableLinePause) {
      last_unreadable_line = now;
      std::fputs(
          "[browser_proxy] the kernel's socket table could not be read: refusing connections whose owner is "
          "unknown\n",
          stderr);
    }
  }
  return false;
}

// The loop's record of a connection thread. done tells it that the connection is closed and a join
// will not hold up the accept loop for long.
struct ProxyConnectionTask {
  runtime::NamedThread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Takes ownership of listener_fd. Each pass collects ended threads, waits for an event and accepts
// at most one connection. It leaves the loop on a stop, a lease end, a failed wait or an accept
// error that is neither transient nor a shortage.
void proxy_accept_loop(int listener_fd, OutboundLease lease, runtime::CancelToken stop,
                       std::shared_ptr<std::atomic<bool>> finished) {
  fs::UniqueFd listener(listener_fd);
  // Each connection's end is announced here, so the loop collects finished threads at once.
  fs::UniqueFd finished_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  runtime::CancelSource loop_end;
  const runtime::CancelToken end_token = loop_end.token();
  std::list<ProxyConnectionTask> connections;
  std::optional<runtime::Clock::time_point> paused_until;
  std::optional<runtime::Clock::time_point> last_unreadable_line;
  for (;;) {
    // Collecting comes first so that the places of ended connections are free again before the
    // bound is tested.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done->load()) {
        (void)it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (paused_until && runtime::Clock::now() >= *paused_until) paused_until.reset();
    // At the bound the listener is not watched: new connections wait in its backlog.
    const bool accepting = !paused_until && connections.size() < kMaxProxyConnections;
    // The array is filled without gaps, so the listener may sit at index 0 or 1; the two pointers
    // record which entries are in use, and null means not watched in this pass.
    pollfd fds[2]{};
    std::size_t count = 0;
    pollfd* finished_poll = nullptr;
    pollfd* listener_poll = nullptr;
    if (finished_fd.valid()) {
      fds[count] = pollfd{finished_fd.get(), POLLIN, 0};
      finished_poll = &fds[count++];
    }
    if (accepting) {
      fds[count] = pollfd{listener.get(), POLLIN, 0};
      listener_poll = &fds[count++];
    }
    Waiters waiters{&stop, &lease, std::nullopt};
    if (paused_until)
      waiters.deadline = *paused_until;
    else if (!accepting && !finished_fd.valid())
      waiters.deadline = runtime::Clock::now() + kProxyAcceptPause;  // no announcement wakes the wait
    auto woke = browser_io::wait_fds(fds, count, waiters);
    if (!woke) {
      // A deadline here only marks the end of a pause, so the loop goes round again.
      if (woke.error().kind == IoEnd::deadline) continue;
      break;  // stop signal, lease end or a failed wait
    }
    if (finished_poll && (finished_poll->revents & POLLIN)) {
      // One read returns the eventfd's whole count and resets it: after three connections have
      // ended it yields 3. The number is not needed, as the next pass looks at every done flag.
      std::uint64_t ended = 0;
      [[maybe_unused]] auto n = ::read(finished_fd.get(), &ended, sizeof ended);
    }
    if (!listener_poll || !(listener_poll->revents & (POLLIN | POLLERR | POLLHUP))) continue;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // These concern a single attempt, such as a peer that gave up before being accepted, so the
      // loop retries without a pause.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      if (accept_shortage(err)) {
        paused_until = runtime::Clock::now() + kProxyAcceptPause;
        continue;
      }
      break;
    }
    if (!serves_peer(fd, last_unreadable_line)) {
      ::close(fd);
      continue;
    }
    // Fixed at acceptance, so the time the thread needs to start counts against the limit.
    const auto head_deadline = runtime::Clock::now() + first_head_limit();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The threads use the bare descriptor number. It stays valid because every thread is joined
    // before finished_fd is destroyed.
    const int announce = finished_fd.get();
    auto thread = runtime::spawn_named("browser-proxy-conn", [fd, done, announce, end_token, head_deadline] {
      (void)proxy_connection(fd, end_token, head_deadline);
      ::close(fd);
      // Set before the announcement: if the loop woke first and found the flag still false, it
      // could wait again and leave this thread uncollected until some other event.
      done->store(true);
      if (announce >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(announce, &one, sizeof one);
      }
    });
    if (!thread) {
      ::close(fd);
      // A thread that cannot be started costs only this connection; the loop goes on.
      continue;
    }
    connections.push_back(ProxyConnectionTask{std::move(*thread), std::move(done)});
  }
  // Closed first, so that no further connections queue up while the open ones are being cut.
  listener.reset();
  // Must precede the joins: a relay has no time limit, and without this signal a join could wait
  // on it indefinitely.
  loop_end.cancel();
  for (auto& connection : connections) (void)connection.thread.join();
  // Set last, so finished() turns true only after every connection thread has ended.
  finished->store(true);
}

}  // namespace

void set_proxy_first_head_limit(std::optional<std::chrono::milliseconds> limit) {
  // A missing, zero or negative limit is stored as 0, which first_head_limit reads as the default.
  first_head_limit_ms.store(limit && limit->count() > 0 ? limit->count() : 0);
}

void set_proxy_peer_check(ProxyPeerCheck check) { peer_check_override.store(check); }

BrowserProxyHandle::~BrowserProxyHandle() { stop(); }

bool BrowserProxyHandle::finished() const noexcept { return !task_ || task_->finished->load(); }

void BrowserProxyHandle::signal_stop() noexcept {
  if (task_) task_->stop.cancel();
}

void BrowserProxyHandle::stop() noexcept {
  if (task_) {
    task_->stop.cancel();
    // The joinable test is what lets stop() run again from the destructor after an explicit call.
    // It also covers a handle whose thread was never started.
    if (task_->thread.joinable()) (void)task_->thread.join();
  }
  // Released after the join, so the handle's lease outlasts the loop and all its connections.
  lease_.reset();
}

Result<BrowserProxyHandle> start_browser_proxy(OutboundLease lease) {
  fs::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail("launch_failed", "start browser proxy: " + errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return fail("launch_failed", "start browser proxy: " + errno_text(errno));
  // Port 0 let the system choose, so the real port is read back before the handle can report its
  // address.
  socklen_t len = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &len) != 0)
    return fail("launch_failed", "start browser proxy: " + errno_text(errno));

  BrowserProxyHandle handle;
  handle.address_ = SocketAddress{IpAddress::v4(127, 0, 0, 1), ntohs(address.sin_port)};
  handle.task_ = std::make_shared<ProxyLoopState>();
  // Copied before the original is moved into the thread, so the handle and the loop each hold a
  // lease.
  handle.lease_ = lease;
  // From here the descriptor belongs to the loop, or to the failure branch below if the thread
  // does not start. On that branch the handle's destructor drops the copied lease.
  const int fd = listener.release();
  auto thread = runtime::spawn_named(
      "browser-proxy", [fd, lease = std::move(lease), stop = handle.task_->stop.token(),
                        finished = handle.task_->finished]() mutable {
        proxy_accept_loop(fd, std::move(lease), std::move(stop), std::move(finished));
      });
  if (!thread) {
    ::close(fd);
    return fail("launch_failed", "start browser proxy: " + thread.error().message);
  }
  handle.task_->thread = std::move(*thread);
  return handle;
}

}  // namespace orrivel::browser_proxy
