// A loopback HTTP/1.1 server for one test: plain or TLS with a certificate authority made at run
// time, a handler that answers each request, switches that make it misbehave (slow, silent,
// malformed, endless), and a record of every request it saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orrivel::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method{};
  std::string target{};   // as sent: path and query
  std::string version{};  // "HTTP/1.1"
  HttpHeaders headers{};  // in the order received, names as sent
  std::string body{};     // with any chunked framing removed

  // The first header of that name, compared case-insensitively; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// What the server sends back. Content-Length and "Connection: close" are added unless the headers
// already name them; the connection is closed after every response.
struct HttpResponse {
  int status = 200;
  std::string reason{};  // empty: the usual phrase for the status
  HttpHeaders headers{};
  std::string body{};

  // Misbehaviour, in the order it happens:
  std::chrono::milliseconds delay_before_headers{0};
  bool never_answer = false;        // send nothing; hold the connection until the client leaves
  std::optional<std::string> raw{};   // send exactly these bytes instead of a formatted response
  // A streamed body after the headers: each piece is written on its own after chunk_interval,
  // with chunked framing unless the headers carry a Content-Length (then the bytes go bare).
  std::vector<std::string> chunks{};
  std::chrono::milliseconds chunk_interval{0};
  bool endless = false;             // keep streaming the last piece (or 16 KiB of 'x') forever
  bool hold_open = false;           // after sending, keep the connection open instead of closing
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A certificate authority that exists only for this test: an EC key and a self-signed CA
// certificate, with the certificate written as PEM to cert_file() for the client to trust.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  struct Leaf {
    std::string cert_pem{};
    std::string key_pem{};
  };
  // A server certificate for these names (each a DNS name or an IPv4/IPv6 literal), signed by
  // this authority.
  Leaf issue(const std::vector<std::string>& names) const;

  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::string& cert_pem() const { return cert_pem_; }

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::filesystem::path dir_;
  std::filesystem::path cert_file_;
  std::string cert_pem_{};
};

struct ServerOptions {
  HttpHandler handler{};              // empty: 200 with an empty body
  const TestCa* tls = nullptr;      // set: HTTPS with a leaf certificate signed by this CA
  // DNS names the leaf certificate covers besides 127.0.0.1 and ::1; the first one is used by
  // url(). The client maps them to the loopback address itself (resolve_entry()).
  std::vector<std::string> names{};
  bool ipv6 = false;                // listen on ::1 instead of 127.0.0.1
  // With tls: a byte of the leaf's signature altered, so that a client trusting the CA refuses
  // the certificate as one the CA did not sign.
  bool broken_leaf_signature = false;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(ServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void set_handler(HttpHandler handler);

  int port() const { return port_; }
  // "127.0.0.1" or "::1".
  std::string address() const;
  // http(s)://HOST:PORT followed by target; HOST is the first of the names when there are any.
  std::string url(std::string_view target = "/") const;
  // "NAME:PORT:ADDRESS" for curl's --resolve / CURLOPT_RESOLVE; NAME defaults to the first name.
  std::string resolve_entry(std::string_view name = {}) const;

  std::vector<HttpRequest> requests() const;
  // Waits until at least n requests were received; false at the timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far, including those that sent nothing or failed the TLS handshake.
  std::size_t connections() const;

  // Ends every connection, whatever it is waiting for, and joins all threads. Idempotent; the
  // destructor calls it.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve(Connection& conn);
  void reap_finished();

  ServerOptions options_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept out of this header
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable seen_;
  HttpHandler handler_{};
  std::vector<HttpRequest> requests_;
  std::list<Connection> live_;
  std::size_t accepted_ = 0;
  bool stopped_ = false;
};

}  // namespace orrivel::testing
