// The managed browser's loopback filtering proxy: it serves CONNECT tunnels and absolute http://
// requests of peers of this process's user alone, resolves every destination itself, admits only public addresses, dials the very
// address it vetted and relays bytes both ways. It runs on a thread owned by its handle and ends
// with the handle, the stop signal, its lease (the global halt) or an accept error other than a
// shortage of descriptors or memory, cutting every connection it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/endpoint_validation.h"
#include "bridge/error.h"
#include "bridge/input_halt.h"
#include "bridge/runtime.h"
#include "bridge/socket_owner.h"

namespace orrivel::browser_proxy {

inline constexpr std::size_t kMaxProxyHead = 32'768;
// Connections served at once; further ones wait in the listener's backlog until one ends, so a
// flood of idle connections cannot use up the process's descriptors. A peer of another user is
// closed as it is accepted and never counts.
inline constexpr std::size_t kMaxProxyConnections = 256;
// A connection whose first request head is not complete this long after its acceptance is closed;
// after its head it is relayed without a limit of its own.
inline constexpr std::chrono::seconds kProxyFirstHeadLimit{10};
// The rest the accept loop takes when an accept fails for want of descriptors, buffers or memory.
inline constexpr std::chrono::milliseconds kProxyAcceptPause{100};
inline constexpr std::string_view kConnectReply = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kNonPublicDestination =
    "destination resolves to localhost, private, link-local, multicast, or metadata space";

// Whether the proxy may dial the address. Refused: the loopback, private, link-local, shared,
// benchmarking, multicast and reserved IPv4 ranges, ::, ::1, fc00::/7, fe80::/10, fec0::/10 and
// ff00::/8; an IPv6 address that carries an IPv4 one (::ffff:a.b.c.d, ::a.b.c.d, NAT64
// 64:ff9b::/96 and 6to4 2002::/16) is judged by the IPv4 address it carries. The documentation
// ranges are public.
bool is_public_address(const IpAddress& address);

struct ProxyAuthority {
  std::string host{};  // as written, without brackets
  std::uint16_t port = 0;
  bool operator==(const ProxyAuthority&) const = default;
};

// host[:port] or [v6][:port]; the failure text otherwise.
std::expected<ProxyAuthority, std::string> parse_proxy_authority(std::string_view authority,
                                                                 std::uint16_t default_port);

// What the browser asked of the proxy: a tunnel, or a request forwarded with its origin-form path.
struct ProxyRequest {
  bool connect = false;
  std::string method{};
  std::string target{};
  std::string version{};
  ProxyAuthority destination{};
  std::string path{};  // forwarded requests only
};

// Reads the request line of a complete head (UTF-8 checked) and finds its destination.
std::expected<ProxyRequest, std::string> parse_proxy_request(std::string_view head);

// The head sent upstream for a forwarded request: the request line in origin form, then every
// header line of `head` but the Proxy-Connection ones.
std::string build_forward_head(std::string_view head, std::string_view method, std::string_view path,
                               std::string_view version);

// Reads one request head from a non-blocking socket, one byte per read so that nothing after it
// is consumed; `stop` and the deadline end the wait.
std::expected<std::string, std::string> read_proxy_head(
    int fd, const runtime::CancelToken* stop = nullptr,
    std::optional<runtime::Clock::time_point> deadline = std::nullopt);

// Resolves the host under a lease of its own and the 3-second look-up limit, and gives the first
// answer when every answer is public. `stop` (the end of the proxy) abandons the look-up.
std::expected<SocketAddress, std::string> resolve_proxy_destination(const std::string& host, std::uint16_t port,
                                                                    const runtime::CancelToken* stop = nullptr);

// Serves one accepted browser connection to its end; the outcome text (empty on success). The
// head must be complete by `head_deadline`.
std::string proxy_connection(int browser_fd, const runtime::CancelToken& loop_end,
                             runtime::Clock::time_point head_deadline);

// Test seam: the first-head limit of connections accepted from now on; none restores
// kProxyFirstHeadLimit.
void set_proxy_first_head_limit(std::optional<std::chrono::milliseconds> limit);

// Test seam: how connections accepted from now on learn whether their peer is this process's
// user (true to serve it); null restores net::peer_is_own_user.
using ProxyPeerCheck = std::expected<bool, net::PeerOwnerError> (*)(int connected_fd);
void set_proxy_peer_check(ProxyPeerCheck check);

struct ProxyLoopState;

// The running proxy. Dropping it sends the stop signal, waits for the accept loop to cut its
// connections and end, and releases the proxy lease.
class BrowserProxyHandle {
 public:
  BrowserProxyHandle(BrowserProxyHandle&&) noexcept = default;
  BrowserProxyHandle& operator=(BrowserProxyHandle&&) noexcept = default;
  BrowserProxyHandle(const BrowserProxyHandle&) = delete;
  BrowserProxyHandle& operator=(const BrowserProxyHandle&) = delete;
  ~BrowserProxyHandle();

  // 127.0.0.1 and the port the system chose.
  const SocketAddress& address() const noexcept { return address_; }
  // The accept loop has ended (stop signal, lease, accept error).
  bool finished() const noexcept;
  // The proxy lease; none once released.
  const std::optional<OutboundLease>& lease() const noexcept { return lease_; }
  // Sends the stop signal without waiting for the loop.
  void signal_stop() noexcept;
  // Stop signal, the loop's end awaited, lease released. Idempotent.
  void stop() noexcept;

 private:
  friend Result<BrowserProxyHandle> start_browser_proxy(OutboundLease lease);
  BrowserProxyHandle() = default;
  SocketAddress address_{};
  // The stop signal and the accept-loop thread; null once moved from.
  std::shared_ptr<ProxyLoopState> task_{};
  std::optional<OutboundLease> lease_{};
};

// Binds 127.0.0.1 port 0 and starts the accept loop with a clone of the lease. The loop closes
// each accepted connection at once, without a byte, unless the kernel's socket table shows its
// peer's socket as this process's user's: another user's peer, one missing from the table and
// any peer while the table cannot be read (which writes one stderr line a minute at most).
// Fails with "launch_failed".
Result<BrowserProxyHandle> start_browser_proxy(OutboundLease lease);

}  // namespace orrivel::browser_proxy
