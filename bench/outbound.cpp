// The pinned client's own overhead on a loopback TLS exchange, against plain libcurl doing the
// same exchange (fresh handle, same pinned name, same trust) to the same server; and the cost of
// URL validation alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"

namespace {

using namespace orrivel;

// This one name goes into the certificate, the request URL and libcurl's resolve entry. If they
// differed, the host name check in the TLS handshake would fail.
constexpr const char* kName = "bench.orrivel.test";

// A self-signed certificate for kName that the client trusts directly.
struct SelfSigned {
  std::string cert_pem;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  // Builds key and certificate in memory, signs last, then keeps a PEM copy for the clients, while
  // the server uses the key and certificate objects directly.
  SelfSigned() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kName), -1, -1, 0);
    // Using the subject as issuer makes the certificate self-issued. The name pointer belongs to
    // the certificate and must not be freed here.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients match the host against the subject alternative name, and CA:TRUE lets the same
    // certificate stand as its own trust root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, std::string("DNS:") + kName},
                              std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(cert, ext, -1);
      // X509_add_ext stores a copy, so the local extension is freed on each pass.
      X509_EXTENSION_free(ext);
    }
    // The signature covers all the fields and extensions, so any change to the certificate has to
    // come before this line.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
    // freed.
    long n = BIO_get_mem_data(bio, &data);
    cert_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Answers every request with "ok", one connection at a time.
class TinyTlsServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last, once the context and the listening socket it uses are ready.
  explicit TinyTlsServer(const SelfSigned& identity) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, identity.cert);
    SSL_CTX_use_PrivateKey(ctx_, identity.key);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, shutdown wakes a waiting poll, and the join comes
  // before the socket and context are released because serve() uses both.
  ~TinyTlsServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 200 ms limit makes the loop look at stop_ again even when no connection arrives.
      if (poll(&p, 1, 200) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        // The blank line ending the headers may arrive split over several reads, so the search
        // runs over the accumulated text.
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        static constexpr std::string_view kReply =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, kReply.data(), static_cast<int>(kReply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // OpenSSL's error queue belongs to the thread; entries left by one connection could distort
      // how errors on the next are reported.
      ERR_clear_error();
      close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool loopback_allowed(const IpAddress& ip) { return is_public_ip(ip) || ip == IpAddress::v4(127, 0, 0, 1); }

// Members are initialised in declaration order and each relies on earlier ones: the server needs
// the identity, the URL the server's port, the network the PEM text. Destruction runs backwards,
// so the server thread ends before the key is freed.
struct Setup {
  SelfSigned identity;
  TinyTlsServer server{identity};
  std::string url = "https://" + std::string(kName) + ":" + std::to_string(server.port()) + "/ping";
  // The resolver ignores the name and answers with loopback on the requested port, so no DNS
  // lookup is involved.
  OutboundNetwork network{
      [](const std::string&, std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
        return std::vector<SocketAddress>{SocketAddress{IpAddress::v4(127, 0, 0, 1), port}};
      },
      &loopback_allowed, TlsTrust::pem_roots(identity.cert_pem)};
};

// Built on first use and then shared, so key generation and server start happen once, outside the
// timed loops.
Setup& setup() {
  static Setup s;
  return s;
}

// The shifts give 1 MiB (1,048,576 bytes) for each body and 32 KiB (32,768 bytes) for headers.
OutboundLimits limits() {
  OutboundLimits l;
  l.timeout = std::chrono::seconds(10);
  l.max_request_body = 1 << 20;
  l.max_response_body = 1 << 20;
  l.max_header_bytes = 32 << 10;
  l.max_request_headers = 32;
  l.max_response_headers = 64;
  l.max_redirects = 0;
  return l;
}

// Returning the full byte count tells libcurl the data was consumed; a smaller number would abort
// the transfer. Without a callback the body would go to standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_PlainLibcurl(benchmark::State& state) {
  auto& s = setup();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string resolve = std::string(kName) + ":" + std::to_string(s.server.port()) + ":127.0.0.1";
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_slist* entries = curl_slist_append(nullptr, resolve.c_str());
    // With NOCOPY libcurl reads the PEM text in place, so it must outlive the transfer; the static
    // Setup owns it.
    curl_blob blob{const_cast<char*>(s.identity.cert_pem.data()), s.identity.cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, entries);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    CURLcode rc = curl_easy_perform(easy);
    // The handle refers to the resolve list, so it is cleaned up before the list is freed.
    curl_easy_cleanup(easy);
    curl_slist_free_all(entries);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
  }
}
BENCHMARK(BM_PlainLibcurl)->Unit(benchmark::kMicrosecond);

// The ordinary entry point: lease, shape checks, validation, resolution on its own thread, the
// pinned exchange.
void BM_SendWithTotalDeadline(benchmark::State& state) {
  auto& s = setup();
  const OutboundLimits l = limits();
  for (auto _ : state) {
    auto lease = acquire_outbound_lease();
    // The lease is moved into the call, which is why each iteration acquires a new one.
    auto response = send_with_total_deadline(OutboundRequest{s.url}, l, std::move(*lease), s.network);
    if (!response) state.SkipWithError(response.error().message.c_str());
  }
}
BENCHMARK(BM_SendWithTotalDeadline)->Unit(benchmark::kMicrosecond);

// The pinned exchange alone, with the destination resolved once beforehand.
void BM_SendPinnedRequest(benchmark::State& state) {
  auto& s = setup();
  const OutboundLimits l = limits();
  // Lease and destination are obtained before the loop and passed without a move, so they serve
  // all iterations and their cost stays out of the timing.
  auto lease = acquire_outbound_lease();
  auto destination = resolve_destination_under_lease(*validate_endpoint_url(s.url), *lease, s.network);
  for (auto _ : state) {
    auto response = send_pinned_request(OutboundRequest{s.url}, *destination, l, *lease, s.network);
    if (!response) state.SkipWithError(response.error().message.c_str());
  }
}
BENCHMARK(BM_SendPinnedRequest)->Unit(benchmark::kMicrosecond);

void BM_ValidateEndpointUrl(benchmark::State& state) {
  // The colon and the @ come after the host, so they are part of the path, not a port or user
  // info.
  const std::string url = "https://graph.microsoft.com/v1.0/me/chats/19:abc@thread.v2/messages?$top=50&$orderby=x";
  for (auto _ : state) benchmark::DoNotOptimize(validate_endpoint_url(url));
}
BENCHMARK(BM_ValidateEndpointUrl);

void BM_ValidateIdnEndpointUrl(benchmark::State& state) {
  // The literal is split because a hex escape takes in every hex digit that follows: the "c" of
  // "cher" and the final "e" would otherwise join the escapes before them.
  const std::string url =
      "https://b\xc3\xbc"
      "cher.example.de/katalog?q=stra\xc3\x9f"
      "e";
  for (auto _ : state) benchmark::DoNotOptimize(validate_endpoint_url(url));
}
BENCHMARK(BM_ValidateIdnEndpointUrl);

}  // namespace

namespace {
void BM_ResolveUnderLease(benchmark::State& state) {
  auto& s = setup();
  // Validation happens once, outside the loop, so an iteration times only taking a lease,
  // resolving and giving the lease back.
  auto endpoint = *validate_endpoint_url(s.url);
  for (auto _ : state) {
    auto lease = acquire_outbound_lease();
    auto destination = resolve_destination_under_lease(endpoint, *lease, s.network);
    if (!destination) state.SkipWithError(destination.error().message.c_str());
  }
}
BENCHMARK(BM_ResolveUnderLease)->Unit(benchmark::kMicrosecond);
}  // namespace
