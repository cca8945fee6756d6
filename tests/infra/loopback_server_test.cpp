/*
 * Drives LoopbackServer with the real curl, and once with a bare socket, and compares what the
 * client got with what the server recorded. Tables of cases pair a scripted response or a set of
 * curl options with the exit code curl must end with. The server counts connections and parsed
 * requests separately, and the tests use the difference to tell a peer that merely connected from
 * one whose request arrived. Several tests also time the server's destruction, since it must not
 * wait for a client that is stuck.
 */
#include "support/loopback_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/fake_program.h"

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The real curl program, deaf to any proxy or ~/.curlrc of the machine.
ProgramResult curl(std::vector<std::string> args, std::string_view input = {}) {
  // curl honours -q only as its first argument, so it must stay ahead of whatever the caller adds.
  // -sS drops the progress meter but keeps the error text that failed checks print.
  std::vector<std::string> argv = {"curl", "-q", "-sS", "--noproxy", "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input, 60s);
}

// Uses the steady clock, so a change of the system time cannot bend the limits. The callable's
// result is dropped: callers assign it to a captured variable, as in r = curl(...).
template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

TEST(LoopbackServer, AnswersCurlAndRecordsEachRequestAsSent) {
  LoopbackServer server({.handler = [](const HttpRequest& req) {
    return HttpResponse{.status = 201, .headers = {{"X-Echo", req.header("x-thing")}}, .body = "made:" + req.body};
  }});
  // The length is given because the text holds a NUL: 8 + 2 + 4 + 1 + 3 = 18 bytes. Without it the
  // string would end after 14.
  const std::string small("line one\r\nline\0two", 18);
  const std::string large(3 << 20, 'L');
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"content-length", small, {}},
      {"chunked upload", small, {"-H", "Transfer-Encoding: chunked"}},
      // Without the interim 100 answer, curl would sit out the whole expect timeout.
      {"expect 100-continue", large, {"-H", "Expect: 100-continue", "--expect100-timeout", "30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -i puts the response headers into the output, where the checks below look for them.
    // --data-binary sends stdin unchanged, while plain -d would strip the line breaks from the
    // small body. The blanks around the header value must be gone when the handler reads it.
    std::vector<std::string> args = {"-i", "-X", "POST", "-H", "X-Thing:  spaced value ", "--data-binary", "@-"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(server.url("/v1/items?q=a%20b"));
    ProgramResult r;
    // The 10 s limit lies below the 30 s expect timeout, so a missing interim answer fails here
    // even though curl would send the body in the end.
    EXPECT_LT(timed([&] { r = curl(args, c.body); }), 10s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("HTTP/1.1 201 Created\r\n"));
    EXPECT_THAT(r.out, HasSubstr("X-Echo: spaced value\r\n"));
    EXPECT_THAT(r.out, EndsWith("\r\n\r\nmade:" + c.body));
  }

  // The curl runs follow one another, so the recorded requests stand in the order of the table and
  // can be matched by index.
  std::vector<HttpRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/v1/items?q=a%20b");
    EXPECT_EQ(seen[i].version, "HTTP/1.1");
    EXPECT_EQ(seen[i].header("X-THING"), "spaced value");
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 3 MiB of body.
    EXPECT_TRUE(seen[i].body == cases[i].body) << "body of " << seen[i].body.size() << " bytes differs";
  }
  // Index 1 is the chunked upload row; moving rows in the table means changing it here too.
  EXPECT_EQ(seen[1].header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(seen[1].has_header("Content-Length"));
}

TEST(LoopbackServer, MisbehavesAsToldAndStillStopsAtOnce) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::vector<std::string> curl_args;
    int curl_exit;  // 28 timed out, 18 partial body, 1 not HTTP at all
    std::string out_prefix;
  };
  // Two rows promise 10 bytes and send 3: when the server closes, curl reports 18, and when it
  // holds the connection open, curl runs into its time limit and reports 28. The empty entry among
  // the chunks must not go out as a zero-length chunk, which would end the body before "data: 2".
  const Case cases[] = {
      {"slow headers", {.body = "late", .delay_before_headers = 5s}, {"--max-time", "0.5"}, 28, ""},
      {"never answers", {.never_answer = true}, {"--max-time", "0.5"}, 28, ""},
      {"short body, then closed", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, {}, 18, "abc"},
      {"not HTTP", {.raw = "220 smtp.example.test ESMTP\r\n\r\n"}, {}, 1, ""},
      {"chunked stream", {.chunks = {"data: 1\n\n", "", "data: 2\n\n"}, .chunk_interval = 30ms}, {}, 0,
       "data: 1\n\ndata: 2\n\n"},
      {"bare stream with a length", {.headers = {{"Content-Length", "6"}}, .chunks = {"abc", "def"}}, {}, 0, "abcdef"},
      {"endless stream", {.chunk_interval = 1ms, .endless = true}, {"--max-time", "1"}, 28, "xxxxxxxx"},
      {"length promised, connection held",
       {.headers = {{"Content-Length", "10"}}, .chunks = {"abc"}, .hold_open = true},
       {"--max-time", "0.5"}, 28, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<LoopbackServer>(ServerOptions{.handler = [&](const HttpRequest&) { return c.response; }});
    std::vector<std::string> args = c.curl_args;
    args.push_back(server->url("/stream"));
    ProgramResult r;
    EXPECT_LT(timed([&] { r = curl(args); }), 10s);
    EXPECT_EQ(r.exit_code, c.curl_exit) << r.err;
    // A transfer cut off by the time limit may have delivered any amount, so only its beginning is
    // fixed. The whole output is compared when curl finished normally.
    EXPECT_THAT(r.out, StartsWith(c.out_prefix));
    if (c.curl_exit == 0) {
      EXPECT_EQ(r.out, c.out_prefix);
    }
    EXPECT_EQ(server->requests().size(), 1u);
    // A slow, silent or streaming connection must not hold up the end of the test.
    EXPECT_LT(timed([&] { server.reset(); }), 2s);
  }
}

TEST(LoopbackServer, StopsPromptlyWhileAClientHoldsAHalfSentRequest) {
  TestCa ca;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https, no handshake" : "http, half a request");
    auto server = std::make_unique<LoopbackServer>(ServerOptions{.tls = tls ? &ca : nullptr});
    // A bare socket, because curl would go on to finish its request or handshake.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!tls) {
      // The 25 bytes are the request line (16) and one header (9), without the blank line that
      // would end the headers. On the TLS pass nothing is sent, so the server is left waiting for
      // a handshake.
      ASSERT_GT(send(fd, "GET / HTTP/1.1\r\nHost: x\r\n", 25, MSG_NOSIGNAL), 0);
    }
    // connect() can return before the server has accepted, so this polls for up to 200 x 10 ms = 2
    // s. Stopping earlier might test a server that never saw the client.
    for (int i = 0; i < 200 && server->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->connections(), 1u);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_LT(timed([&] { server.reset(); }), 2s);
    // Closed either way: an orderly end, or a reset when the half request was still unread.
    char byte;
    long got = recv(fd, &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "recv gave " << got;
    close(fd);
  }
}

TEST(LoopbackServer, HttpsIsTrustedThroughTheTestCaAndNothingElse) {
  TestCa ca, stranger;
  LoopbackServer server({.handler = [](const HttpRequest&) { return HttpResponse{.body = "secure"}; },
                         .tls = &ca,
                         .names = {"api.example.test"}});
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int curl_exit;  // 60: the peer's certificate did not verify
  };
  // --resolve points a name at the server without DNS. The last row uses the right CA and reaches
  // the same server, so the name alone is what makes it fail.
  const Case cases[] = {
      {"test CA, by name", {"--cacert", ca.cert_file(), "--resolve", server.resolve_entry(), server.url("/")}, 0},
      {"test CA, by address", {"--cacert", ca.cert_file(), "https://127.0.0.1:" + port + "/"}, 0},
      {"system trust store", {"--resolve", server.resolve_entry(), server.url("/")}, 60},
      {"another test CA", {"--cacert", stranger.cert_file(), "--resolve", server.resolve_entry(), server.url("/")}, 60},
      {"name not on the certificate",
       {"--cacert", ca.cert_file(), "--resolve", server.resolve_entry("other.example.test"),
        "https://other.example.test:" + port + "/"},
       60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = curl(c.args);
    EXPECT_EQ(r.exit_code, c.curl_exit) << r.err;
    if (c.curl_exit == 0) {
      EXPECT_EQ(r.out, "secure");
    }
  }
  // A refused handshake still counts as a connection: five were made, and the three with exit code
  // 60 never became requests.
  EXPECT_EQ(server.connections(), std::size(cases));
  EXPECT_EQ(server.requests().size(), 2u) << "only verified exchanges may reach the handler";
}

TEST(LoopbackServer, ListensOnIpv6LoopbackWhenAsked) {
  std::unique_ptr<LoopbackServer> server;
  try {
    server = std::make_unique<LoopbackServer>(ServerOptions{.ipv6 = true});
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_EQ(server->url("/x"), "http://[::1]:" + std::to_string(server->port()) + "/x");
  // -g stops curl from reading the brackets of the IPv6 address as a glob pattern. The body is
  // thrown away, so the output is just the -w text.
  ProgramResult r = curl({"-g", "-o", "/dev/null", "-w", "%{http_code} %{remote_ip}", server->url("/x")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200 ::1");
}

}  // namespace
}  // namespace orrivel::testing
