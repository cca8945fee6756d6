// The filtering proxy as the browser meets it: raw sockets and curl as clients, destinations
// reached through the test network's connector, and the parser and address tables behind it.
#include "bridge/browser_proxy.h"
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>

#include "bridge/process.h"
#include "browser_proxy/proxy_fixture.h"
#include "support/loopback_server.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace orrivel::browser_proxy_testing {
namespace {

using browser_proxy::BrowserProxyHandle;
using browser_proxy::kConnectReply;

// The test network, the halt, the head limit and the peer check are set through free functions and
// hold for the whole process, not for one proxy. A test may therefore change them freely, but each
// has to be put back before the next test runs.
class ProxyTest : public testing::TempHomeTest {
 protected:
  void SetUp() override { set_test_network(proxy_test_network(ca_.cert_pem())); }
  // An ASSERT that fails returns from the test body at once, so resets written at the end of a
  // test could be skipped. This runs either way, and it also lifts a halt that a test engaged.
  void TearDown() override {
    release_halt();
    set_test_network(std::nullopt);
    browser_proxy::set_proxy_first_head_limit(std::nullopt);
    browser_proxy::set_proxy_peer_check(nullptr);
  }

  // Uses EXPECT rather than ASSERT because ASSERT can only be used in functions that return void.
  // The lease is moved into the proxy and the handle is moved out to the test, whose scope then
  // decides how long the proxy lives.
  BrowserProxyHandle start() {
    auto lease = acquire_outbound_lease(LeaseForm::halt_bound);
    EXPECT_TRUE(lease.has_value());
    auto handle = browser_proxy::start_browser_proxy(std::move(*lease));
    EXPECT_TRUE(handle.has_value()) << handle.error().message;
    return std::move(*handle);
  }

  // A member, so it is built before SetUp reads its certificate. The TLS test signs its server
  // with it and gives curl the same certificate to check against.
  testing::TestCa ca_;
};

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// Runs curl without a shell, so arguments need no quoting. "-sS" hides the progress meter but
// keeps error messages, which the tests print when the exit code is wrong, and "--max-time" ends a
// stuck transfer after 20 s.
Result<process::RunOutcome> curl(std::vector<std::string> args) {
  process::RunOptions options;
  options.argv = {"curl", "-sS", "--max-time", "20"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return process::run(options);
}

TEST_F(ProxyTest, ForwardKeepsHostAndAuthorizationAndDropsProxyConnection) {
  CaptureServer server;
  auto proxy = start();
  const std::string authority = "site.test:" + port_text(server.port());
  // curl adds its own Proxy-Connection line.
  auto run = curl({"-x",
                                    "http://127.0.0.1:" + port_text(proxy.address().port),
                                    "-H", "Proxy-Authorization: Basic dXNlcjpwYXNz", "http://" + authority + "/a/b?x=1"});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err.bytes;
  EXPECT_EQ(run->out.bytes, "ok");

  // A raw client: other letter cases of the header, the name with a space before its colon, and
  // a query straight after the authority.
  Client raw(proxy.address().port);
  // Only the exact name, in any letter case, is to be dropped, so "Proxy-Connection : kept" must
  // survive because of its space. The target has no path, so "?q" has to become "/?q" for the
  // destination.
  ASSERT_TRUE(raw.send("GET http://" + authority + "?q HTTP/1.1\r\nHost: " + authority +
                       "\r\nproxy-CONNECTION: keep-alive\r\nPROXY-CONNECTION:close\r\nProxy-Connection : kept\r\n"
                       "Proxy-Authorization: Basic eA==\r\n\r\n"));
  bool closed = false;
  EXPECT_TRUE(raw.read_to_close(closed).ends_with("\r\n\r\nok"));

  // The server records heads on its own side, so wait for both before copying them. curl had
  // finished before the raw client connected, which makes index 0 curl's request.
  ASSERT_TRUE(server.wait_for_heads(2));
  const auto heads = server.heads();
  const std::string& from_curl = heads[0];
  EXPECT_TRUE(from_curl.starts_with("GET /a/b?x=1 HTTP/1.1\r\n")) << from_curl;
  EXPECT_NE(from_curl.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << from_curl;
  // The credentials header is passed on to the destination unchanged, although its name also
  // starts with "Proxy-".
  EXPECT_NE(from_curl.find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << from_curl;
  EXPECT_EQ(from_curl.find("Proxy-Connection"), std::string::npos) << from_curl;
  // Compares the whole head, not parts of it: the remaining lines keep their order and spelling,
  // and the two removed lines leave no gap.
  EXPECT_EQ(heads[1], "GET /?q HTTP/1.1\r\nHost: " + authority +
                          "\r\nProxy-Connection : kept\r\nProxy-Authorization: Basic eA==\r\n\r\n");
}

TEST_F(ProxyTest, ConnectAnswersTheFixedReplyAndCarriesTls) {
  // The server holds a certificate for site.test signed by the test CA, and curl verifies it
  // through the tunnel. The handshake succeeds only if the proxy carries the bytes unaltered in
  // both directions.
  testing::LoopbackServer https({.handler = [](const testing::HttpRequest&) {
                                   return testing::HttpResponse{.body = "secure"};
                                 },
                                 .tls = &ca_,
                                 .names = {"site.test"}});
  auto proxy = start();
  auto run = curl({"--cacert", ca_.cert_file().string(), "-x",
                                    "http://127.0.0.1:" + port_text(proxy.address().port),
                                    "https://site.test:" + port_text(static_cast<std::uint16_t>(https.port())) + "/"});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err.bytes;
  EXPECT_EQ(run->out.bytes, "secure");

  // A lower-case method, and the bytes after the head belong to the tunnel.
  CaptureServer plain;
  Client raw(proxy.address().port);
  // The request for the server travels in the same send as the CONNECT head, so the proxy may
  // already have read it while looking for the blank line. Those bytes must be sent on to the
  // destination and not lost.
  ASSERT_TRUE(raw.send("connect site.test:" + port_text(plain.port()) + " HTTP/1.1\r\n\r\nGET /t HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(kConnectReply.size(), 39u);
  // Reads just the reply's length, so that whatever the tunnel sends next is left for
  // read_to_close.
  EXPECT_EQ(raw.read_exact(kConnectReply.size()), kConnectReply);
  bool closed = false;
  EXPECT_TRUE(raw.read_to_close(closed).ends_with("\r\n\r\nok"));
  ASSERT_TRUE(plain.wait_for_heads(1));
  EXPECT_EQ(plain.heads()[0], "GET /t HTTP/1.1\r\n\r\n");
}

TEST_F(ProxyTest, RefusedDestinationsAreClosedWithoutAByteAndReachNoServer) {
  CaptureServer server;
  // The [::1] row proves something only if a server listens there. Without an IPv6 listener that
  // connection would fail by itself and the count of zero would hold for the wrong reason.
  ASSERT_TRUE(server.has_ipv6());
  auto proxy = start();
  const std::string p = port_text(server.port());
  const std::vector<std::string> requests = {
      "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT [::1]:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT [::ffff:10.0.0.1]:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT 100.64.0.1:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT 198.19.0.1:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT mixed.test:" + p + " HTTP/1.1\r\n\r\n",
      "GET http://private.test:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET HTTP://site.test:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET /origin-form HTTP/1.1\r\nHost: site.test\r\n\r\n",
      "CONNECT site.test:65536 HTTP/1.1\r\n\r\n",
      "CONNECT user@site.test:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT unknown.test:" + p + " HTTP/1.1\r\n\r\n",
      // Forms that carry a private IPv4 address.
      "CONNECT [64:ff9b::a00:1]:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT [2002:c0a8:1::1]:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT [::c0a8:1]:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT [fec0::5]:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT [::ffff:0:7f00:1]:" + p + " HTTP/1.1\r\n\r\n",
      "GET http://[::ffff:0:7f00:1]:" + p + "/ HTTP/1.1\r\n\r\n",
      "CONNECT [64:ff9b:1::7f00:1]:" + p + " HTTP/1.1\r\n\r\n",
      "GET http://[64:ff9b:1::7f00:1]:" + p + "/ HTTP/1.1\r\n\r\n",
      std::string("GET http://site.test:") + p + "/ HTTP/1.1\r\nX: \xff\r\n\r\n",
  };
  // A refusal ends the connection, so each request needs a client of its own. The client expects
  // both no bytes and a real close, since silence alone could also be a proxy that is still
  // waiting.
  for (const auto& request : requests) {
    Client client(proxy.address().port);
    ASSERT_TRUE(client.send(request));
    bool closed = false;
    EXPECT_EQ(client.read_to_close(closed), "") << request;
    EXPECT_TRUE(closed) << request;
  }
  // Checked after every client has seen its close, so a connection made for any of the rows would
  // already have been counted.
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ProxyTest, PublicDestinationsAreReached) {
  CaptureServer server;
  ASSERT_TRUE(server.has_ipv6());
  auto proxy = start();
  const std::string p = port_text(server.port());
  for (const std::string& target : {"172.32.0.1:" + p, "[2001:db8::1]:" + p, "[64:ff9b::c000:201]:" + p,
                                    "[::ffff:0:808:808]:" + p, "site.test:000" + p, "rebind.test:" + p}) {
    Client client(proxy.address().port);
    ASSERT_TRUE(client.send("CONNECT " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_exact(kConnectReply.size()), kConnectReply) << target;
    bool closed = false;
    EXPECT_TRUE(client.read_to_close(closed).ends_with("ok")) << target;
  }
  // Six targets give six connections, so no target was dialled twice.
  EXPECT_EQ(server.connections(), 6u);
  // The rebinding name was looked up once, and its second answer is private.
  EXPECT_EQ(browser_proxy::resolve_proxy_destination("rebind.test", 80).error(), browser_proxy::kNonPublicDestination);
}

TEST_F(ProxyTest, TheHeadIsBoundedAt32KiB) {
  CaptureServer server;
  auto proxy = start();
  const std::string line = "GET http://site.test:" + port_text(server.port()) + "/ HTTP/1.1\r\nX-Pad: ";
  // The 4 stands for the closing "\r\n\r\n". With a first part of 60 bytes the padding is
  // kMaxProxyHead - 64, so the complete head lands exactly on the bound, the largest size still
  // accepted.
  std::string head = line + std::string(browser_proxy::kMaxProxyHead - line.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), browser_proxy::kMaxProxyHead);
  {
    Client client(proxy.address().port);
    ASSERT_TRUE(client.send(head));
    bool closed = false;
    EXPECT_TRUE(client.read_to_close(closed).ends_with("ok"));
  }
  ASSERT_TRUE(server.wait_for_heads(1));
  // Only the request line is rewritten. Everything after its line end, found by skipping the two
  // bytes of the first "\r\n", must arrive byte for byte.
  EXPECT_EQ(server.heads()[0], "GET / HTTP/1.1\r\n" + head.substr(head.find("\r\n") + 2));

  // Without its end the head is refused at the bound, with no further byte asked for.
  Client client(proxy.address().port);
  // As many bytes as the bound allows but no blank line among them. The client keeps its side open
  // afterwards, so the close it sees comes from the proxy.
  ASSERT_TRUE(client.send(std::string(browser_proxy::kMaxProxyHead, 'b')));
  bool closed = false;
  EXPECT_EQ(client.read_to_close(closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ProxyTest, AHaltCutsAnOpenTunnelAndClosesTheListener) {
  // With true the server records a request head but sends no answer and stays connected, which
  // keeps the tunnel open until the proxy itself ends it.
  CaptureServer holding(true);
  auto proxy = start();
  Client tunnel(proxy.address().port);
  ASSERT_TRUE(tunnel.send("CONNECT site.test:" + port_text(holding.port()) + " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(tunnel.read_exact(kConnectReply.size()), kConnectReply);
  // Once the head has arrived the tunnel is known to be carrying bytes, so the halt below meets a
  // live tunnel and not one still being set up.
  ASSERT_TRUE(holding.wait_for_heads(1));
  EXPECT_FALSE(proxy.finished());

  // The proxy was started on a halt-bound lease, and this is what makes it stop. TearDown releases
  // the halt again.
  engage_halt("test stop", false);
  bool closed = false;
  EXPECT_EQ(tunnel.read_to_close(closed, 5s), "");
  EXPECT_TRUE(closed);
  // The tunnel's close and the end of the proxy are separate events, so finished() is polled for
  // up to 5 s instead of being read once.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!proxy.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(proxy.finished());
  EXPECT_FALSE(Client(proxy.address().port).connected());
}

TEST_F(ProxyTest, DroppingTheHandleCutsItsTunnels) {
  CaptureServer holding(true);
  // Held in an optional so that the handle can be destroyed in the middle of the test. The port is
  // copied first because it is still needed once the handle is gone.
  std::optional<BrowserProxyHandle> proxy(start());
  const auto port = proxy->address().port;
  Client tunnel(port);
  ASSERT_TRUE(tunnel.send("CONNECT site.test:" + port_text(holding.port()) + " HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(tunnel.read_exact(kConnectReply.size()), kConnectReply);
  proxy.reset();
  bool closed = false;
  EXPECT_EQ(tunnel.read_to_close(closed, 5s), "");
  EXPECT_TRUE(closed);
  // Not polled: the listener must already be closed by the time the handle's destructor has
  // returned and the tunnel has ended.
  EXPECT_FALSE(Client(port).connected());
}

// Threads the proxy serves connections on, by their kernel name ("browser-proxy-conn" cut to 15
// bytes).
std::size_t connection_threads(pid_t pid) {
  std::size_t n = 0;
  // Linux lists every thread of a process as a directory under "task". Its "comm" file holds the
  // name followed by a newline, so the comparison includes one.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    if (testing::read_file(task.path() / "comm") == "browser-proxy-c\n") ++n;
  return n;
}

// Tests the condition before the clock, so it is tried at least once even with a wait of zero. It
// returns as soon as the condition holds, and the wait is only the upper limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(ProxyTest, AConnectionWithoutAHeadIsClosedAtTheFirstHeadLimitAndATunnelIsNot) {
  browser_proxy::set_proxy_first_head_limit(400ms);
  CaptureServer holding(true);
  auto proxy = start();
  // Two ways of not delivering a head: one client sends nothing at all, the other sends a full
  // request line but never the blank line that ends a head. Receiving some bytes must not exempt a
  // connection from the limit.
  Client silent(proxy.address().port);
  Client partial(proxy.address().port);
  ASSERT_TRUE(partial.send("CONNECT site.test:" + port_text(holding.port()) + " HTTP/1.1\r\n"));
  Client tunnel(proxy.address().port);
  ASSERT_TRUE(tunnel.send("CONNECT site.test:" + port_text(holding.port()) + " HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(tunnel.read_exact(kConnectReply.size()), kConnectReply);
  // These two were opened before the tunnel, so when they close the tunnel may not have reached
  // its own 400 ms yet. The sleep that follows takes it past that point.
  for (Client* idle : {&silent, &partial}) {
    bool closed = false;
    EXPECT_EQ(idle->read_to_close(closed, 5s), "");
    EXPECT_TRUE(closed);
  }
  // Past the limit the tunnel still carries bytes.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(tunnel.send("GET /late HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(holding.wait_for_heads(1));
  EXPECT_EQ(holding.heads()[0], "GET /late HTTP/1.1\r\n\r\n");
  // A closed socket also counts as readable, so "not readable" shows that the tunnel is still open
  // as well as silent.
  EXPECT_FALSE(readable_within(tunnel.fd(), 0ms));
}

TEST_F(ProxyTest, ConnectionsBeyondTheBoundWaitForAServedOneToEnd) {
  CaptureServer server;
  auto proxy = start();
  std::vector<std::unique_ptr<Client>> idle;
  // Opens 20 more connections than may be served at a time. None sends a head, so each served one
  // keeps its thread while the rest wait.
  for (std::size_t i = 0; i < browser_proxy::kMaxProxyConnections + 20; ++i)
    idle.push_back(std::make_unique<Client>(proxy.address().port));
  ASSERT_TRUE(eventually([&] { return connection_threads(::getpid()) == browser_proxy::kMaxProxyConnections; }, 5s));
  Client late(proxy.address().port);
  ASSERT_TRUE(late.send("CONNECT site.test:" + port_text(server.port()) + " HTTP/1.1\r\n\r\n"));
  // The late client has sent a complete and valid request, so the only thing holding back its
  // answer is the lack of a free place.
  EXPECT_FALSE(readable_within(late.fd(), 300ms));
  EXPECT_EQ(connection_threads(::getpid()), browser_proxy::kMaxProxyConnections);
  // Each idle client that leaves lets one waiting connection in; the late one is served last.
  idle.clear();
  EXPECT_EQ(late.read_exact(kConnectReply.size()), kConnectReply);
  EXPECT_FALSE(proxy.finished());
}

// What a flooding client saw of its connections.
struct FloodOutcome {
  int closed_without_a_byte = 0;
  int answered = 0;
  // Starts at kFloodConnections and loses one for each connection that ends, so the three counts
  // always add up to that total.
  int still_open = 0;
};

// Sizes the child's arrays and is the number of closes the test expects. With a head on every
// other connection, 150 of the 300 send one.
constexpr int kFloodConnections = 300;

// The flooding client, in a forked child of the test (system calls only from here on): it opens
// every connection, sends `head` on every other one, reports on `report` how each ended within
// 20 s, and keeps its sockets until `hold` closes.
[[noreturn]] void flood_proxy(std::uint16_t port, std::string_view head, int report, int hold) {
  // Static arrays need no heap. The child is forked from a process with several threads, and one
  // of them may have held the allocator's lock at that moment, so allocating here could hang.
  static int fds[kFloodConnections];
  static pollfd polls[kFloodConnections];
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kFloodConnections; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Leaving without a report closes the child's end of the pipe. The test's read then returns 0
    // and its assertion fails right away instead of waiting for its time to run out.
    if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
  }
  // A send that finds the connection closed already is as good as one that did not.
  for (int i = 0; i < kFloodConnections; i += 2) (void)!::send(fds[i], head.data(), head.size(), MSG_NOSIGNAL);
  FloodOutcome outcome;
  outcome.still_open = kFloodConnections;
  for (int i = 0; i < kFloodConnections; ++i) polls[i] = pollfd{fds[i], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (outcome.still_open > 0 && std::chrono::steady_clock::now() < until) {
    // Wakes at least every 200 ms so that the 20 s limit is checked even when nothing happens. A
    // timeout and an interrupted call are both just tried again.
    if (::poll(polls, kFloodConnections, 200) <= 0) continue;
    for (auto& p : polls) {
      if (p.fd < 0 || p.revents == 0) continue;
      char byte = 0;
      // One byte is enough to tell the endings apart: a positive result is an answer, 0 is an
      // orderly close and any other failure counts as a reset.
      const ssize_t got = ::recv(p.fd, &byte, 1, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got > 0)
        ++outcome.answered;
      else
        ++outcome.closed_without_a_byte;  // an orderly close, or a reset
      --outcome.still_open;
      // poll ignores negative descriptors, so this connection is not counted again. Only the copy
      // in polls changes: the socket itself stays open, as the test needs the flood's side still
      // held.
      p.fd = -1;
    }
  }
  (void)!::write(report, &outcome, sizeof outcome);
  // Blocks until the test closes the other end of the pipe, since nothing is ever written to it.
  // Until then all of the child's sockets remain open.
  char byte = 0;
  (void)!::read(hold, &byte, 1);
  ::_exit(0);
}

// The flooding child as the test holds it: its sockets stay open until it is released, which
// also waits for it, so a failed check never leaves it behind.
struct FloodChild {
  pid_t pid = -1;
  int report = -1;
  int hold = -1;
  FloodChild() = default;
  // A copy would close the same descriptors and wait for the same child a second time.
  FloodChild(const FloodChild&) = delete;
  FloodChild& operator=(const FloodChild&) = delete;
  ~FloodChild() { (void)release(); }
  // The child's exit status.
  int release() {
    // Both pipe ends must be closed before waitpid: the child sits in its read on hold until that
    // end closes, so waiting first would never return. The exchange to -1 makes a second call,
    // such as the destructor's, do nothing.
    for (int* fd : {&report, &hold})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
    int status = -1;
    if (pid > 0) ::waitpid(std::exchange(pid, -1), &status, 0);
    // This is the status as waitpid gives it, so 0 means a normal exit with code 0. It stays -1
    // when there was no child to wait for.
    return status;
  }
};

TEST_F(ProxyTest, AnotherUsersFloodIsClosedAtOnceWithoutAByteWhileThisUsersConnectionsAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs a privileged test run";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The ids are copied out before the fork because the child should make only system calls, and
  // getpwnam returns storage that a later call may overwrite.
  const uid_t nobody_uid = nobody->pw_uid;
  const gid_t nobody_gid = nobody->pw_gid;
  // Well past any wait below: a connection closed within it was closed for its owner.
  browser_proxy::set_proxy_first_head_limit(60s);
  CaptureServer holding(true);
  CaptureServer server;
  auto proxy = start();
  const std::string head = "CONNECT site.test:" + port_text(holding.port()) + " HTTP/1.1\r\n\r\n";
  // Begins before the fork so that a line logged for any of the flood's connections is captured.
  testing::StderrCapture log;
  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  FloodChild flood;
  flood.pid = ::fork();
  // The child closes the pipe ends it does not use. Keeping its own copy of hold[1] would stop its
  // last read from ever seeing the end of the pipe.
  if (flood.pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Any failure ends the child, since a flood sent as root would prove nothing about
    // other users.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid) != 0 || ::setuid(nobody_uid) != 0) ::_exit(2);
    flood_proxy(proxy.address().port, head, report[1], hold[0]);
  }
  ::close(report[1]);
  ::close(hold[0]);
  flood.report = report[0];
  flood.hold = hold[1];
  // Checked only after the descriptors are stored in flood, so that they are closed by its
  // destructor even when the fork failed.
  ASSERT_GT(flood.pid, 0);
  FloodOutcome outcome;
  // The 60 s leave room for the child's own 20 s limit. The structure is far smaller than a pipe's
  // atomic write size, so one read receives it whole.
  ASSERT_TRUE(readable_within(flood.report, 60s) && ::read(flood.report, &outcome, sizeof outcome) == sizeof outcome);
  // Includes the 150 connections that sent a well-formed CONNECT: a valid request does not help a
  // client that belongs to another user.
  EXPECT_EQ(outcome.closed_without_a_byte, kFloodConnections);
  EXPECT_EQ(outcome.answered, 0);
  EXPECT_EQ(outcome.still_open, 0);

  // With the flood's sockets still open on its side, this user's tunnel and request are served.
  {
    Client tunnel(proxy.address().port);
    ASSERT_TRUE(tunnel.send("CONNECT site.test:" + port_text(server.port()) +
                            " HTTP/1.1\r\n\r\nGET /own HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(tunnel.read_exact(kConnectReply.size()), kConnectReply);
    bool closed = false;
    EXPECT_TRUE(tunnel.read_to_close(closed).ends_with("\r\n\r\nok"));
    Client forward(proxy.address().port);
    ASSERT_TRUE(forward.send("GET http://site.test:" + port_text(server.port()) + "/forwarded HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(forward.read_to_close(closed).ends_with("\r\n\r\nok"));
  }
  ASSERT_TRUE(server.wait_for_heads(2));
  // The tunnel was read to its close before the forwarding client connected, so its request is the
  // first one recorded.
  EXPECT_EQ(server.heads()[0], "GET /own HTTP/1.1\r\n\r\n");
  // This user's connections have ended: nothing of the flood holds a place.
  EXPECT_TRUE(eventually([] { return connection_threads(::getpid()) == 0; }, 5s));
  EXPECT_EQ(holding.connections(), 0u);
  // Refusing another user's connection is silent, so a flood cannot fill the log.
  EXPECT_EQ(log.text().find("[browser_proxy]"), std::string::npos) << log.text();
  EXPECT_FALSE(proxy.finished());
  // Releases the child only now, so its sockets were open through all the checks above. Zero also
  // confirms that it reached its normal end.
  EXPECT_EQ(flood.release(), 0);
}

// The answer the replaced owner lookup gives.
std::atomic<int> peer_answer{0};

// A plain function whose answer comes from a global, because it is installed by address and
// carries no state. The global is atomic since the test changes it while the proxy is running. The
// descriptor is ignored: the answer is the same for every connection.
std::expected<bool, net::PeerOwnerError> scripted_peer_check(int) {
  switch (peer_answer.load()) {
    case 0:
      return false;
    case 1:
      return std::unexpected(net::PeerOwnerError::not_found);
    default:
      return std::unexpected(net::PeerOwnerError::unreadable);
  }
}

TEST_F(ProxyTest, APeerNotKnownAsThisUsersIsRefusedAndAnUnreadableTableIsSaidOnce) {
  // Longer than the 20 s each client waits for its close, so a connection that closes in time was
  // refused and did not just run into the head limit.
  browser_proxy::set_proxy_first_head_limit(60s);
  CaptureServer holding(true);
  auto proxy = start();
  struct Case {
    const char* name;
    int answer;
    std::size_t lines;
  };
  // The last number is how many log lines the three connections of a case may cause together: none
  // when the owner is foreign or not found, and a single one when the lookup itself fails.
  const Case cases[] = {
      {"another user's peer", 0, 0},
      {"a peer missing from the table", 1, 0},
      {"a table that cannot be read", 2, 1},  // one line for all of its connections
  };
  browser_proxy::set_proxy_peer_check(&scripted_peer_check);
  for (const auto& c : cases) {
    peer_answer.store(c.answer);
    // A new capture for each case, so that lines from one case are not counted in the next.
    testing::StderrCapture log;
    for (int i = 0; i < 3; ++i) {
      Client client(proxy.address().port);
      // The head is sent to a connection already refused, or not yet: both end the same.
      (void)client.send("CONNECT site.test:" + port_text(holding.port()) + " HTTP/1.1\r\n\r\n");
      bool closed = false;
      EXPECT_EQ(client.read_to_close(closed, 20s), "") << c.name;
      EXPECT_TRUE(closed) << c.name;
    }
    // Read at once and not through eventually: when the client sees its close, a refused
    // connection must not be occupying a serving thread.
    EXPECT_EQ(connection_threads(::getpid()), 0u) << c.name;
    const std::string text = log.text();
    std::size_t lines = 0;
    // Each hit moves the start forward by one so that the same text is not found again, and npos
    // ends the loop.
    for (std::size_t at = 0; (at = text.find("[browser_proxy] ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, c.lines) << c.name << ": " << text;
  }
  EXPECT_EQ(holding.connections(), 0u);
  // Null brings back the real owner lookup. The same proxy then serves this user's connection, so
  // the earlier refusals have left it working.
  browser_proxy::set_proxy_peer_check(nullptr);
  Client own(proxy.address().port);
  ASSERT_TRUE(own.send("CONNECT site.test:" + port_text(holding.port()) + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(own.read_exact(kConnectReply.size()), kConnectReply);
}

TEST_F(ProxyTest, AShortageOfDescriptorsPausesTheLoopInsteadOfEndingIt) {
  CaptureServer server;
  auto proxy = start();
  {
    // The loop is running with every descriptor it keeps open before the shortage begins.
    Client first(proxy.address().port);
    ASSERT_TRUE(first.send("GET /origin-form HTTP/1.1\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(first.read_to_close(closed), "");
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit low = saved;
  // The limit is one more than the highest number a descriptor may have. If the highest in use is
  // 20 the limit becomes 36, so numbers up to 35 can still be opened and the loop below has few to
  // fill.
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor below the limit taken, the client's last: the proxy's accept finds none.
  std::vector<int> fillers;
  // open returns the lowest free number, so this also fills gaps among the lower ones and stops
  // only when none is left.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  // Takes the one descriptor just freed. The connect can succeed although the proxy cannot accept,
  // because the kernel completes it in the listener's queue.
  auto client = std::make_unique<Client>(proxy.address().port);
  // Outcomes are stored here and checked only after the limit is restored. An ASSERT failing in
  // between would leave the whole test process without descriptors.
  const bool connected = client->connected() && client->send("CONNECT site.test:" + port_text(server.port()) +
                                                              " HTTP/1.1\r\n\r\n");
  // Gives the proxy time to run into the failing accept, since an accept made after the shortage
  // has ended would show nothing.
  std::this_thread::sleep_for(500ms);
  const bool finished_while_short = proxy.finished();
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(finished_while_short);
  // The connection that waited in the queue is served without a new attempt by the client, so the
  // loop resumed by itself.
  EXPECT_EQ(client->read_exact(kConnectReply.size()), kConnectReply);
}

// ---- Tables ----

TEST(ProxyAuthority, Table) {
  struct Case {
    std::string_view authority;
    std::uint16_t default_port;
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  // Without brackets the last colon splits off a port only if digits alone follow it or nothing
  // does: "2001:db8::1" becomes host "2001:db8:" with port 1, while "2001:db8::abc" stays whole.
  // With brackets a plus sign is accepted before the port, other text after the bracket is ignored
  // and an empty host passes, whereas ":80" is refused. These rows fix the exact behaviour, odd
  // results included.
  const Case cases[] = {
      {"example.com", 443, "example.com", 443, ""},
      {"example.com:8080", 443, "example.com", 8080, ""},
      {"example.com:0080", 80, "example.com", 80, ""},
      {"example.com:http", 80, "example.com:http", 80, ""},
      {"example.com:+80", 80, "example.com:+80", 80, ""},
      {"2001:db8::1", 443, "2001:db8:", 1, ""},
      {"2001:db8::abc", 443, "2001:db8::abc", 443, ""},
      {"2001:db8::1:80", 443, "2001:db8::1", 80, ""},
      {"[::1]:8443", 443, "::1", 8443, ""},
      {"[::1]:+8443", 443, "::1", 8443, ""},
      {"[2001:db8::1]junk", 443, "2001:db8::1", 443, ""},
      {"[]:80", 443, "", 80, ""},
      {"", 443, "", 0, "invalid proxy destination authority"},
      {"user@example.com", 443, "", 0, "invalid proxy destination authority"},
      {"[::1", 443, "", 0, "invalid bracketed IPv6 authority"},
      {"[::1]:", 443, "", 0, "invalid proxy destination port"},
      {"[::1]:+", 443, "", 0, "invalid proxy destination port"},
      {"[::1]:8x", 443, "", 0, "invalid proxy destination port"},
      {"[::1]:65536", 443, "", 0, "invalid proxy destination port"},
      {"example.com:", 443, "", 0, "invalid proxy destination port"},
      {"example.com:65536", 443, "", 0, "invalid proxy destination port"},
      {"example.com:99999999999999999999", 443, "", 0, "invalid proxy destination port"},
      {"example.com:65535", 443, "example.com", 65535, ""},
      {":80", 443, "", 0, "proxy destination host is empty"},
  };
  for (const auto& c : cases) {
    auto got = browser_proxy::parse_proxy_authority(c.authority, c.default_port);
    // An empty error marks a row that must parse. The ASSERT comes before the fields are read
    // because there is no value to read when parsing failed.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.authority << ": " << got.error();
      EXPECT_EQ(got->host, c.host) << c.authority;
      EXPECT_EQ(got->port, c.port) << c.authority;
    } else {
      ASSERT_FALSE(got.has_value()) << c.authority;
      EXPECT_EQ(got.error(), c.error) << c.authority;
    }
  }
}

TEST(ProxyRequestLine, Table) {
  struct Case {
    std::string head;
    bool connect;
    std::string host;
    std::uint16_t port;
    std::string path;
    std::string version;
    std::string error;
  };
  // A missing version becomes HTTP/1.1, and a missing port becomes 443 for CONNECT and 80 for
  // http. A target without a path gets "/" put in front of its query or fragment. Runs of spaces
  // and tabs separate words, and words after the version are ignored. In the last row \xc3 opens a
  // two-byte UTF-8 sequence that "/" cannot complete.
  const Case cases[] = {
      {"CONNECT example.com HTTP/1.1\r\n\r\n", true, "example.com", 443, "", "HTTP/1.1", ""},
      {"Connect example.com:8443\r\n\r\n", true, "example.com", 8443, "", "HTTP/1.1", ""},
      {"GET http://example.com HTTP/1.0\r\n\r\n", false, "example.com", 80, "/", "HTTP/1.0", ""},
      {"GET http://example.com?q=1 HTTP/1.1\r\n\r\n", false, "example.com", 80, "/?q=1", "HTTP/1.1", ""},
      {"GET http://example.com#f HTTP/1.1\r\n\r\n", false, "example.com", 80, "/#f", "HTTP/1.1", ""},
      {"POST http://example.com:81/a/b?c HTTP/1.1 extra\r\n\r\n", false, "example.com", 81, "/a/b?c", "HTTP/1.1", ""},
      {"GET  \t http://example.com/x\r\n\r\n", false, "example.com", 80, "/x", "HTTP/1.1", ""},
      {"GET HTTP://example.com/ HTTP/1.1\r\n\r\n", false, "", 0, "", "", "proxy accepts CONNECT or absolute http:// targets"},
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", false, "", 0, "", "", "proxy accepts CONNECT or absolute http:// targets"},
      {"GET /index.html HTTP/1.1\r\n\r\n", false, "", 0, "", "", "proxy accepts CONNECT or absolute http:// targets"},
      {"\r\n\r\n", false, "", 0, "", "", "proxy accepts CONNECT or absolute http:// targets"},
      {"CONNECT\r\n\r\n", false, "", 0, "", "", "invalid proxy destination authority"},
      {"GET http://:80/ HTTP/1.1\r\n\r\n", false, "", 0, "", "", "proxy destination host is empty"},
      {"GET http://a\xc3/ HTTP/1.1\r\n\r\n", false, "", 0, "", "", "proxy request header was not UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = browser_proxy::parse_proxy_request(c.head);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.head << ": " << got.error();
      EXPECT_EQ(got->connect, c.connect) << c.head;
      EXPECT_EQ(got->destination.host, c.host) << c.head;
      EXPECT_EQ(got->destination.port, c.port) << c.head;
      EXPECT_EQ(got->path, c.path) << c.head;
      EXPECT_EQ(got->version, c.version) << c.head;
    } else {
      ASSERT_FALSE(got.has_value()) << c.head;
      EXPECT_EQ(got.error(), c.error) << c.head;
    }
  }
}

TEST(ProxyForwardHead, KeepsEveryLineButProxyConnectionAndEndsAtTheBlankLine) {
  // The first line ends in a bare "\n" and must come out with "\r\n". Header names are compared
  // whole and without regard to case, so the name followed by a space and the one with a "z" added
  // are both kept.
  const std::string head =
      "GET http://h/x?y HTTP/1.1\nHost: h\r\nProxy-Connection: keep-alive\r\nproxy-connection:x\r\n"
      "Proxy-Connection :y\r\nProxy-Connectionz: w\r\nProxy-Authorization: Basic abc\r\n\r\n";
  EXPECT_EQ(browser_proxy::build_forward_head(head, "GET", "/x?y", "HTTP/1.1"),
            "GET /x?y HTTP/1.1\r\nHost: h\r\nProxy-Connection :y\r\nProxy-Connectionz: w\r\n"
            "Proxy-Authorization: Basic abc\r\n\r\n");
  // With no headers at all, the result is still a request line followed by the blank line.
  EXPECT_EQ(browser_proxy::build_forward_head("GET http://h HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0"),
            "GET / HTTP/1.0\r\n\r\n");
}

TEST(ProxyAddressRule, Table) {
  const char* refused[] = {"0.1.2.3",      "10.1.2.3",      "100.64.0.1",     "100.127.255.255", "127.0.0.2",
                           "169.254.169.254", "172.16.0.1",  "172.31.0.1",     "192.0.0.8",       "192.168.1.1",
                           "198.18.0.1",   "198.19.0.1",    "224.0.0.1",      "255.255.255.255", "::",
                           "::1",          "fc00::1",       "fd12::1",        "fe80::1",         "febf::1",
                           "fec0::5",      "ff02::1",       "::ffff:10.0.0.1", "::ffff:127.0.0.1", "::c0a8:1",
                           "::7f00:1",     "64:ff9b::a00:1", "64:ff9b::7f00:1", "2002:c0a8:1::1",  "2002:a00:1::",
                           "::ffff:0:7f00:1", "::ffff:0:a00:1", "64:ff9b:1::7f00:1", "64:ff9b:1::808:808",
                           "64:ff9b:1:ffff::1"};
  const char* public_[] = {"1.1.1.1",          "100.128.0.1", "172.32.0.1",        "192.0.2.1",
                           "198.20.0.1",       "198.51.100.7", "203.0.113.9",      "2001:db8::1",
                           "2606:4700::1111",  "::ffff:8.8.8.8", "64:ff9b::c000:201", "2002:808:808::1",
                           "::808:808",        "::ffff:0:808:808", "64:ff9b:2::808:808"};
  for (const char* text : refused) EXPECT_FALSE(browser_proxy::is_public_address(ip(text))) << text;
  for (const char* text : public_) EXPECT_TRUE(browser_proxy::is_public_address(ip(text))) << text;
}

TEST_F(ProxyTest, ResolutionOutcomes) {
  EXPECT_EQ(browser_proxy::resolve_proxy_destination("site.test", 8443).value().to_string(), "192.0.2.10:8443");
  EXPECT_EQ(browser_proxy::resolve_proxy_destination("mixed.test", 443).error(), browser_proxy::kNonPublicDestination);
  EXPECT_EQ(browser_proxy::resolve_proxy_destination("nowhere.test", 443).error(), "destination could not be resolved");
  // An empty name gives the same error as an unknown one, while the literal address on the next
  // line is judged by the address rule.
  EXPECT_EQ(browser_proxy::resolve_proxy_destination("", 443).error(), "destination could not be resolved");
  EXPECT_EQ(browser_proxy::resolve_proxy_destination("::1", 443).error(), browser_proxy::kNonPublicDestination);
  // Comes last because a halt blocks every later lookup. The name used next is the one that
  // resolved at the start, so only the halt can explain its failure.
  engage_halt("test stop", false);
  EXPECT_EQ(browser_proxy::resolve_proxy_destination("site.test", 443).error(),
            "destination resolution blocked by global cancellation");
}

}  // namespace
}  // namespace orrivel::browser_proxy_testing
