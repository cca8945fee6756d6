/*
 * Serves HTTP/1.1 on a loopback port so that a test can drive a real client against it, over plain
 * TCP or TLS. The constructor binds the socket and starts an accept thread; that thread starts one
 * thread per connection, which reads a single request, records it, asks the handler for a response
 * and writes it. The handler, the recorded requests and the list of connections are shared under
 * one mutex. Shutdown works through an eventfd that is written once and never read, so it stays
 * readable for each poll that watches it.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
    // can become, hence the casts.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Returns the first match, so later headers of the same name are ignored. The pointer leads into
// headers and is good only while that vector is unchanged.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A status outside the table still gets a phrase, so a handler can return an unusual code
    // without setting a reason.
    default: return "Status";
  }
}

// True when the server is stopping; otherwise waits up to `wait` for that.
bool stopping_within(int stop_fd, std::chrono::milliseconds wait) {
  pollfd p{stop_fd, POLLIN, 0};
  // poll() takes a negative timeout as endless, so negative waits are clamped to zero. A zero wait
  // turns the call into a plain check for the stop signal.
  int ms = static_cast<int>(std::max<long long>(0, wait.count()));
  while (true) {
    int r = poll(&p, 1, ms);
    // An interrupted poll starts over with the full time, so a signal can lengthen the wait but
    // not cut it short.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void block_sigpipe() {
  // Writing to a client that went away raises SIGPIPE on this thread (OpenSSL writes with
  // write(2), which has no MSG_NOSIGNAL); blocked, it stays pending and dies with the thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Takes a pending SIGPIPE off this thread after a failed write; the zero timeout makes it return
// at once when none is pending. It relies on block_sigpipe() having blocked the signal in this
// thread.
void swallow_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{};
  sigtimedwait(&set, nullptr, &zero);
}

// Empties this thread's OpenSSL error queue into the message, oldest entry first, so that a later
// failure does not report these entries again.
std::string openssl_error(const char* what) {
  std::string msg = what;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    msg += std::string(": ") + buf;
  }
  return msg;
}

// The byte stream of one connection, plain or TLS. Every wait also watches the stop eventfd;
// blocking calls inside OpenSSL are ended by stop() shutting the socket down.
class Stream {
 public:
  Stream(int fd, SSL* ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}

  // Bytes read (> 0), 0 at the end of the stream, -1 on an error or when stopping.
  long read_some(char* buf, std::size_t n) {
    // Bytes that OpenSSL has already decrypted no longer show on the socket. Polling while some
    // are pending could wait forever for data that has already arrived.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r;
      do r = poll(p, 2, -1);
      while (r < 0 && errno == EINTR);
      // The stop signal wins even when client data is ready at the same moment.
      if (r < 0 || p[1].revents) return -1;
    }
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r > 0) return r;
      // Only a close_notify from the client counts as the end of the stream here; a TCP connection
      // closed without one gives -1.
      return SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t r;
    do r = recv(fd_, buf, n, 0);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : r;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long put;
      if (ssl_) {
        // SSL_write takes an int length, so one call gets at most 1 << 20 = 1048576 bytes. A body
        // of 3 MiB therefore needs at least three rounds.
        int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        put = r > 0 ? r : -1;
      } else {
        do put = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        while (put < 0 && errno == EINTR);
      }
      if (put <= 0) {
        swallow_sigpipe();
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

  // Reads more into buf; false at the end of the stream, on an error or when stopping.
  bool fill(std::string& buf) {
    char tmp[16384];
    long n = read_some(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // Discards whatever the client sends until it leaves or the server stops.
  void hold() {
    char tmp[4096];
    while (read_some(tmp, sizeof tmp) > 0) {
    }
  }

 private:
  int fd_;
  // Null on a plain connection. It is borrowed: serve() creates it and frees it once the stream is
  // no longer used.
  SSL* ssl_;
  int stop_fd_;
};

// Bounds what is buffered while a line or header block still lacks its terminator. The check comes
// before each fill of up to 16384 bytes, so the buffer can pass 1048576 by that much.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kMaxBody = 256u << 20;

// Takes one line off the front of buf, without its CRLF, and leaves the bytes behind it for the
// next reader. An empty line is a success with an empty result, which is how the end of the
// trailers is recognised.
bool read_line(Stream& s, std::string& buf, std::string& line) {
  std::size_t eol;
  while ((eol = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !s.fill(buf)) return false;
  }
  line = buf.substr(0, eol);
  buf.erase(0, eol + 2);
  return true;
}

// Appends to out instead of replacing it, so successive chunks add up to the whole body. Bytes
// beyond n stay in buf.
bool read_exactly(Stream& s, std::string& buf, std::size_t n, std::string& out) {
  while (buf.size() < n)
    if (!s.fill(buf)) return false;
  out.append(buf, 0, n);
  buf.erase(0, n);
  return true;
}

// Reads one request, with buf carrying bytes that arrived behind the header block over into the
// body. A malformed request, an early close and a stop all give nullopt, on which serve() closes
// the connection without recording or answering anything.
std::optional<HttpRequest> read_request(Stream& s) {
  std::string buf;
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !s.fill(buf)) return std::nullopt;
  }
  // The CRLF of the last header line is kept, so every line in head is terminated and the search
  // inside the header loop cannot fail. The erase drops all four bytes of the terminator.
  std::string head = buf.substr(0, end + 2);
  buf.erase(0, end + 4);

  HttpRequest req;
  std::size_t eol = head.find("\r\n");
  std::string_view line(head.data(), eol);
  // Splits at the first and the last space. In "GET /a?b=1 HTTP/1.1" they are at 3 and 10, so the
  // target is the 6 characters from index 4; a target with spaces inside is kept whole.
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  for (std::size_t pos = eol + 2; pos < head.size();) {
    std::size_t next = head.find("\r\n", pos);
    std::string_view h(head.data() + pos, next - pos);
    pos = next + 2;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }

  // A client that asks for this may hold its body back until the interim reply arrives, so the
  // reply has to go out before the body is read.
  if (iequals(req.header("Expect"), "100-continue") && !s.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
    return std::nullopt;

  std::string te = req.header("Transfer-Encoding");
  // Chunked framing is looked at first, so a Content-Length sent beside it has no effect.
  if (te.find("chunked") != std::string::npos) {
    while (true) {
      std::string size_line;
      if (!read_line(s, buf, size_line)) return std::nullopt;
      char* stop = nullptr;
      // Chunk sizes are hexadecimal, and parsing stops at the first other character, so an
      // extension is skipped: "1a;x=y" gives 26. If stop has not moved, there were no digits.
      unsigned long long size = std::strtoull(size_line.c_str(), &stop, 16);
      if (stop == size_line.c_str() || req.body.size() + size > kMaxBody) return std::nullopt;
      if (size == 0) {
        // Trailer fields may follow the zero-size chunk. They are read and dropped up to the empty
        // line; without trailers that is the first line read.
        std::string trailer;
        do {
          if (!read_line(s, buf, trailer)) return std::nullopt;
        } while (!trailer.empty());
        break;
      }
      // The CRLF behind the chunk data goes into a scratch string to keep it out of the body.
      std::string crlf;
      if (!read_exactly(s, buf, size, req.body) || !read_exactly(s, buf, 2, crlf)) return std::nullopt;
    }
  } else if (req.has_header("Content-Length")) {
    char* stop = nullptr;
    std::string cl = req.header("Content-Length");
    unsigned long long n = std::strtoull(cl.c_str(), &stop, 10);
    if (stop == cl.c_str() || n > kMaxBody) return std::nullopt;
    if (!read_exactly(s, buf, n, req.body)) return std::nullopt;
  }
  // With neither header the body stays empty. Anything left in buf is dropped, which fits a
  // connection that carries a single request.
  return req;
}

// Each early return leaves the rest unsent, and serve() then closes the connection. A stop during
// the delay therefore means that the client gets no bytes at all.
void send_response(Stream& s, const HttpResponse& r, bool head_only, int stop_fd) {
  if (r.delay_before_headers.count() > 0 && stopping_within(stop_fd, r.delay_before_headers)) return;
  if (r.never_answer) {
    s.hold();
    return;
  }
  // Raw bytes replace head and body, so status, headers, chunks and endless have no effect, while
  // hold_open still applies afterwards.
  if (r.raw) {
    if (!s.write_all(*r.raw)) return;
  } else {
    const bool streamed = !r.chunks.empty() || r.endless;
    const bool has_length = find_header(r.headers, "Content-Length") != nullptr;
    const bool framed = streamed && !has_length;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? reason_phrase(r.status) : r.reason) + "\r\n";
    for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    if (framed && !find_header(r.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
    // A handler that names Transfer-Encoding itself gets no length added, and its body goes out as
    // given. A HEAD response still announces the length of the body it leaves out.
    if (!streamed && !has_length && !find_header(r.headers, "Transfer-Encoding"))
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (!find_header(r.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!streamed || head_only) {
      if (!streamed && !head_only) head += r.body;
      if (!s.write_all(head)) return;
    } else {
      if (!s.write_all(head)) return;
      auto piece_out = [&](std::string_view piece) {
        if (!framed) return s.write_all(piece);
        char size[32];
        // The size line is hexadecimal: a piece of 300 bytes is sent as 12c, CRLF, the bytes,
        // CRLF.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return s.write_all(std::string(size) + std::string(piece) + "\r\n");
      };
      for (const auto& piece : r.chunks) {
        // The interval comes before each piece, the first included. Even an interval of zero
        // checks for a stop.
        if (stopping_within(stop_fd, r.chunk_interval)) return;
        // An empty piece would read as the last chunk: there is nothing to send for it anyway.
        if (!piece.empty() && !piece_out(piece)) return;
      }
      if (r.endless) {
        // The listed chunks have gone out once by now, and the last of them is repeated. If that
        // one is empty, the loop ends without sending more.
        const std::string piece = r.chunks.empty() ? std::string(16384, 'x') : r.chunks.back();
        while (!stopping_within(stop_fd, r.chunk_interval) && !piece.empty())
          if (!piece_out(piece)) return;
        // An endless body gets no terminating chunk, and hold_open is not reached.
        return;
      }
      if (framed && !s.write_all("0\r\n\r\n")) return;
    }
  }
  if (r.hold_open) s.hold();
}

using PemBio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The data pointer leads into the BIO's own buffer, so the text is copied out before the caller
// frees the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context supplies both certificates because "hash" and "keyid:always" are worked out
// from them, so the subject's public key must be set beforehand. X509_add_ext stores a copy, which
// is why ext is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error(openssl_error("bad certificate extension"));
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw std::runtime_error(openssl_error("EC key generation failed"));
  return key;
}

// A certificate for subject_key named cn; self-signed when issuer is null.
X509* new_cert(EVP_PKEY* subject_key, const std::string& cn, X509* issuer) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  // Backdated an hour so that a little clock skew between test parts never matters.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The subject name must be complete by now, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// The signature covers names, dates, key and extensions, so this has to be the last change to a
// certificate.
void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error(openssl_error("signing failed"));
}

}  // namespace

// An absent header and one with an empty value both give an empty string; has_header() tells them
// apart.
std::string HttpRequest::header(std::string_view name) const {
  const std::string* v = find_header(headers, name);
  return v ? *v : std::string();
}

bool HttpRequest::has_header(std::string_view name) const { return find_header(headers, name) != nullptr; }

// ---- TestCa ----

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both functions accept null, so a Keys that was only partly filled when the TestCa constructor
  // threw is still released properly.
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa() : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  unsigned char id[8];
  RAND_bytes(id, sizeof id);
  char hex[17];
  // Each round writes two digits and a NUL that the next round overwrites: 16 digits and the final
  // NUL fill the 17 bytes. The random part gives each authority its own subject name.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", id[i]);
  keys_->cert = new_cert(keys_->key, std::string("Orrivel test CA ") + hex, nullptr);
  add_extension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  sign(keys_->cert, keys_->key);

  PemBio bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), keys_->cert);
  cert_pem_ = bio_text(bio.get());

  // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
  // holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orrivel-ca-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for the test CA");
  dir_ = tmpl;
  cert_file_ = dir_ / "ca.pem";
  write_file(cert_file_, cert_pem_);
}

TestCa::~TestCa() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TestCa::Leaf TestCa::issue(const std::vector<std::string>& names) const {
  if (names.empty()) throw std::invalid_argument("a leaf certificate needs at least one name");
  std::string san;
  for (const auto& n : names) {
    // A comma would start another entry in the extension text built below.
    if (n.empty() || n.find_first_of(",\r\n") != std::string::npos)
      throw std::invalid_argument("unusable certificate name: " + n);
    unsigned char addr[16];
    bool ip = inet_pton(AF_INET, n.c_str(), addr) == 1 || inet_pton(AF_INET6, n.c_str(), addr) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, names.front(), keys_->cert);
  add_extension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature");
  add_extension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, keys_->cert, NID_subject_alt_name, san);
  add_extension(cert, keys_->cert, NID_subject_key_identifier, "hash");
  add_extension(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
  sign(cert, keys_->key);

  Leaf leaf;
  PemBio cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert);
  leaf.cert_pem = bio_text(cert_bio.get());
  PemBio key_bio(BIO_new(BIO_s_mem()), BIO_free);
  // Null cipher and passphrase arguments write the key unencrypted, so it loads again without a
  // passphrase.
  PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  leaf.key_pem = bio_text(key_bio.get());
  X509_free(cert);
  EVP_PKEY_free(key);
  return leaf;
}

// ---- LoopbackServer ----

struct LoopbackServer::Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

LoopbackServer::LoopbackServer(ServerOptions options)
    : options_(std::move(options)), handler_(options_.handler) {
  if (options_.tls) {
    std::vector<std::string> names = options_.names;
    // The loopback addresses are covered whatever names were given, so a client connecting by
    // address can verify the certificate too.
    names.push_back("127.0.0.1");
    names.push_back("::1");
    TestCa::Leaf leaf = options_.tls->issue(names);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error(openssl_error("SSL_CTX_new failed"));
    ssl_ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    PemBio cb(BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size())), BIO_free);
    PemBio kb(BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size())), BIO_free);
    X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    if (cert && options_.broken_leaf_signature) {
      const ASN1_BIT_STRING* signature = nullptr;
      X509_get0_signature(&signature, nullptr, cert);
      // Flips one bit halfway into the signature. The certificate still matches its private key
      // and passes the check below, so the failure is left to the client's verification.
      if (signature && signature->length > 0) const_cast<ASN1_BIT_STRING*>(signature)->data[signature->length / 2] ^= 0x01;
    }
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1;
    // The context holds its own references, so these are released on success and failure alike.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(ctx);
      ssl_ctx_ = nullptr;
      throw std::runtime_error(openssl_error("loading the leaf certificate failed"));
    }
  }

  auto fail = [&](const char* what) {
    // errno is saved first because the cleanup calls may change it. The cleanup is done here
    // because the destructor does not run when a constructor throws.
    int e = errno;
    if (listen_fd_ >= 0) close(listen_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
    throw std::runtime_error(std::string(what) + ": " + std::strerror(e));
  };
  // Close-on-exec everywhere: a child process that the code under test starts must not keep a
  // listening or accepted socket open behind the server's back.
  listen_fd_ = socket(options_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_storage ss{};
  socklen_t len;
  if (options_.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // The port in the address is still zero, so the kernel picks a free one, and getsockname reads
  // it back below.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind to loopback");
  if (listen(listen_fd_, 128) != 0) fail("listen");
  len = sizeof ss;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) fail("eventfd");
  // Started last, because the loop uses the sockets, the eventfd and the TLS context, and a throw
  // with the thread running would terminate the process.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

// Takes effect for requests not yet handed over; a connection that has already copied the old
// handler finishes with it.
void LoopbackServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string LoopbackServer::address() const { return options_.ipv6 ? "::1" : "127.0.0.1"; }

std::string LoopbackServer::url(std::string_view target) const {
  std::string host = !options_.names.empty() ? options_.names.front()
                     : options_.ipv6         ? "[::1]"
                                             : "127.0.0.1";
  std::string t(target);
  if (t.empty() || t.front() != '/') t.insert(t.begin(), '/');
  return std::string(options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + t;
}

std::string LoopbackServer::resolve_entry(std::string_view name) const {
  std::string host(name);
  if (host.empty()) host = options_.names.empty() ? address() : options_.names.front();
  return host + ":" + std::to_string(port_) + ":" + (options_.ipv6 ? "[::1]" : "127.0.0.1");
}

std::vector<HttpRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts all requests since the start, so it returns at once when enough have already arrived.
  return seen_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// The caller must hold mutex_. Joining under it cannot deadlock: serve() sets done while holding
// the same mutex, so a thread seen as done has already let go of it.
void LoopbackServer::reap_finished() {
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->done) {
      it->thread.join();
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackServer::accept_loop() {
  block_sigpipe();  // inherited by every connection thread
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Streamed pieces must leave when written, not when Nagle decides.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // stop() may have run since the poll above; no new connection thread may start after that.
    if (stopped_) {
      close(fd);
      return;
    }
    reap_finished();
    ++accepted_;
    // A list keeps its elements in place, so the reference given to the thread survives later
    // insertions and removals.
    Connection& conn = live_.emplace_back();
    conn.fd = fd;
    conn.thread = std::thread([this, &conn] { serve(conn); });
  }
}

void LoopbackServer::serve(Connection& conn) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    ok = ssl && SSL_set_fd(ssl, conn.fd) == 1 && SSL_accept(ssl) == 1;
    // SSL_get_error also looks at the thread's error queue, so leftovers from the handshake could
    // distort later results.
    ERR_clear_error();
  }
  if (ok) {
    Stream stream(conn.fd, ssl, stop_fd_);
    if (auto req = read_request(stream)) {
      HttpHandler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*req);
        // The handler is copied and called outside the lock, so a slow one does not hold up other
        // connections and it may call requests() itself.
        handler = handler_;
      }
      seen_.notify_all();
      HttpResponse response;
      if (handler) {
        try {
          response = handler(*req);
        } catch (const std::exception& e) {
          // An exception leaving the thread function would terminate the whole test process.
          response = HttpResponse{.status = 500, .body = std::string("handler threw: ") + e.what()};
        }
      }
      send_response(stream, response, req->method == "HEAD", stop_fd_);
      // Sends close_notify, so that the client sees a proper end and not a truncated stream.
      if (ssl) SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
  // Closed under the lock: stop() shuts down the fds it sees there, and must never hit a number
  // the kernel has already handed to someone else.
  std::lock_guard lock(mutex_);
  close(conn.fd);
  conn.fd = -1;
  conn.done = true;
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  std::uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write only fails on overflow, which one write cannot cause.
  }
  // Joined without the lock, which accept_loop() may still need. From here on nothing adds to
  // live_.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // shutdown() ends blocking socket calls but keeps the descriptor number reserved; closing is
    // left to serve().
    for (auto& c : live_)
      if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
  }
  // No lock here, since each serve() needs it to finish.
  for (auto& c : live_)
    if (c.thread.joinable()) c.thread.join();
  live_.clear();
  // Closed only after every thread that polls these descriptors has ended.
  close(listen_fd_);
  close(stop_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

}  // namespace orrivel::testing
