// The pinned HTTPS client: request-header rules, one libcurl exchange per request pinned to the
// vetted addresses, redirects followed here within the authorised origin, bounds on headers and
// bodies, and a lease raced against every wait.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "bridge/codec.h"
#include "bridge/endpoint_validation.h"
#include "bridge/endpoint_validation/internal.h"
#include "bridge/endpoint_url.h"
#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel {

namespace {

using runtime::Clock;

// Names are compared after lower-casing by plain equality in check_request_headers, so an entry
// added here must be lower case or it would match nothing. These headers decide framing, routing
// or connection handling, which the client sets itself from the validated URL and the body.
constexpr std::string_view kForbiddenRequestHeaders[] = {
    "te",
    "host",
    "upgrade",
    "trailer",
    "connection",
    "content-length",
    "proxy-connection",
    "transfer-encoding",
    "proxy-authorization",
};

// Upper bound for connecting alone; a request with a shorter timeout uses that shorter value
// instead.
constexpr std::chrono::milliseconds kMaxConnectTimeout{5000};
// Beyond this a deadline is as good as none; keeps time_point arithmetic far from overflow.
constexpr std::chrono::milliseconds kLongestTimeout{std::chrono::hours(24 * 365)};

// The token alphabet HTTP allows in field names. Space, colon and control characters are outside
// it, so a name cannot end early or spill into the value.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name is refused explicitly, because the loop alone would accept it. Requests and
// received header lines share this test.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// Tab and bytes from 0x80 up pass; other control characters and 0x7F do not. Refusing CR and LF
// matters most, since either could start a new header line in the request. An empty value is
// valid.
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// libcurl needs its global set-up before the first handle. call_once makes concurrent first
// requests wait until one thread has finished it, and later calls cost almost nothing.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The lease test without blocking. A change that did not end the lease leaves the token fired;
// looking again re-arms it, so the poll below does not spin on a readable fd.
std::optional<LeaseCancelReason> poll_lease(OutboundLease& lease) {
  // A reason already on the lease is returned at once. Otherwise a fired token is examined with
  // the present moment as the limit, so the call does not wait for a later change.
  if (auto reason = lease_cancel_reason(lease)) return reason;
  if (lease.cancel_token().is_cancelled()) return lease_cancelled_until(lease, Clock::now());
  return std::nullopt;
}

OutboundError request_failed(std::string code, std::string_view detail) {
  return {std::move(code), "pinned HTTPS request failed: " + std::string(detail)};
}

// Sorts name, connection, TLS and certificate errors under "connection_failed"; everything else
// becomes "transport_failed". The caller tests for a time-out first, so a connect that ran out of
// time is reported as "timeout".
bool is_connect_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    default:
      return false;
  }
}

// The finished response of a single hop, with headers already grouped by name. Redirects are
// judged by send_pinned, so a 3xx is an ordinary result here.
struct ExchangeResult {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;
};

// What one exchange has seen so far; filled by curl's callbacks on the calling thread.
struct Exchange {
  // The pointers are borrowed from the arguments of pinned_https_request, which must outlive the
  // transfer.
  const OutboundLimits* limits = nullptr;
  const std::vector<SocketAddress>* pinned = nullptr;
  std::uint16_t pinned_port = 0;
  const Connector* connector = nullptr;  // set: where a vetted address is dialled
  // A C callback cannot return an OutboundError, so it stores one here and returns 0, which makes
  // curl abort. After the transfer this is read before curl's own result, which would only say
  // that a write failed.
  std::optional<OutboundError> refusal;  // a bound or rule broken inside a callback
  long status = 0;
  // Starts true for the first status line, goes false once that line is read, and is set again
  // only after an interim response.
  bool block_start = true;     // the next line opens a header block: it is a status line
  bool final_headers = false;  // the last response's header block ended
  HeaderList received;         // the final response's headers, lower-case names, in arrival order
  // Count and byte total of the header block being read; both restart with each status line, so
  // interim responses do not use up the final response's allowance.
  std::uint64_t header_values = 0;
  std::uint64_t header_bytes = 0;
  std::string body;
  std::uint64_t body_bytes = 0;

  // Drops what an interim response left behind, so its headers neither reach the caller nor count
  // towards the bounds. Body counters are left alone because no body has arrived yet.
  void reset_for_response() {
    received.clear();
    header_values = 0;
    header_bytes = 0;
  }
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A declared exact body length: one Content-Length (or several equal ones) without a
// Transfer-Encoding, which would override it.
std::optional<std::uint64_t> declared_length(const HeaderList& headers) {
  // No value means only that the length cannot be judged ahead of the body; on_body still enforces
  // the bound as data arrives. Repeated headers are compared as numbers, so "5" and "05" agree,
  // while "5" and "6" give none.
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    if (name == "transfer-encoding") return std::nullopt;
    if (name != "content-length") continue;
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      // Saturating arithmetic keeps an absurdly long digit string at the maximum, where it exceeds
      // the response bound, instead of wrapping round to a small and acceptable number.
      n = sat_add(sat_mul(n, 10), static_cast<std::uint64_t>(c - '0'));
    }
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  // curl delivers one complete header line per call, including the status line and the empty line
  // that ends a block. Returning n means accepted; returning 0 for a non-empty line aborts the
  // transfer.
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.ends_with("\r\n"))
    line.remove_suffix(2);
  else if (line.ends_with("\n"))
    line.remove_suffix(1);

  // Trailers of a chunked body are not response headers.
  if (ex.final_headers) return n;
  // Only the first line of a block is a status line. A later line that looks like one is an
  // ordinary header line without a valid name, refused below: taking it for a new response would
  // reset the header bounds and the duplicate-Location rule.
  if (ex.block_start) {
    ex.block_start = false;
    if (!line.starts_with("HTTP/")) {
      ex.refusal = request_failed("transport_failed", "invalid HTTP header parsed");
      return 0;
    }
    ex.reset_for_response();
    std::size_t sp = line.find(' ');
    ex.status = 0;
    // For "HTTP/1.1 200 OK" the space is at index 8, so at least 12 characters are needed and
    // characters 9 to 11 give 200. A code that is missing or not three digits leaves the status 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::string_view code = line.substr(sp + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        ex.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
    return n;
  }
  if (line.empty()) {
    // The end of a header block; an interim (1xx) response is followed by the real one.
    if (ex.status >= 100 && ex.status < 200) {
      ex.block_start = true;
      return n;
    }
    ex.final_headers = true;
    // 204 and 304 responses have no body, and a 304 may still state the length the full resource
    // would have. Judging that number would refuse a response which transfers nothing.
    if (ex.status != 204 && ex.status != 304) {
      // An oversized body is refused before any of it is read. A length equal to the bound is
      // accepted.
      if (auto length = declared_length(ex.received); length && *length > ex.limits->max_response_body) {
        ex.refusal = OutboundError{"response_too_large", "response content-length exceeded the configured bound"};
        return 0;
      }
      // Runs after the bound check, so the peer's declared length can never reserve more than
      // max_response_body.
      if (auto length = declared_length(ex.received)) ex.body.reserve(*length);
    }
    return n;
  }
  std::size_t colon = line.find(':');
  // A leading space or tab is the old folded continuation of the previous header; it is refused
  // rather than joined. The line is not empty here, since that case returned above, so front() is
  // valid.
  if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos ||
      !valid_header_name(line.substr(0, colon))) {
    ex.refusal = request_failed("transport_failed", "invalid HTTP header parsed");
    return 0;
  }
  std::string name = text::ascii_lower(line.substr(0, colon));
  std::string_view value = trim_ows(line.substr(colon + 1));
  // Both bounds are inclusive: with a limit of 32 the 33rd value is refused. Bytes are the name
  // plus the trimmed value, so "Content-Type:  text/html " counts 12 + 9 = 21, without colon or
  // padding.
  if (ex.header_values >= ex.limits->max_response_headers ||
      (ex.header_bytes = sat_add(ex.header_bytes, sat_add(name.size(), value.size()))) > ex.limits->max_header_bytes) {
    ex.refusal = OutboundError{"response_headers_too_large", "response headers exceeded the configured bound"};
    return 0;
  }
  ++ex.header_values;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Stricter than the rule for request values: bytes above 0x7E are refused too, so every stored
    // value is printable ASCII and tabs.
    if ((c < 0x20 || c > 0x7E) && c != '\t') {
      ex.refusal = OutboundError{"response_header_invalid", "response header was not text"};
      return 0;
    }
  }
  ex.received.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Counted before appending, so the stored body never grows past the bound even when no length
  // was declared or the declared one was unusable.
  ex.body_bytes = sat_add(ex.body_bytes, n);
  if (ex.body_bytes > ex.limits->max_response_body) {
    ex.refusal = OutboundError{"response_too_large", "response body exceeded the configured bound"};
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

// The enforcement behind the pinned name table: curl may open a socket only to a vetted address
// on the destination's port, whatever its own resolution produced.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  // Sockets for any purpose other than an outgoing IP connection are refused.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto target = outbound_detail::from_sockaddr(&address->addr, address->addrlen);
  if (!target || target->port != ex.pinned_port) return CURL_SOCKET_BAD;
  // The port was compared just above, so only the IP has to match one of the pinned entries.
  bool vetted =
      std::any_of(ex.pinned->begin(), ex.pinned->end(), [&](const SocketAddress& a) { return a.ip == target->ip; });
  if (!vetted) return CURL_SOCKET_BAD;
  // The pointer may be null and the function behind it may be empty; in either case the vetted
  // address itself is dialled. The connector runs only after vetting, so it cannot admit an
  // address that was not pinned.
  if (ex.connector && *ex.connector) {
    auto dial = (*ex.connector)(*target);
    // A change of family is refused because curl has already fixed the socket family and address
    // length for this attempt.
    if (!dial || dial->ip.family != target->ip.family) return CURL_SOCKET_BAD;
    // curl connects to the address this callback leaves behind; the family and size stay.
    if (dial->ip.is_v4()) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(dial->port);
      std::memcpy(&sin.sin_addr, dial->ip.bytes.data(), 4);
      std::memcpy(&address->addr, &sin, sizeof sin);
    } else {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(dial->port);
      std::memcpy(&sin6.sin6_addr, dial->ip.bytes.data(), 16);
      std::memcpy(&address->addr, &sin6, sizeof sin6);
    }
  }
  // SOCK_CLOEXEC keeps the connection from being inherited by a program started meanwhile. If
  // socket() fails it returns -1, which curl reads as CURL_SOCKET_BAD.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The grouping of the response: names in order of first arrival, each name's values together.
HeaderList group_headers(HeaderList received) {
  // Headers a, b, a come out as a, a, b, with the values of each name in arrival order. The nested
  // scan is quadratic, but the input length is limited by max_response_headers.
  HeaderList out;
  out.reserve(received.size());
  std::vector<bool> taken(received.size(), false);
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (taken[i]) continue;
    // A copy, because the inner loop starts at i and moves that very entry out; a reference would
    // then compare later names against a moved-from string.
    const std::string name = received[i].first;
    for (std::size_t j = i; j < received.size(); ++j) {
      if (!taken[j] && received[j].first == name) {
        taken[j] = true;
        out.push_back(std::move(received[j]));
      }
    }
  }
  return out;
}

// Owns the curl objects of one exchange and frees them on every return path. The easy handle must
// leave the multi handle before either is cleaned up, and the lists go last because curl keeps
// pointers to them instead of copies.
struct CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  ~CurlHandles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
  }
};

// What stays the same across all hops of one send. The network is only referenced, so whoever
// builds a Run must keep it alive until the send returns.
struct Run {
  const OutboundNetwork& network;
  std::optional<Clock::time_point> deadline;  // the total deadline, when there is one
};

// One HTTP/1.1 exchange over TLS with a client built for it alone.
std::expected<ExchangeResult, OutboundError> pinned_https_request(const OutboundRequest& request,
                                                                  const ResolvedDestination& destination,
                                                                  const OutboundLimits& limits, OutboundLease& lease,
                                                                  const Run& run) {
  ensure_curl_global();
  Exchange ex;
  ex.limits = &limits;
  ex.pinned = &destination.addresses;
  ex.pinned_port = destination.endpoint.port;
  ex.connector = &run.network.connector();
  char error_text[CURL_ERROR_SIZE] = {0};

  // Declared after the exchange state and the error buffer, so it is destroyed first: curl holds
  // pointers to both until its handle is cleaned up.
  CurlHandles h;
  auto build_failed = [](std::string_view what) {
    return std::unexpected(OutboundError{"transport_build", "build pinned HTTP client: " + std::string(what)});
  };
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (!h.easy || !h.multi) return build_failed("cannot create a libcurl handle");

  const auto& endpoint = destination.endpoint;
  // Literal hosts are never looked up by curl; names resolve only through this table.
  if (!IpAddress::parse(endpoint.host)) {
    // Builds curl's host:port:address,address form, for instance "name:443:a.b.c.d,[v6]". IPv6
    // addresses need the brackets because their colons would otherwise be ambiguous. All vetted
    // addresses are listed, so curl can try another when one does not connect.
    std::string entry = endpoint.host + ":" + std::to_string(endpoint.port) + ":";
    for (std::size_t i = 0; i < destination.addresses.size(); ++i) {
      const auto& ip = destination.addresses[i].ip;
      if (i) entry += ",";
      entry += ip.is_v4() ? ip.to_string() : "[" + ip.to_string() + "]";
    }
    h.resolve = curl_slist_append(nullptr, entry.c_str());
    if (!h.resolve) return build_failed("out of memory");
  }

  // Request headers as given; the client's own Expect goes, and so does the form content type
  // curl would add to a body the caller did not label.
  bool has_expect = false, has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_expect = has_expect || headers_equal_ignoring_case(name, "expect");
    has_content_type = has_content_type || headers_equal_ignoring_case(name, "content-type");
    // "Name;" is curl's spelling of a header with an empty value: "Name:" with nothing but white
    // space after it would delete the header instead.
    std::string line = trim_ows(value).empty() ? name + ";" : name + ": " + value;
    // The old list stays owned by h until the append has succeeded, so a failure here still frees
    // the headers added so far.
    curl_slist* next = curl_slist_append(h.headers, line.c_str());
    if (!next) return build_failed("out of memory");
    h.headers = next;
  }
  if (!has_expect) h.headers = curl_slist_append(h.headers, "Expect:");
  if (!has_content_type) h.headers = curl_slist_append(h.headers, "Content-Type:");
  if (!h.headers) return build_failed("out of memory");

  // At least 1 ms, because curl reads 0 as no time-out for the transfer and as its own default for
  // connecting. A timeout of 30,000 ms gives 30,000 and 5,000 for connecting; one of 2,000 ms
  // gives 2,000 for both.
  const long timeout_ms =
      static_cast<long>(std::clamp(limits.timeout, std::chrono::milliseconds(1), kLongestTimeout).count());
  const long connect_ms = std::min(timeout_ms, static_cast<long>(kMaxConnectTimeout.count()));
  CURLcode rc = CURLE_OK;
  // The first failing option is remembered and the remaining ones are skipped, so a single check
  // after the last option suffices. curl_easy_setopt is variadic: each value must already have the
  // exact type its option expects, hence the 0L and curl_off_t forms.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h.easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_URL, endpoint.canonical_url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy disables every proxy, the environment's included; "*" exempts every host.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca_blob{};
  // With given certificates, the default CA file and directory are cleared as well; otherwise curl
  // would trust those roots in addition. The PEM text is not copied, so it must stay alive in the
  // network for the whole exchange.
  if (!run.network.trust().uses_system_roots()) {
    const std::string& pem = run.network.trust().pem();
    ca_blob.data = const_cast<char*>(pem.data());
    ca_blob.len = pem.size();
    ca_blob.flags = CURL_BLOB_NOCOPY;
    set(CURLOPT_CAINFO_BLOB, &ca_blob);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (h.resolve) set(CURLOPT_RESOLVE, h.resolve);
  set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&ex));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  set(CURLOPT_HTTPHEADER, h.headers);
  // Indexed by the numeric value of OutboundMethod, so the order must follow the enum: put is 2
  // and gives "PUT". The GET entry only holds its place.
  static constexpr const char* kMethodNames[] = {"GET", "POST", "PUT", "PATCH"};
  if (request.method == OutboundMethod::get) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // The other methods are all sent as a POST with the method name replaced. A missing body goes
    // out with length 0, and the pointer must then be "" because a null one would make curl ask a
    // read callback for data. curl does not copy the body, so the request must outlive the
    // transfer.
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
    set(CURLOPT_CUSTOMREQUEST, kMethodNames[static_cast<int>(request.method)]);
  }
  if (rc != CURLE_OK) return build_failed(curl_easy_strerror(rc));
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return build_failed("cannot start the transfer");
  // Set only after the add succeeded, since the destructor detaches the easy handle only when it
  // was attached.
  h.added = true;

  runtime::BlockingScope blocking;  // the transfer may wait on the peer for long
  for (;;) {
    // Which side is looked at first is a coin toss on every wake-up, so a transfer that keeps
    // making progress cannot starve the lease and a lease end cannot hide a finished response.
    const bool lease_first = outbound_detail::coin_flip();
    if (lease_first)
      if (auto reason = poll_lease(lease)) return std::unexpected(outbound_cancel_error(*reason));
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) return std::unexpected(request_failed("transport_failed", curl_multi_strerror(mc)));
    // No transfer is running any more, whether it succeeded or failed; the outcome is read from
    // the message queue below.
    if (running == 0) break;
    if (!lease_first)
      if (auto reason = poll_lease(lease)) return std::unexpected(outbound_cancel_error(*reason));
    // At most one second per wait; socket activity, curl's own timers or the lease's descriptor
    // end it sooner.
    long wait_ms = 1000;
    if (run.deadline) {
      auto now = Clock::now();
      if (now >= *run.deadline) return std::unexpected(outbound_detail::deadline_error());
      // Rounded up, so that with 0.4 ms left the wait is 1 ms; rounding down would give 0 and spin
      // until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*run.deadline - now).count();
      wait_ms = std::min<long>(wait_ms, static_cast<long>(left));
    }
    // The lease's descriptor is polled together with curl's sockets, so a lease change wakes the
    // loop at once even when the peer is silent.
    const int fd = lease.cancel_token().fd();
    curl_waitfd extra{};
    if (fd >= 0) {
      extra.fd = fd;
      extra.events = CURL_WAIT_POLLIN;
    } else {
      wait_ms = std::min<long>(wait_ms, 10);  // no eventfd to wake on: look again soon
    }
    mc = curl_multi_poll(h.multi, fd >= 0 ? &extra : nullptr, fd >= 0 ? 1u : 0u, static_cast<int>(wait_ms), nullptr);
    if (mc != CURLM_OK) return std::unexpected(request_failed("transport_failed", curl_multi_strerror(mc)));
  }

  int queued = 0;
  CURLcode result = CURLE_OK;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;

  // Comes first because an abort from a callback also leaves a generic curl error, which would
  // hide the precise reason.
  if (ex.refusal) return std::unexpected(std::move(*ex.refusal));
  if (result != CURLE_OK) {
    const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(result));
    // The headers were complete, so the failure belongs to the body, and even an exchange time-out
    // is reported as "response_read_failed" here. Callers with a total deadline replace that error
    // once the deadline has passed.
    if (ex.final_headers)
      return std::unexpected(OutboundError{"response_read_failed", "read response body: " + detail});
    // curl refuses a header line beyond its own 100 KiB, and a header block beyond 300 KiB, before
    // the callback sees it, and calls the first "out of memory"; both lie beyond the bound.
    if (ex.status != 0 && (result == CURLE_OUT_OF_MEMORY || detail.starts_with("Too large response headers")))
      return std::unexpected(
          OutboundError{"response_headers_too_large", "response headers exceeded the configured bound"});
    if (result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(request_failed("timeout", detail));
    if (is_connect_failure(result)) return std::unexpected(request_failed("connection_failed", detail));
    return std::unexpected(request_failed("transport_failed", detail));
  }
  long status = ex.status;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  ExchangeResult out;
  // Clamped so that narrowing to 16 bits cannot turn an out-of-range number into a plausible
  // status; send_pinned then refuses anything outside 100 to 599.
  out.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  out.headers = group_headers(std::move(ex.received));
  out.body = std::move(ex.body);
  return out;
}

// Other 3xx codes, such as 300 and 304, are handed to the caller as ordinary responses.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<OutboundResponse, OutboundError> send_pinned(const OutboundRequest& request,
                                                           const ResolvedDestination& first,
                                                           const OutboundLimits& limits, OutboundLease& lease,
                                                           const Run& run) {
  // Lease, request shape and URL are settled before any connection is opened, so a refused request
  // sends nothing.
  TRY(check_outbound_lease(lease));
  TRY(check_request_shape(request, limits));
  ValidatedEndpoint endpoint = TRY(validate_endpoint_url(request.url));
  // Compares every field, digest included, so addresses resolved for one URL cannot be used to
  // send a request to another.
  if (endpoint != first.endpoint)
    return std::unexpected(
        OutboundError{"preflight_binding_mismatch", "request URL does not match the resolved preflight facts"});
  // A destination the caller built or kept may hold addresses that were never vetted here.
  if (first.addresses.empty())
    return std::unexpected(OutboundError{"dns_resolution", "destination resolved to no addresses"});
  for (const auto& a : first.addresses)
    if (!run.network.address_policy()(a.ip))
      return std::unexpected(
          OutboundError{"dns_forbidden", "all DNS answers must be public; mixed or private answers are rejected"});
  // Fixed by the first request. Each redirect is compared with this origin and not with the
  // previous hop, so a chain cannot drift away step by step.
  const std::string authorised_origin = endpoint.origin;
  std::uint32_t redirects = 0;
  std::vector<ValidatedEndpoint> hops;
  // A working copy, replaced at each redirect. The exchange takes its URL and addresses from here;
  // request.url is used only for the initial check.
  ResolvedDestination destination = first;

  for (;;) {
    TRY(check_outbound_lease(lease));
    // Recorded before sending, so the list includes the hop in progress, and the last entry of a
    // successful response matches final_url.
    hops.push_back(destination.endpoint);
    ExchangeResult response = TRY(pinned_https_request(request, destination, limits, lease, run));
    // A response that arrives while the lease is ending is dropped rather than returned or
    // followed.
    TRY(check_outbound_lease(lease));
    if (response.status < 100 || response.status > 599)
      return std::unexpected(OutboundError{"response_invalid", "response status was outside the HTTP range"});
    if (!is_redirect(response.status)) {
      TRY(check_outbound_lease(lease));
      OutboundResponse out;
      out.status = response.status;
      out.headers = std::move(response.headers);
      out.body = std::move(response.body);
      out.final_url = destination.endpoint.canonical_url;
      out.hops = std::move(hops);
      return out;
    }
    // With a limit of 2, two redirects are followed and the third is refused, so at most three
    // requests go out.
    if (redirects >= limits.max_redirects)
      return std::unexpected(OutboundError{limits.max_redirects == 0 ? "redirect_forbidden" : "too_many_redirects",
                                           "redirect limit reached before following the response"});
    // After 301, 302 or 303 clients commonly repeat a POST as a GET without its body. The request
    // is never rewritten here, so only the codes that demand the same method and body are
    // followed.
    if (request.method != OutboundMethod::get && response.status != 307 && response.status != 308)
      return std::unexpected(
          OutboundError{"redirect_method_changed", "credentialed POST/PUT redirects must use 307 or 308"});
    // Points into this iteration's response headers. Names were lower-cased on arrival, so plain
    // comparison suffices, and a second Location is refused instead of choosing between the two.
    const std::string* location = nullptr;
    for (const auto& [name, value] : response.headers) {
      if (name != "location") continue;
      if (location)
        return std::unexpected(
            OutboundError{"response_header_invalid", "response supplied duplicate location headers"});
      location = &value;
    }
    if (!location) return std::unexpected(OutboundError{"redirect_invalid", "redirect response omitted Location"});

    TRY(check_outbound_lease(lease));
    // Location may be relative, so it is resolved against the URL of the hop that sent it, not
    // against the first request's URL.
    auto base = endpoint_url::parse(destination.endpoint.canonical_url);
    auto next = base ? endpoint_url::parse(*location, &*base) : std::nullopt;
    if (!next) return std::unexpected(OutboundError{"redirect_invalid", "Location URL is invalid"});
    // A scheme this parser leaves unexamined is judged by the policy from the text itself.
    const std::string next_url = next->unexamined ? std::string(*location) : next->serialize(true);
    // The target passes the same policy as a URL given by a caller, so a redirect cannot reach a
    // host that would have been refused directly.
    ValidatedEndpoint next_endpoint = TRY(validate_endpoint_url(next_url));
    if (next_endpoint.origin != authorised_origin)
      return std::unexpected(
          OutboundError{"redirect_origin_changed", "redirect changed the owner-authorized HTTPS origin"});
    // Looked up again on every hop even though the origin is unchanged, and judged by the same
    // address rule. The look-up is charged to the same total deadline, if there is one.
    destination = TRY(outbound_detail::resolve_under_lease(next_endpoint, lease, run.network, run.deadline));
    TRY(check_outbound_lease(lease));
    if (redirects != std::numeric_limits<std::uint32_t>::max()) ++redirects;
  }
}

}  // namespace

// Folds only A to Z, independent of locale; other bytes must match exactly.
bool headers_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::expected<void, OutboundError> check_request_headers(const HeaderList& headers, std::uint64_t max_count,
                                                         std::uint64_t max_bytes) {
  // The count is tested first, which also limits the size of the list of names and the linear
  // duplicate search below.
  if (headers.size() > max_count)
    return std::unexpected(OutboundError{"headers_too_large", "request has too many headers"});
  std::vector<std::string> seen;
  seen.reserve(headers.size());
  std::uint64_t total = 0;
  for (const auto& [name, value] : headers) {
    // Duplicates are found without regard to case, so "Accept" and "accept" together are refused.
    std::string folded = text::ascii_lower(name);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end())
      return std::unexpected(OutboundError{"header_invalid", "duplicate request header name"});
    for (auto forbidden : kForbiddenRequestHeaders)
      if (folded == forbidden)
        return std::unexpected(
            OutboundError{"header_forbidden", "request header " + name + " is controlled by the HTTP client"});
    if (!valid_header_name(name))
      return std::unexpected(OutboundError{"header_invalid", "request header name is invalid"});
    if (!valid_header_value(value))
      return std::unexpected(OutboundError{"header_invalid", "request header value is invalid"});
    // Counts names and values as supplied, without separators or line ends. The bound is inclusive
    // and is tested after each header, so the loop stops at the first one that crosses it.
    total = sat_add(total, sat_add(name.size(), value.size()));
    if (total > max_bytes)
      return std::unexpected(OutboundError{"headers_too_large", "request headers exceeded the configured bound"});
    seen.push_back(std::move(folded));
  }
  return {};
}

std::expected<void, OutboundError> check_request_shape(const OutboundRequest& request, const OutboundLimits& limits) {
  // What counts is whether a body is present, not whether it has content: a GET with an empty body
  // is refused, while an empty POST body passes even when max_request_body is 0.
  if (request.body) {
    if (request.body->size() > limits.max_request_body)
      return std::unexpected(OutboundError{"request_too_large", "request body exceeded the configured bound"});
    if (request.method == OutboundMethod::get)
      return std::unexpected(OutboundError{"request_invalid", "GET requests may not carry a body"});
  }
  return check_request_headers(request.headers, limits.max_request_headers, limits.max_header_bytes);
}

OutboundRequest json_request(std::string url, HeaderList headers, std::string body) {
  OutboundRequest request;
  request.url = std::move(url);
  request.method = OutboundMethod::post;
  request.body = std::move(body);
  // Must be decided before the headers are moved into the request, which leaves the parameter
  // unspecified.
  bool has_content_type = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return headers_equal_ignoring_case(h.first, "content-type");
  });
  request.headers = std::move(headers);
  if (!has_content_type) request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

std::expected<OutboundResponse, OutboundError> send_pinned_request(const OutboundRequest& request,
                                                                   const ResolvedDestination& destination,
                                                                   const OutboundLimits& limits, OutboundLease& lease) {
  // The shared pointer keeps the network alive for the whole call even if the default is replaced
  // meanwhile; Run holds only a reference to it.
  const auto network = outbound_detail::default_network();
  return send_pinned(request, destination, limits, lease, Run{*network, std::nullopt});
}

std::expected<OutboundResponse, OutboundError> send_pinned_request(const OutboundRequest& request,
                                                                   const ResolvedDestination& destination,
                                                                   const OutboundLimits& limits, OutboundLease& lease,
                                                                   const OutboundNetwork& network) {
  // No total deadline on this path: each hop has limits.timeout to itself, so a chain of redirects
  // can take several times that long.
  return send_pinned(request, destination, limits, lease, Run{network, std::nullopt});
}

std::expected<OutboundResponse, OutboundError> send_pinned_request_by(const OutboundRequest& request,
                                                                      const ResolvedDestination& destination,
                                                                      const OutboundLimits& limits,
                                                                      OutboundLease& lease, Clock::time_point deadline) {
  const auto network = outbound_detail::default_network();
  return send_pinned_request_by(request, destination, limits, lease, deadline, *network);
}

std::expected<OutboundResponse, OutboundError> send_pinned_request_by(const OutboundRequest& request,
                                                                      const ResolvedDestination& destination,
                                                                      const OutboundLimits& limits,
                                                                      OutboundLease& lease, Clock::time_point deadline,
                                                                      const OutboundNetwork& network) {
  // Only failures are overridden by the deadline. A response that completes just as the time runs
  // out is still returned.
  auto result = send_pinned(request, destination, limits, lease, Run{network, deadline});
  // The deadline wins over whatever step was running when it passed.
  if (!result && Clock::now() >= deadline) return std::unexpected(outbound_detail::deadline_error());
  return result;
}

std::expected<OutboundResponse, OutboundError> send_with_total_deadline(OutboundRequest request,
                                                                        const OutboundLimits& limits,
                                                                        OutboundLease lease) {
  const auto network = outbound_detail::default_network();
  return send_with_total_deadline(std::move(request), limits, std::move(lease), *network);
}

std::expected<OutboundResponse, OutboundError> send_with_total_deadline(OutboundRequest request,
                                                                        const OutboundLimits& limits,
                                                                        OutboundLease lease,
                                                                        const OutboundNetwork& network) {
  // The clock starts before validation and look-up, so both use up the same budget as the
  // exchanges. A negative timeout is treated as 0, and the upper clamp keeps the addition from
  // overflowing.
  const auto deadline = Clock::now() + std::clamp(limits.timeout, std::chrono::milliseconds(0), kLongestTimeout);
  const Run run{network, deadline};
  // Wrapped in a lambda so that the early return of each TRY lands in the result below, where an
  // error can still be replaced by the deadline's.
  auto attempt = [&]() -> std::expected<OutboundResponse, OutboundError> {
    TRY(check_outbound_lease(lease));
    TRY(check_request_shape(request, limits));
    ValidatedEndpoint endpoint = TRY(validate_endpoint_url(request.url));
    ResolvedDestination destination = TRY(outbound_detail::resolve_under_lease(endpoint, lease, network, deadline));
    // send_pinned repeats the lease, shape and URL checks, since it also serves callers who
    // resolved the destination themselves. Here the endpoints match because both come from the
    // same request.url.
    return send_pinned(request, destination, limits, lease, run);
  };
  auto result = attempt();
  // The deadline wins over whatever step was running when it passed.
  if (!result && Clock::now() >= deadline) return std::unexpected(outbound_detail::deadline_error());
  return result;
}

}  // namespace orrivel
