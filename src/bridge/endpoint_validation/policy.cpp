// The endpoint policy: URL validation and canonicalisation, the forbidden-host and public-address
// tables, resolution under a lease, and the two digests.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "bridge/endpoint_validation.h"

#include "bridge/canonical_encoding.h"
#include "bridge/endpoint_validation/internal.h"
#include "bridge/endpoint_url.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel {

namespace {

// Domain tags of the two digests: fixed for as long as stored digests must stay comparable.
constexpr std::string_view kEndpointDigestTag = "orrivel.endpoint.v01";      // 20 characters
constexpr std::string_view kResolutionDigestTag = "orrivel.resolution.v01";  // 22 characters
// Pins both lengths at build time, so an edit that adds or drops a character in a tag fails to
// compile instead of silently changing every new digest.
static_assert(kEndpointDigestTag.size() == 20 && kResolutionDigestTag.size() == 22);

// Names that reach the machine itself, its local network, or the provider's control plane.
constexpr std::string_view kForbiddenSuffixes[] = {".localhost", ".local", ".internal", ".lan"};
constexpr std::string_view kMetadataServiceNames[] = {
    "metadata",                    // Google Compute Engine's bare metadata name
    "metadata.google.internal",    // Google Cloud
    "instance-data.ec2.internal",  // Amazon EC2
    "kubernetes.default",          // the in-cluster API service, short form
    "kubernetes.default.svc",
};
// Public DNS services that answer any name under them with the address written into the name
// (or with loopback), so a harmless-looking name can point anywhere.
constexpr std::string_view kWildcardDnsDomains[] = {"nip.io", "sslip.io", "xip.io", "localtest.me", "lvh.me"};

// A CIDR block in host byte order. The bits of base below the prefix must be zero: is_public_ip
// masks the address and compares the result with base unmasked, so a stray low bit would make the
// block match nothing. The prefix must lie in 1 to 32, since a prefix of 0 would shift by the full
// 32 bits.
struct Ipv4Block {
  std::uint32_t base;
  int prefix;
};
// Packs four octets with the first one highest, so v4(10, 0, 0, 0) is 0x0A000000. Nothing is
// masked, so each argument must already be in 0 to 255.
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}
constexpr Ipv4Block kNonPublicIpv4[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 3},  // multicast, reserved and broadcast
};

struct Ipv6Block {
  std::array<std::uint8_t, 4> base;  // the first 32 bits are enough for every block here
  int prefix;
};
// Inside 2000::/3, which is the only public IPv6 space at all.
constexpr Ipv6Block kNonPublicGlobalIpv6[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0x20, 0x02, 0x00, 0x00}, 16},
    {{0x3f, 0xff, 0x00, 0x00}, 20},
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

OutboundError invalid_url(std::string message) { return {"invalid_url", std::move(message)}; }

constexpr std::string_view kStepOneMessage =
    "URL must be a bounded absolute HTTPS URL without controls or surrounding whitespace";

// Bounded, no surrounding White_Space, valid UTF-8, no C0 or C1 control and no DEL.
bool bounded_plain_text(std::string_view url) {
  if (url.empty() || url.size() > kMaxEndpointUrlBytes) return false;
  // Validity comes before the loop below, so decode_next only meets well-formed sequences.
  if (!text::is_valid_utf8(url)) return false;
  if (text::trim(url).size() != url.size()) return false;
  for (std::size_t pos = 0; pos < url.size();) {
    // The test runs on code points, not bytes. U+00C0 is encoded as C3 80, and a byte test for
    // 0x7F to 0x9F would wrongly refuse it because of its second byte.
    char32_t c = text::decode_next(url, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// Gives the one spelling that the host tables are compared against: no brackets, no trailing dots,
// ASCII lower case. "Example.COM." becomes "example.com" and "[::1]" becomes "::1". The result can
// be empty, for example for "...", and callers must handle that.
std::string normalize_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- Look-ups off the caller's thread ----

using LookupAnswer = std::expected<std::vector<SocketAddress>, std::string>;

// Shared by the look-up thread and the waiter, each holding a shared_ptr, so whichever finishes
// last frees it. A look-up that outlives its caller still has somewhere valid to write.
struct LookupSlot {
  std::mutex mutex;
  std::optional<LookupAnswer> answer;
  runtime::CancelSource done;
};

// Each look-up gets a detached thread: getaddrinfo cannot be interrupted, and a stalled one must
// hold up nobody, neither a shared pool nor the caller, who stops waiting at the time-out.
std::shared_ptr<LookupSlot> start_lookup(HostLookup lookup) {
  auto slot = std::make_shared<LookupSlot>();
  try {
    std::thread([slot, lookup = std::move(lookup)] {
      pthread_setname_np(pthread_self(), "orrivel-dns");
      // Starts as an error so that a look-up that throws still leaves a usable answer. An
      // exception escaping the thread function would end the whole process.
      LookupAnswer answer = std::unexpected(std::string("resolver failed"));
      try {
        answer = lookup();
      } catch (...) {
        // Reported as a resolver failure below.
      }
      {
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(answer);
      }
      // Signalled only after the answer is stored. wait_for_lookup dereferences the optional as
      // soon as it sees done, so the reverse order could let it read an empty one.
      slot->done.cancel();
    }).detach();
  } catch (...) {
    // Reached when the slot or the thread cannot be created. wait_for_lookup turns the null into
    // an ordinary failed answer, so its callers need no extra case.
    return nullptr;
  }
  return slot;
}

// How a wait ended. The answer has meaning only for answered, and the reason only for lease_ended;
// for the other kinds they hold placeholders.
struct LookupEnd {
  enum Kind { answered, lease_ended, dns_timed_out, deadline_passed } kind;
  LookupAnswer answer = std::unexpected(std::string());
  LeaseCancelReason reason = LeaseCancelReason::halted;
};

// Runs the look-up on its own thread and waits for the first of four events: the answer, the end
// of the lease, the DNS limit or the caller's total deadline. Both lease and total may be absent.
// Giving up does not stop the look-up; its thread carries on and its answer is dropped.
LookupEnd wait_for_lookup(HostLookup lookup, OutboundLease* lease, std::optional<runtime::Clock::time_point> total) {
  auto slot = start_lookup(std::move(lookup));
  if (!slot) return {LookupEnd::answered, std::unexpected(std::string("cannot start resolver thread"))};
  const auto dns_deadline = runtime::Clock::now() + kDnsTimeout;
  // Remembers which limit is nearer, because the two are reported as different errors. With a
  // total deadline 2 s away and a later DNS limit, the wait lasts 2 s and ends as deadline_passed.
  // A tie counts as the total deadline.
  const bool total_first = total && *total <= dns_deadline;
  const auto until = total_first ? *total : dns_deadline;
  const runtime::CancelToken done = slot->done.token();
  for (;;) {
    std::optional<LeaseCancelReason> reason;
    if (lease)
      reason = lease_cancelled_until(*lease, until, &done);
    else
      runtime::wait_any({&done}, until);
    // Read again after waking rather than inferred from the wait, because the answer may arrive at
    // the same moment as the lease ends.
    const bool ready = done.is_cancelled();
    // Both ready at once: neither side may always win.
    if (reason && (!ready || outbound_detail::coin_flip())) return {LookupEnd::lease_ended, {}, *reason};
    // Tested before the clock, so an answer that arrives right at the limit is used and not
    // reported as a time-out. Moving it out is fine, as the thread has made its last write and
    // this is the only reader.
    if (ready) {
      std::lock_guard lock(slot->mutex);
      return {LookupEnd::answered, std::move(*slot->answer)};
    }
    // A wake-up with no reason, no answer and time left goes round the loop again with the same
    // fixed limit, so repeated wake-ups cannot stretch the wait.
    if (runtime::Clock::now() >= until) return {total_first ? LookupEnd::deadline_passed : LookupEnd::dns_timed_out};
  }
}

OutboundError dns_timeout_error() { return {"dns_timeout", "destination resolution timed out"}; }
OutboundError dns_resolution_error() { return {"dns_resolution", "destination could not be resolved"}; }

}  // namespace

// ---- Addresses ----

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.family = Family::v4;
  ip.bytes = {a, b, c, d};
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.family = Family::v6;
  ip.bytes = bytes;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() > 63) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  in_addr a4{};
  if (inet_pton(AF_INET, copy.c_str(), &a4) == 1) {
    IpAddress ip;
    // Both in_addr and bytes hold the address in network order, so a plain copy is right. The
    // family is not set here, which relies on a new IpAddress starting as v4.
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, copy.c_str(), &a6) == 1) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &a6, 16);
    return IpAddress::v6(b);
  }
  return std::nullopt;
}

// Recognises the layout ::ffff:a.b.c.d: ten zero bytes, two 0xFF bytes, then the four IPv4 octets.
// A v4 address gives nullopt, which is what ends the recursion in is_public_ip after one step.
std::optional<IpAddress> IpAddress::mapped_v4() const {
  if (family != Family::v6) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return std::nullopt;
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
  return IpAddress::v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

// This text goes into the resolution digest through SocketAddress::to_string, so a change of
// format changes those digests. Mapped addresses keep the dotted form, as in ::ffff:10.0.0.1.
std::string IpAddress::to_string() const {
  if (family == Family::v4)
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
  if (auto mapped = mapped_v4()) return "::ffff:" + mapped->to_string();
  std::array<std::uint16_t, 8> pieces{};
  // Joins byte pairs high byte first: 0x20 and 0x01 become the piece 0x2001.
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  return endpoint_url::serialize_ipv6(pieces);
}

std::string SocketAddress::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  // Brackets keep the colons of the address apart from the one before the port, as in [::1]:443.
  return "[" + ip.to_string() + "]:" + std::to_string(port);
}

// ---- Policy ----

bool is_public_ip(const IpAddress& address) {
  if (auto mapped = address.mapped_v4()) return is_public_ip(*mapped);
  if (address.is_v4()) {
    const std::uint32_t a = v4(address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
    for (const auto& block : kNonPublicIpv4) {
      const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
      if ((a & mask) == block.base) return false;
    }
    return true;
  }
  // Tests the top three bits for 001, which admits first bytes 0x20 to 0x3F. Loopback (::1),
  // link-local (fe80::) and unique local (fd00::) addresses all fail here, so the table need not
  // list them.
  if ((address.bytes[0] & 0xE0) != 0x20) return false;
  // The first 32 bits decide every block in the table. For the /23 entry the mask is 0xFFFFFE00,
  // so 2001:0000 to 2001:01ff match and 2001:0200 does not.
  const std::uint32_t head = v4(address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
  for (const auto& block : kNonPublicGlobalIpv6) {
    const std::uint32_t base = v4(block.base[0], block.base[1], block.base[2], block.base[3]);
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
    if ((head & mask) == base) return false;
  }
  return true;
}

// Judges the host by its text alone, without a look-up; the addresses a name leads to are checked
// later in resolve_public. Literals go through is_public_ip and names through the three tables.
// Anything empty or unparsable counts as forbidden.
bool is_forbidden_host(std::string_view raw_host) {
  const std::string host = normalize_host(raw_host);
  if (host.empty()) return true;
  // A DNS host name in a URL cannot hold a colon, so this must be an IPv6 literal, and one that
  // does not parse is refused.
  if (host.find(':') != std::string::npos) {
    auto pieces = endpoint_url::parse_ipv6(host);
    if (!pieces) return true;
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 8; ++i) {
      b[2 * i] = static_cast<std::uint8_t>((*pieces)[i] >> 8);
      b[2 * i + 1] = static_cast<std::uint8_t>((*pieces)[i] & 0xFF);
    }
    return !is_public_ip(IpAddress::v6(b));
  }
  // A host whose last label is numeric is treated as IPv4 or nothing: if it does not parse it is
  // refused here and never tried as a name. A parsed value of 0x7F000001 splits into 127, 0, 0, 1
  // and is refused as loopback.
  if (endpoint_url::ends_in_number(host)) {
    auto v4addr = endpoint_url::parse_ipv4(host);
    if (!v4addr) return true;
    return !is_public_ip(IpAddress::v4(static_cast<std::uint8_t>(*v4addr >> 24),
                                       static_cast<std::uint8_t>(*v4addr >> 16),
                                       static_cast<std::uint8_t>(*v4addr >> 8), static_cast<std::uint8_t>(*v4addr)));
  }
  if (host == "localhost") return true;
  for (auto suffix : kForbiddenSuffixes)
    if (ends_with(host, suffix)) return true;
  for (auto name : kMetadataServiceNames)
    if (host == name) return true;
  // Matches only on a label boundary: "10.0.0.1.nip.io" is refused, while "snip.io" is not, since
  // the character before "nip.io" is 's'. The index cannot underflow, because a host that ends
  // with the domain without being equal to it is longer.
  for (auto domain : kWildcardDnsDomains)
    if (host == domain || (ends_with(host, domain) && host[host.size() - domain.size() - 1] == '.')) return true;
  return false;
}

std::expected<ValidatedEndpoint, OutboundError> validate_endpoint_url(std::string_view url) {
  if (!bounded_plain_text(url)) return std::unexpected(invalid_url(std::string(kStepOneMessage)));
  auto parsed = endpoint_url::parse(url);
  if (!parsed) return std::unexpected(invalid_url("URL could not be parsed"));
  if (parsed->scheme != "https") return std::unexpected(invalid_url("only HTTPS destinations are allowed"));
  if (!parsed->username.empty() || !parsed->password.empty())
    return std::unexpected(
        OutboundError{"url_credentials", "URL userinfo is forbidden; credentials belong in an origin-bound header"});
  if (parsed->host.text.empty()) return std::unexpected(invalid_url("URL has no host"));

  // From here host is the normalised, bracket-free name used for checks and look-ups, while
  // parsed->host is the form that goes into the URL and origin.
  std::string host = normalize_host(parsed->host.text);
  if (host.empty() || host.size() > kMaxEndpointHostBytes || is_forbidden_host(host))
    return std::unexpected(OutboundError{
        "url_forbidden", "destination host is local, private, metadata, wildcard-DNS, or otherwise forbidden"});

  // "example.com." and "example.com" must give the same canonical URL, origin and digest, so the
  // host is parsed again from the dotless form.
  if (parsed->host.text.back() == '.') {
    auto replaced = endpoint_url::parse_host(host);
    if (!replaced) return std::unexpected(invalid_url("URL host is invalid"));
    parsed->host = std::move(*replaced);
  }
  // The fragment is dropped and an empty path gets one empty segment before serialising, so
  // neither difference reaches the canonical URL or the digest built from it.
  parsed->fragment.reset();
  if (parsed->path.empty()) parsed->path.emplace_back();

  ValidatedEndpoint endpoint;
  endpoint.canonical_url = parsed->serialize(false);
  // The input was already bounded, but canonicalising can lengthen it, for instance through
  // percent-encoding, so the result is measured as well.
  if (endpoint.canonical_url.size() > kMaxEndpointUrlBytes)
    return std::unexpected(invalid_url("canonical URL exceeds the maximum length"));
  endpoint.port = parsed->port.value_or(443);
  if (endpoint.port == 0) return std::unexpected(invalid_url("destination port zero is forbidden"));

  endpoint.origin = "https://" + parsed->host.text;
  if (endpoint.port != 443) endpoint.origin += ":" + std::to_string(endpoint.port);
  endpoint.host = std::move(host);
  endpoint.target = parsed->path_text();
  if (parsed->query) endpoint.target += "?" + *parsed->query;
  endpoint.action = "endpoint_url:" + endpoint.canonical_url;
  // The order of the items is part of the digest, so reordering or adding one changes every
  // endpoint digest. The temporary port string lives until the call returns, which is long enough
  // for the views in the list.
  endpoint.endpoint_digest = outbound_detail::list_hash(
      {kEndpointDigestTag, endpoint.canonical_url, endpoint.origin, endpoint.host, std::to_string(endpoint.port)});
  return endpoint;
}

std::expected<FetchEndpoint, OutboundError> validate_fetch_url(std::string_view url) {
  auto endpoint = validate_endpoint_url(url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // Copied first, because the endpoint is moved from in the next statement.
  const std::uint16_t port = endpoint->port;
  return FetchEndpoint{std::move(*endpoint), std::string(kNetworkAction), port};
}

// ---- Network ----

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::vector<SocketAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      // Entries that are neither IPv4 nor IPv6 are skipped. The list can therefore be empty
      // although the call succeeded, and resolve_public reports that as its own error.
      if (auto a = outbound_detail::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
    }
    freeaddrinfo(list);
    return out;
  };
}

// A null address policy falls back to is_public_ip, so leaving it out cannot switch the address
// check off.
OutboundNetwork::OutboundNetwork(Resolver resolver, AddressPolicy address_policy, TlsTrust trust, Connector connector)
    : resolver_(std::move(resolver)),
      policy_(address_policy ? address_policy : &is_public_ip),
      trust_(std::move(trust)),
      connector_(std::move(connector)) {}

const OutboundNetwork& OutboundNetwork::system() {
  static const OutboundNetwork network(system_resolver(), &is_public_ip, TlsTrust::system_roots());
  return network;
}

// ---- Test network ----

bool is_public_or_documentation_ip(const IpAddress& address) {
  if (is_public_ip(address)) return true;
  const IpAddress ip = address.mapped_v4().value_or(address);
  const auto& b = ip.bytes;
  if (ip.is_v4())
    return (b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
           (b[0] == 203 && b[1] == 0 && b[2] == 113);
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;
}

namespace {

std::mutex g_test_network_mutex;
std::shared_ptr<const OutboundNetwork> g_test_network;

OutboundNetwork make_test_network(TestNetwork spec) {
  struct Answers {
    std::mutex mutex;
    std::map<std::string, std::vector<std::vector<IpAddress>>> hosts;
    std::map<std::string, std::size_t> calls;
  };
  // The resolver and the connector share this state, and either may be called from several
  // threads, hence the mutex. Each closure holds a reference, so the state lives as long as the
  // network does.
  auto answers = std::make_shared<Answers>();
  answers->hosts = std::move(spec.hosts);
  Resolver resolver = [answers](const std::string& host,
                                std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
    std::lock_guard lock(answers->mutex);
    auto it = answers->hosts.find(host);
    if (it == answers->hosts.end() || it->second.empty()) return std::unexpected("no test answer for " + host);
    const std::size_t call = answers->calls[host]++;
    // Each look-up of a host takes its next list, and the last list repeats. With two lists, calls
    // 0, 1 and 2 get lists 0, 1 and 1. The empty check above keeps size() - 1 from wrapping round.
    const auto& list = it->second[std::min(call, it->second.size() - 1)];
    std::vector<SocketAddress> out;
    for (const IpAddress& ip : list) out.push_back(SocketAddress{ip, port});
    return out;
  };
  // Dials loopback in the same family and on the same port as the vetted address, but only for an
  // address that appears in some test answer; any other gives nullopt.
  Connector connector = [answers](const SocketAddress& vetted) -> std::optional<SocketAddress> {
    std::lock_guard lock(answers->mutex);
    for (const auto& [name, lists] : answers->hosts)
      for (const auto& list : lists)
        if (std::find(list.begin(), list.end(), vetted.ip) != list.end()) {
          SocketAddress dial{vetted.ip.is_v4() ? IpAddress::v4(127, 0, 0, 1) : *IpAddress::parse("::1"), vetted.port};
          return dial;
        }
    return std::nullopt;
  };
  return OutboundNetwork(std::move(resolver), &is_public_or_documentation_ip, TlsTrust::pem_roots(std::move(spec.ca_pem)),
                         std::move(connector));
}

}  // namespace

void set_test_network(std::optional<TestNetwork> network) {
  std::shared_ptr<const OutboundNetwork> made;
  // Built before the lock is taken, so the mutex covers only the swap. Passing nullopt stores
  // null, which sends default_network back to the system network. Callers already using the old
  // network keep it alive through their own reference.
  if (network) made = std::make_shared<const OutboundNetwork>(make_test_network(std::move(*network)));
  std::lock_guard lock(g_test_network_mutex);
  g_test_network = std::move(made);
}

namespace outbound_detail {
std::shared_ptr<const OutboundNetwork> default_network() {
  {
    std::lock_guard lock(g_test_network_mutex);
    if (g_test_network) return g_test_network;
  }
  // Points at the static system network without owning it: the empty owner means no count is kept
  // and nothing is deleted when the last copy goes.
  return std::shared_ptr<const OutboundNetwork>(std::shared_ptr<void>(), &OutboundNetwork::system());
}
}  // namespace outbound_detail

// ---- Resolution ----

namespace outbound_detail {

std::string list_hash(std::initializer_list<std::string_view> items) {
  std::string buffer;
  for (auto item : items) append_list_item(buffer, item);
  return sha256_hex(buffer);
}

void append_list_item(std::string& buffer, std::string_view item) { encode_text_item(buffer, item); }

// Checks the length against the family before casting, so a truncated sockaddr gives nullopt
// instead of a read past its end. Ports and flowinfo are converted to host order, while address
// bytes stay in network order as IpAddress keeps them.
std::optional<SocketAddress> from_sockaddr(const sockaddr* sa, std::size_t len) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    SocketAddress out;
    std::memcpy(out.ip.bytes.data(), &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    SocketAddress out;
    out.ip.family = IpAddress::Family::v6;
    std::memcpy(out.ip.bytes.data(), &in6->sin6_addr, 16);
    out.port = ntohs(in6->sin6_port);
    out.flowinfo = ntohl(in6->sin6_flowinfo);
    out.scope_id = in6->sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

// Settles ties in wait_for_lookup. Each thread has its own engine, seeded once on first use, so no
// lock is needed.
bool coin_flip() {
  thread_local std::minstd_rand engine([] {
    std::uint32_t seed;
    secure_random_bytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    return seed;
  }());
  return (engine() & 1u) != 0;
}

OutboundError deadline_error() { return {"timeout", "outbound request exceeded its total deadline"}; }

// Gets the addresses, vets them and seals them with a digest. The result is one of three things:
// the destination, an error, or the reason the lease ended, which resolve_under_lease turns into
// an error. On the literal path the lease is not consulted here.
PublicResolution resolve_public(const ValidatedEndpoint& endpoint, OutboundLease& lease, const OutboundNetwork& network,
                                std::optional<runtime::Clock::time_point> total) {
  std::vector<SocketAddress> answers;
  if (auto literal = IpAddress::parse(endpoint.host)) {
    answers.push_back(SocketAddress{*literal, endpoint.port});
  } else {
    // Captures copies of the resolver, host and port. The look-up may still be running after this
    // function has returned on a time-out, when references to the caller's objects could dangle.
    HostLookup lookup = [resolver = network.resolver(), host = endpoint.host, port = endpoint.port] {
      return resolver(host, port);
    };
    LookupEnd end = wait_for_lookup(std::move(lookup), &lease, total);
    switch (end.kind) {
      case LookupEnd::lease_ended:
        return end.reason;
      case LookupEnd::deadline_passed:
        return deadline_error();
      case LookupEnd::dns_timed_out:
        return dns_timeout_error();
      case LookupEnd::answered:
        break;
    }
    if (!end.answer) return dns_resolution_error();
    answers = std::move(*end.answer);
  }
  if (answers.empty()) return OutboundError{"dns_resolution", "destination resolved to no addresses"};
  // Counted before duplicates are removed, so repeated addresses use up the limit too.
  if (answers.size() > kMaxDnsAnswers)
    return OutboundError{"dns_too_many_answers", "destination returned too many DNS addresses"};
  // Reset before sorting, so that answers differing only in these fields become equal and are
  // merged, and the port is the one that was validated whatever the resolver returned.
  for (auto& a : answers) {
    a.port = endpoint.port;
    a.flowinfo = 0;
    a.scope_id = 0;
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. The sort also
  // makes the digest independent of the order in which the resolver listed the addresses.
  std::sort(answers.begin(), answers.end());
  answers.erase(std::unique(answers.begin(), answers.end()), answers.end());
  for (const auto& a : answers)
    if (!network.address_policy()(a.ip))
      return OutboundError{"dns_forbidden", "all DNS answers must be public; mixed or private answers are rejected"};

  std::string buffer;
  append_list_item(buffer, kResolutionDigestTag);
  // Ties the address set to its endpoint, so two endpoints that resolve to the same addresses
  // still get different resolution digests.
  append_list_item(buffer, endpoint.endpoint_digest);
  for (const auto& a : answers) append_list_item(buffer, a.to_string());
  ResolvedDestination destination;
  destination.endpoint = endpoint;
  destination.addresses = std::move(answers);
  destination.resolution_digest = sha256_hex(buffer);
  return destination;
}

std::expected<ResolvedDestination, OutboundError> resolve_under_lease(const ValidatedEndpoint& endpoint,
                                                                      OutboundLease& lease,
                                                                      const OutboundNetwork& network,
                                                                      std::optional<runtime::Clock::time_point> total) {
  // An ended lease is refused before any look-up is started.
  TRY(check_outbound_lease(lease));
  PublicResolution resolution = resolve_public(endpoint, lease, network, total);
  if (auto* reason = std::get_if<LeaseCancelReason>(&resolution))
    return std::unexpected(outbound_cancel_error(*reason));
  if (auto* error = std::get_if<OutboundError>(&resolution)) return std::unexpected(std::move(*error));
  // Checked again because the lease may have ended during the look-up, or at the same moment as
  // the answer when the coin flip chose the answer.
  TRY(check_outbound_lease(lease));
  return std::get<ResolvedDestination>(std::move(resolution));
}

}  // namespace outbound_detail

PublicResolution resolve_public_destination(const ValidatedEndpoint& endpoint, OutboundLease& lease) {
  // Holding the shared_ptr for the whole call keeps the network alive even if set_test_network
  // replaces it meanwhile.
  const auto network = outbound_detail::default_network();
  return outbound_detail::resolve_public(endpoint, lease, *network, std::nullopt);
}

PublicResolution resolve_public_destination(const ValidatedEndpoint& endpoint, OutboundLease& lease,
                                            const OutboundNetwork& network) {
  return outbound_detail::resolve_public(endpoint, lease, network, std::nullopt);
}

std::expected<ResolvedDestination, OutboundError> resolve_destination_under_lease(const ValidatedEndpoint& endpoint,
                                                                                  OutboundLease& lease) {
  const auto network = outbound_detail::default_network();
  return outbound_detail::resolve_under_lease(endpoint, lease, *network, std::nullopt);
}

std::expected<ResolvedDestination, OutboundError> resolve_destination_under_lease(const ValidatedEndpoint& endpoint,
                                                                                  OutboundLease& lease,
                                                                                  const OutboundNetwork& network) {
  return outbound_detail::resolve_under_lease(endpoint, lease, network, std::nullopt);
}

// Bounds a look-up by the DNS limit alone. With no lease and no total deadline, the only ends
// possible are an answer or dns_timed_out, so the first test covers every other kind. The list is
// returned as the look-up gave it, without sorting or the address policy.
std::expected<std::vector<SocketAddress>, OutboundError> with_dns_timeout(HostLookup lookup) {
  LookupEnd end = wait_for_lookup(std::move(lookup), nullptr, std::nullopt);
  if (end.kind != LookupEnd::answered) return std::unexpected(dns_timeout_error());
  if (!end.answer) return std::unexpected(dns_resolution_error());
  return std::move(*end.answer);
}

}  // namespace orrivel
