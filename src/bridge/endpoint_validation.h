// The outbound endpoint policy and the pinned HTTPS client: every request that leaves this
// computer on the agent's or the person's behalf is validated, resolved to public addresses under
// an outbound lease, and sent over a client built for that one exchange and allowed to connect only
// to the addresses that were vetted.
//
// Where the network comes from. Resolution and TLS are parameters of the client, grouped in an
// OutboundNetwork with the rule that judges resolved addresses. The forms without a network use
// OutboundNetwork::system(): the system resolver (off the caller's thread, bounded to 3 s),
// is_public_ip, and the operating system's trusted root certificates. There is no setting,
// environment variable or flag that changes what those forms do; only the test tree replaces
// their network, through set_test_network. Another network exists only
// where code builds one, and its constructor takes all three parts explicitly, so a resolver that
// answers with loopback addresses (as tests do, to reach servers they start) is accepted only
// together with an address rule written next to it; the URL checks (scheme, credentials,
// forbidden host names and literals) are not part of the network and always run. Whatever the
// network, the client connects only to the addresses of the destination it was given, and
// certificate and host-name verification are always on.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/input_halt.h"

namespace orrivel {

// ---- Addresses ----

// An IPv4 or IPv6 address. IPv4 uses the first four bytes; the rest stay zero, so the default
// ordering is IPv4 before IPv6, each in ascending address order.
struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // Strict literals only: dotted decimal IPv4, or IPv6 text without brackets or zone.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const noexcept { return family == Family::v4; }
  // a.b.c.d for ::ffff:a.b.c.d; none for anything else.
  std::optional<IpAddress> mapped_v4() const;
  // Dotted decimal, or the compressed IPv6 form (RFC 5952; ::ffff:a.b.c.d for mapped addresses).
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip{};
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  auto operator<=>(const SocketAddress&) const = default;
};

// ---- Endpoint policy ----

inline constexpr std::size_t kMaxEndpointUrlBytes = 2048;
inline constexpr std::size_t kMaxEndpointHostBytes = 253;
inline constexpr std::size_t kMaxDnsAnswers = 32;
inline constexpr std::chrono::milliseconds kDnsTimeout{3000};

struct ValidatedEndpoint {
  std::string canonical_url;    // at most 2,048 bytes
  std::string origin;           // "https://" host, and ":" port unless 443
  std::string host;             // lower case, no brackets, no trailing dots
  std::string target;           // path, and "?" query when there is a query
  std::string action;           // "endpoint_url:" + canonical_url
  std::string endpoint_digest;  // 64 lower-case hexadecimal digits
  std::uint16_t port = 443;     // never 0

  bool operator==(const ValidatedEndpoint&) const = default;
};

struct ResolvedDestination {
  ValidatedEndpoint endpoint{};
  // 1 to 32, sorted, without duplicates, each with the endpoint's port.
  std::vector<SocketAddress> addresses{};
  std::string resolution_digest{};  // 64 lower-case hexadecimal digits

  bool operator==(const ResolvedDestination&) const = default;
};

// Accepts only a bounded, absolute, credential-free HTTPS URL whose host is not local, private,
// metadata or wildcard-DNS, and gives its canonical facts. Pure.
std::expected<ValidatedEndpoint, OutboundError> validate_endpoint_url(std::string_view url);

// What a web fetch is bound to: the validated endpoint (the canonical URL first; its `action` is
// the endpoint target text), the action label of every fetch and the endpoint's port.
inline constexpr std::string_view kNetworkAction = "action:network";
struct FetchEndpoint {
  ValidatedEndpoint endpoint{};
  std::string action;  // kNetworkAction
  std::uint16_t port = 443;

  bool operator==(const FetchEndpoint&) const = default;
};

// validate_endpoint_url, its refusal unchanged. Pure.
std::expected<FetchEndpoint, OutboundError> validate_fetch_url(std::string_view url);

// True when the host must not be contacted: a literal address that is not public, or a local,
// metadata or wildcard-DNS name. A host that reads as an IPv4 number in any URL spelling
// ("0x7f.1") is judged as that address; one that looks like an IPv6 literal but is not one is
// forbidden.
bool is_forbidden_host(std::string_view host);

// True when the address is publicly routable. An IPv4-mapped IPv6 address is judged as IPv4.
bool is_public_ip(const IpAddress& address);

// A blocking host look-up: every answer in the resolver's order, or the resolver's error text.
// It runs on a thread of its own that the caller stops waiting for at the time-out or when the
// lease ends, so it must own (or share) everything it touches.
using Resolver =
    std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host, std::uint16_t port)>;
// getaddrinfo for stream sockets.
Resolver system_resolver();

// Judges each resolved address; a destination is refused when any answer fails.
using AddressPolicy = bool (*)(const IpAddress&);

// Whom TLS server authentication trusts: the operating system's root store, or exactly the PEM
// certificates given. Verification itself cannot be switched off.
class TlsTrust {
 public:
  static TlsTrust system_roots() { return TlsTrust(std::string()); }
  static TlsTrust pem_roots(std::string pem) { return TlsTrust(std::move(pem)); }
  bool uses_system_roots() const noexcept { return pem_.empty(); }
  const std::string& pem() const noexcept { return pem_; }

 private:
  explicit TlsTrust(std::string pem) : pem_(std::move(pem)) {}
  std::string pem_;
};

// Where a vetted address is actually dialled: none refuses the connection. Only test networks
// have one; without it the vetted address itself is dialled.
using Connector = std::function<std::optional<SocketAddress>(const SocketAddress& vetted)>;

class OutboundNetwork {
 public:
  // All three are explicit on purpose: see the top of this header. A null rule is is_public_ip.
  OutboundNetwork(Resolver resolver, AddressPolicy address_policy, TlsTrust trust, Connector connector = {});
  // The system resolver, is_public_ip and the system root store.
  static const OutboundNetwork& system();

  const Resolver& resolver() const noexcept { return resolver_; }
  AddressPolicy address_policy() const noexcept { return policy_; }
  const TlsTrust& trust() const noexcept { return trust_; }
  const Connector& connector() const noexcept { return connector_; }

 private:
  Resolver resolver_;
  AddressPolicy policy_;
  TlsTrust trust_;
  Connector connector_;
};

// ---- Test network ----

// A whole process's network in the tests that drive it from outside: each name answers from its
// own list of answers, one per look-up with the last repeated (a list of one answers every
// look-up the same; more model a rebinding name); a name not listed fails to resolve. Every
// address an answer holds is dialled at the loopback address of its family on the same port, no
// other address at all; TLS trusts only `ca_pem`. The address rule is is_public_ip, except that
// the documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32) count
// as public, so that test names can answer with them and private answers stay refused.
struct TestNetwork {
  std::map<std::string, std::vector<std::vector<IpAddress>>> hosts;
  std::string ca_pem;
};
// While set, every form above without a network uses this one. Only the test tree sets it.
void set_test_network(std::optional<TestNetwork> network);
// is_public_ip, or in one of the documentation ranges.
bool is_public_or_documentation_ip(const IpAddress& address);

// The destination, an error of the policy, or why the lease ended first (the resolution is then
// abandoned).
using PublicResolution = std::variant<ResolvedDestination, OutboundError, LeaseCancelReason>;

PublicResolution resolve_public_destination(const ValidatedEndpoint& endpoint, OutboundLease& lease);
PublicResolution resolve_public_destination(const ValidatedEndpoint& endpoint, OutboundLease& lease,
                                            const OutboundNetwork& network);

// The lease is tested before and after; a lease end becomes its OutboundError.
std::expected<ResolvedDestination, OutboundError> resolve_destination_under_lease(const ValidatedEndpoint& endpoint,
                                                                                  OutboundLease& lease);
std::expected<ResolvedDestination, OutboundError> resolve_destination_under_lease(const ValidatedEndpoint& endpoint,
                                                                                  OutboundLease& lease,
                                                                                  const OutboundNetwork& network);

// Runs a look-up on a thread of its own and waits at most 3 s for it: "dns_timeout" when it takes
// longer, "dns_resolution" (without the resolver's own text) when it fails.
using HostLookup = std::function<std::expected<std::vector<SocketAddress>, std::string>()>;
std::expected<std::vector<SocketAddress>, OutboundError> with_dns_timeout(HostLookup lookup);

// ---- Pinned requests ----

enum class OutboundMethod : std::uint8_t { get = 0, post = 1, put = 2, patch = 3 };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OutboundRequest {
  std::string url{};
  HeaderList headers{};               // in the order supplied
  std::optional<std::string> body{};  // none: no body; an empty body is still a body
  OutboundMethod method = OutboundMethod::get;
};

// Every bound is the caller's choice; the zero defaults refuse everything they bound.
struct OutboundLimits {
  // The total deadline of the whole request, redirects included, and each exchange's time-out;
  // connecting is bounded by the smaller of this and 5 s.
  std::chrono::milliseconds timeout{0};
  std::uint64_t max_request_body = 0;
  std::uint64_t max_response_body = 0;
  // Name and value lengths summed over the request headers, and separately over the response's.
  std::uint64_t max_header_bytes = 0;
  std::uint64_t max_request_headers = 0;
  std::uint64_t max_response_headers = 0;  // each value of a repeated name counts
  std::uint32_t max_redirects = 0;         // 0 refuses every redirect
};

struct OutboundResponse {
  std::uint16_t status = 0;
  // Names in lower case in the order first received; the values of a repeated name together.
  HeaderList headers{};
  std::string body{};
  std::string final_url{};                // canonical_url of the last request sent
  std::vector<ValidatedEndpoint> hops{};  // every request sent, first to last
};

inline constexpr std::uint64_t kStandaloneMaxHeaders = 32;
inline constexpr std::uint64_t kStandaloneMaxHeaderBytes = 32'768;

// The ordinary entry point: validates, resolves under the lease and sends, all under one
// deadline of limits.timeout ("timeout" / "outbound request exceeded its total deadline" wins over
// whatever step was running). Takes the lease and drops it when it returns.
std::expected<OutboundResponse, OutboundError> send_with_total_deadline(OutboundRequest request,
                                                                        const OutboundLimits& limits,
                                                                        OutboundLease lease);
std::expected<OutboundResponse, OutboundError> send_with_total_deadline(OutboundRequest request,
                                                                        const OutboundLimits& limits,
                                                                        OutboundLease lease,
                                                                        const OutboundNetwork& network);

// For callers that resolved the destination themselves: the request's URL must give exactly that
// destination's endpoint, and every address must still pass the network's address rule.
// Redirects are followed here, within the first request's origin, each target validated and
// resolved again. The lease stays the caller's.
std::expected<OutboundResponse, OutboundError> send_pinned_request(const OutboundRequest& request,
                                                                   const ResolvedDestination& destination,
                                                                   const OutboundLimits& limits, OutboundLease& lease);
std::expected<OutboundResponse, OutboundError> send_pinned_request(const OutboundRequest& request,
                                                                   const ResolvedDestination& destination,
                                                                   const OutboundLimits& limits, OutboundLease& lease,
                                                                   const OutboundNetwork& network);

// The same, raced against a total deadline that covers every exchange and redirect together:
// when it passes first, "timeout" / "outbound request exceeded its total deadline", whatever step
// was running. (Without one, each exchange has limits.timeout to itself.)
std::expected<OutboundResponse, OutboundError> send_pinned_request_by(const OutboundRequest& request,
                                                                      const ResolvedDestination& destination,
                                                                      const OutboundLimits& limits,
                                                                      OutboundLease& lease,
                                                                      std::chrono::steady_clock::time_point deadline);
std::expected<OutboundResponse, OutboundError> send_pinned_request_by(const OutboundRequest& request,
                                                                      const ResolvedDestination& destination,
                                                                      const OutboundLimits& limits,
                                                                      OutboundLease& lease,
                                                                      std::chrono::steady_clock::time_point deadline,
                                                                      const OutboundNetwork& network);

// POST with the body unchanged, and "Content-Type: application/json" appended unless a
// content-type header (any letter case) is already present.
OutboundRequest json_request(std::string url, HeaderList headers, std::string body);

std::expected<void, OutboundError> check_request_shape(const OutboundRequest& request, const OutboundLimits& limits);
// Standalone callers pass kStandaloneMaxHeaders and kStandaloneMaxHeaderBytes.
std::expected<void, OutboundError> check_request_headers(const HeaderList& headers, std::uint64_t max_count,
                                                         std::uint64_t max_bytes);
// Same length and equal after folding ASCII letters.
bool headers_equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace orrivel
