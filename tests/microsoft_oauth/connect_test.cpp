// microsoft_connect as the Settings page meets it: `invoke --net` on a fresh HOME, the browser a
// fake `xdg-open` that the test follows with a raw GET of the callback, the identity platform and
// Graph one loopback HTTPS stand-in; local peers that reset, stay silent or belong to another
// user share the callback port with the browser.
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <sstream>

#include "microsoft_oauth/sign_in_fixture.h"

namespace orrivel::microsoft_graph::sign_in_testing {
namespace {

// The scopes asked for, in the order they are sent. The authorize URL and the token form both
// carry this text, and it is also what counts as granted when the token reply names no scope.
const std::string kDefaultScopeText =
    "offline_access User.Read Calendars.ReadWrite Mail.Read Mail.Send Mail.ReadWrite";

// A blocking client socket connected to 127.0.0.1:port (invalid when the connect failed).
fs::UniqueFd connect_to_callback_port(std::uint16_t port, int flags = 0) {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && !(errno == EINPROGRESS && (flags & SOCK_NONBLOCK))) return {};
  return fd;
}

// Closed with a reset rather than an orderly end.
void close_with_reset(fs::UniqueFd fd) {
  // Lingering switched on with a time of 0 makes the close send a reset and drop unsent data. The
  // close itself happens when the by-value `fd` is destroyed.
  const linger hard{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// An address and port as /proc/net/tcp prints them. The kernel prints the network-order address as
// a native integer, hence the copy of its bytes into `word`; the port is in ordinary order. On a
// little-endian machine port 8080 gives "0100007F:1F90".
std::string loopback_table_endpoint(std::uint16_t port) {
  const std::uint32_t address = htonl(INADDR_LOOPBACK);
  std::uint32_t word = 0;
  std::memcpy(&word, &address, sizeof word);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", word, static_cast<unsigned>(port));
  return text;
}

// True once every byte `client` sent to the listener on `port` has been taken from the accepted
// end's receive queue (its row of /proc/net/tcp shows an empty rx queue and the client's row
// nothing unacknowledged).
bool callback_listener_has_read(int client, std::uint16_t port, std::chrono::milliseconds wait) {
  // The client's own port was picked by the kernel. Together with the listener's port it singles
  // out the two rows of this connection, one for each end.
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
  const std::string client_end = loopback_table_endpoint(ntohs(own.sin_port));
  const std::string listener_end = loopback_table_endpoint(port);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    // Both flags start afresh with each reading of the table, so the two conditions must hold in
    // the same pass.
    bool sent = false;
    bool read = false;
    std::istringstream table(testing::read_file("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues;
      row >> slot >> local >> remote >> state >> queues;
      // The fifth column is the send queue and the receive queue, each eight hex digits, as
      // "tx:rx". The client's send queue must be empty as well, because bytes still on their way
      // would leave the listener's receive queue at zero too.
      if (local == client_end && remote == listener_end) sent = queues.starts_with("00000000:");
      if (local == listener_end && remote == client_end) read = queues.ends_with(":00000000");
    }
    if (sent && read) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Local connections that send nothing, each opened again as soon as the listener closes it.
class SilentPeers {
 public:
  SilentPeers(std::uint16_t port, std::size_t count) : port_(port), thread_([this, count] { run(count); }) {}
  // The thread uses the members, so it is joined before they go. It notices the flag at the latest
  // after one 50 ms poll and the round that follows it.
  ~SilentPeers() {
    stop_ = true;
    thread_.join();
  }
  // True once the listener has closed `n` of them in all.
  bool closed_at_least(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return closed_ >= n; });
  }

 private:
  void run(std::size_t count) {
    // Connects that do not block: a listener whose queue is full leaves them waiting.
    std::vector<fs::UniqueFd> peers;
    for (std::size_t i = 0; i < count; ++i) peers.push_back(connect_to_callback_port(port_, SOCK_NONBLOCK));
    while (!stop_) {
      // Rebuilt on each round, because a reopened peer has a new descriptor. Entry i belongs to
      // peer i, which the loop below relies on.
      std::vector<pollfd> entries;
      for (const fs::UniqueFd& peer : peers) entries.push_back({peer.get(), POLLIN, 0});
      // The short timeout lets the loop look at `stop_` even when nothing happens on the sockets.
      if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (entries[i].revents == 0) continue;
        char byte = 0;
        // A byte received means the connection is still up. An orderly end (0) and an error such
        // as a reset (-1) both count as closed.
        if (::recv(peers[i].get(), &byte, 1, MSG_DONTWAIT) > 0) continue;
        // The replacement is opened before the count goes up, so whoever waits on the count finds
        // the reconnect already under way.
        peers[i] = connect_to_callback_port(port_, SOCK_NONBLOCK);
        std::lock_guard lock(mutex_);
        ++closed_;
        changed_.notify_all();
      }
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t closed_ = 0;
  // Declared last because members are initialised in declaration order: the thread starts in the
  // constructor and needs the port, flag, mutex and counter ready by then.
  std::thread thread_;
};

// What one run of the command left behind. `answer` is null when standard output was not valid
// JSON.
struct Connected {
  int exit_code = -1;
  nlohmann::ordered_json answer;
  std::string err;
};

class MicrosoftConnect : public SignInStandIn {
 protected:
  std::string net_file() {
    const auto file = home.path() / "net.json";
    const nlohmann::json net = {
        {"hosts", {{"login.microsoft.test", {"192.0.2.21"}}, {"graph.microsoft.test", {"192.0.2.20"}}}},
        {"ca", ca().cert_file().string()}};
    testing::replace_file(file, net.dump());
    return file.string();
  }
  // The command doesn't return until its callback has come, so it runs on another thread while the
  // test plays the browser. `argv` is captured by copy because the lambda outlives this function.
  // Dropping the future waits for the run to end, so a test that stops early can take up to the
  // program's 120 s limit.
  std::future<Connected> start_connect() {
    std::vector<std::string> argv = {ORRIVEL_INVOKE_PATH, "--net", net_file(), "microsoft_connect"};
    return std::async(std::launch::async, [argv] {
      const testing::ProgramResult run = testing::run_program(argv, {}, 120s);
      auto parsed = json::parse_strict_ordered(run.out);
      EXPECT_TRUE(parsed) << run.out << run.err;
      return Connected{run.exit_code, parsed ? *parsed : nlohmann::ordered_json(), run.err};
    });
  }
  // One whole connect whose browser arrives with `query` (built from what the URL said).
  Connected connect_with(const std::function<std::string(const Browser&)>& query, Browser* seen = nullptr) {
    auto connect = start_connect();
    const Browser b = await_browser();
    const testing::RawReply reply = visit(b, "/oauth/callback" + query(b));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, detail::callback_page());
    if (seen) *seen = b;
    return connect.get();
  }
  // The browser's callback arriving on a flow already waiting: its page, then the signed-in end.
  void expect_callback_signs_in(const Browser& b, std::future<Connected>& connect) {
    const testing::RawReply reply = visit(b, "/oauth/callback?code=c&state=" + b.state);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, detail::callback_page());
    const Connected got = connect.get();
    EXPECT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;
    EXPECT_TRUE(keyring.entry(kTokensService, kTokensAccount));
  }
  // The first request whose target matches exactly, copied out so that it doesn't depend on the
  // list it came from.
  std::optional<HttpRequest> request_to(std::string_view target) const {
    for (const HttpRequest& request : requests())
      if (request.target == target) return request;
    return std::nullopt;
  }
  // Key order matters: ordered JSON objects compare equal only when their keys come in the same
  // order, so `kind` goes in before `message`.
  static nlohmann::ordered_json error(std::string kind, std::string message) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = std::move(kind);
    out["message"] = std::move(message);
    return out;
  }
};

TEST_F(MicrosoftConnect, AnIdThatIsNoGuidStopsBeforeAnyPortOrBrowser) {
  // Set before the program starts, since the child takes its environment at that moment.
  ScopedEnv not_guid(std::string(kClientIdEnv), "not-a-guid");
  // Waited for directly, with nobody playing the browser: the run has to end by itself.
  const Connected got = start_connect().get();
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.answer,
            error("config_missing",
                  "Microsoft sign-in isn't enabled yet in this beta. The desktop app needs an Azure App Registration "
                  "client ID to start the OAuth flow. If you have one (Microsoft Entra \u2192 App registrations "
                  "\u2192 Overview \u2192 Application (client) ID), paste it below; we'll save it locally and use "
                  "it for sign-in. Otherwise this will be enabled for everyone in a later release."));
  EXPECT_EQ(browser.call_count(), 0u);
  EXPECT_EQ(got.err.find("[microsoft-oauth]"), std::string::npos);
  EXPECT_TRUE(port_is_free(kCallbackFirstPort));
}

TEST_F(MicrosoftConnect, TheWholeFlowStoresTheAccount) {
  // The reply grants fewer scopes than were asked for and has a field the sign-in has no use for,
  // so the checks below can tell granted from requested and show that extra fields do no harm.
  answer(kTokenPath, {.headers = {{"Content-Type", "application/json"}},
                      .body = R"({"token_type":"Bearer","access_token":"at-1","refresh_token":"rt-1",)"
                              R"("expires_in":1234,"scope":"User.Read Mail.Read","ext_expires_in":1})"});
  // `mail` and `userPrincipalName` differ on purpose: the account's address must be the first.
  answer(kMePath, {.body = R"({"displayName":"Ada L","mail":"ada@example.org","userPrincipalName":"ada@upn.test"})"});
  const std::uint64_t before = now_secs();
  Browser b;
  // The code arrives encoded and must be decoded, then encoded again for the exchange. "c%2Fde+1"
  // is read as "c/de 1" and sent as "c%2Fde%201", the plus having meant a space.
  const Connected got = connect_with([](const Browser& seen) { return "?code=c%2Fde+1&state=" + seen.state; }, &b);
  const std::uint64_t after = now_secs();
  ASSERT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;

  // The authorize URL, its keys in order; PKCE values of the promised lengths.
  const std::string challenge = url_parameter(b.url, "code_challenge").value_or("");
  EXPECT_EQ(b.state.size(), 22u);
  EXPECT_EQ(challenge.size(), 43u);
  // At least, not equal: the first port may be taken on the machine running the test, and the
  // program then moves on to a later one.
  EXPECT_GE(b.port, kCallbackFirstPort);
  EXPECT_EQ(b.url, login_base() + "/authorize?client_id=" + std::string(kSignInGuid) +
                       "&response_type=code&redirect_uri=" + form_urlencode(b.redirect_uri) +
                       "&response_mode=query&scope=" + form_urlencode(kDefaultScopeText) + "&state=" + b.state +
                       "&code_challenge=" + challenge + "&code_challenge_method=S256");
  EXPECT_EQ(b.redirect_uri, "http://localhost:" + std::to_string(b.port) + "/oauth/callback");

  // The exchange: the exact form, with a verifier whose S256 is the URL's challenge.
  const std::optional<HttpRequest> token = request_to(kTokenPath);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->method, "POST");
  EXPECT_EQ(token->header("Content-Type"), "application/x-www-form-urlencoded");
  // A form body has the syntax of a query, so a "?" in front is enough for the URL helper to read
  // it.
  const std::string verifier = url_parameter("?" + token->body, "code_verifier").value_or("");
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_EQ(pkce_challenge_of(verifier), challenge);
  EXPECT_EQ(token->body, "client_id=" + std::string(kSignInGuid) + "&grant_type=authorization_code&code=c%2Fde%201" +
                             "&redirect_uri=" + form_urlencode(b.redirect_uri) + "&code_verifier=" + verifier +
                             "&scope=" + form_urlencode(kDefaultScopeText));
  const std::optional<HttpRequest> me = request_to(kMePath);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->method, "GET");
  EXPECT_EQ(me->header("Authorization"), "Bearer at-1");

  // The answer, and what was stored.
  const std::uint64_t expires = got.answer["expiresAt"].get<std::uint64_t>();
  EXPECT_GE(expires, before + 1234);
  EXPECT_LE(expires, after + 1234);
  // The expected answer reuses the expiry just read, so the range check above is what vouches for
  // that number, and this line vouches for the rest.
  EXPECT_EQ(got.answer, microsoft_status_json({true, "ada@example.org", "Ada L", expires}));
  const std::optional<std::string> secret = keyring.entry(kTokensService, kTokensAccount);
  ASSERT_TRUE(secret);
  const StoredTokens stored = decode_stored_tokens(*secret).value();
  EXPECT_EQ(*secret, encode_stored_tokens(stored));  // the compact form
  EXPECT_EQ(stored.accessToken, "at-1");
  EXPECT_EQ(stored.refreshToken, "rt-1");
  EXPECT_EQ(stored.expiresAt, expires);
  // A first sign-in stamps creation and update with the same time.
  EXPECT_EQ(stored.createdAt, stored.updatedAt);
  EXPECT_GE(stored.createdAt, before);
  EXPECT_EQ(stored.grantedScopes, (std::vector<std::string>{"User.Read", "Mail.Read"}));
  // The account file repeats the address, name and times of the keyring entry, and its stamps must
  // agree with those stored beside the tokens.
  const StoredAccountMetadata metadata =
      decode_account_metadata(testing::read_file(home.state_dir() / "microsoft" / "account.json")).value();
  EXPECT_EQ(metadata, (StoredAccountMetadata{"ada@example.org", "Ada L", expires, stored.createdAt, stored.updatedAt}));
  EXPECT_NE(got.err.find("[microsoft-oauth] opened browser for " + b.redirect_uri + "\n"), std::string::npos) << got.err;
}

TEST_F(MicrosoftConnect, BusyPortsABareTokenReplyAndARefusedMeStillConnect) {
  std::vector<fs::UniqueFd> held;
  // Four ports are taken before the program starts, from the first up to the first plus 3, so the
  // fifth one tried is the one it gets. `held` keeps them bound until the test ends.
  for (std::uint16_t port = kCallbackFirstPort; port < kCallbackFirstPort + 4; ++port) held.push_back(hold_port(port));
  // Only the access token is usable here. The null refresh token is stored as an empty string, the
  // missing lifetime becomes 3600 seconds, and the missing scope becomes the list that was asked
  // for.
  answer(kTokenPath, {.body = R"({"access_token":"at-2","refresh_token":null})"});
  // A refused profile request costs only the name and address, both then null; the sign-in itself
  // stands.
  answer(kMePath, {.status = 401, .body = R"({"error":{"code":"InvalidAuthenticationToken"}})"});
  const std::uint64_t before = now_secs();
  Browser b;
  // State before code this time: the order of the callback's parameters makes no difference.
  const Connected got = connect_with([](const Browser& seen) { return "?state=" + seen.state + "&code=x"; }, &b);
  const std::uint64_t after = now_secs();
  ASSERT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;
  EXPECT_EQ(b.port, kCallbackFirstPort + 4);

  EXPECT_EQ(got.answer["accountEmail"], nullptr);
  EXPECT_EQ(got.answer["accountName"], nullptr);
  const StoredTokens stored = decode_stored_tokens(keyring.entry(kTokensService, kTokensAccount).value()).value();
  EXPECT_EQ(stored.refreshToken, "");
  EXPECT_GE(stored.expiresAt, before + 3600);
  EXPECT_LE(stored.expiresAt, after + 3600);
  EXPECT_EQ(stored.grantedScopes, split_scopes(kDefaultScopeText));
  EXPECT_EQ(stored.accountEmail, std::nullopt);
  EXPECT_EQ(stored.accountName, std::nullopt);
}

TEST_F(MicrosoftConnect, FailedCallbacksAndExchangesAreTheCommandsErrors) {
  struct Case {
    std::string label;
    std::function<std::string(const Browser&)> query;
    HttpResponse token_reply;
    nlohmann::ordered_json expected;  // with "<state>" standing for the flow's state
  };
  // The first two end at the callback, so their token reply is left at its default. "denied"
  // carries a code as well, and the error still wins. "error beside a token" shows the same rule
  // for the exchange: a 200 with an access token fails when it also names an error.
  const std::vector<Case> cases = {
      {"no code", [](const Browser& b) { return "?state=" + b.state; }, {}, error("parse", "no `code` in callback")},
      {"denied",
       [](const Browser& b) { return "?error=access_denied&error_description=User+cancelled&code=c&state=" + b.state; },
       {}, error("auth", "access_denied: User cancelled")},
      {"refused exchange", [](const Browser& b) { return "?code=c&state=" + b.state; },
       {.status = 400, .body = R"({"error":"invalid_grant"})"},
       error("auth", R"(token exchange status=400: {"error":"invalid_grant"})")},
      {"error beside a token", [](const Browser& b) { return "?code=c&state=" + b.state; },
       {.body = R"({"access_token":"at","error":"invalid_scope","error_description":"no"})"},
       error("auth", "invalid_scope: no")},
      {"unreadable reply", [](const Browser& b) { return "?code=c&state=" + b.state; }, {.body = "<html>"},
       error("parse", "token JSON: ")},
      {"no token", [](const Browser& b) { return "?code=c&state=" + b.state; }, {.body = R"({"expires_in":5})"},
       error("auth", "no access_token in response")},
  };
  for (const Case& c : cases) {
    answer(kTokenPath, c.token_reply);
    SCOPED_TRACE(c.label);
    // Counted before the program starts, so that the wait below is for this round's browser and
    // not for one recorded in an earlier round.
    const std::size_t call = browser.call_count();
    auto connect = start_connect();
    const Browser b = await_browser(call);
    const testing::RawReply reply = visit(b, "/oauth/callback" + c.query(b));
    EXPECT_EQ(reply.body, detail::callback_page()) << c.label;
    const Connected got = connect.get();
    EXPECT_EQ(got.exit_code, 1) << c.label;
    nlohmann::ordered_json expected = c.expected;
    std::string message = expected["message"].get<std::string>();
    if (auto at = message.find("<state>"); at != std::string::npos) message.replace(at, 7, b.state);
    // The rest of this message is the JSON parser's own wording, so only its kind and its
    // beginning are compared.
    if (c.label == "unreadable reply") {
      EXPECT_EQ(got.answer["kind"], "parse") << c.label;
      EXPECT_TRUE(got.answer["message"].get<std::string>().starts_with(message)) << got.answer.dump();
    } else {
      expected["message"] = message;
      EXPECT_EQ(got.answer, expected) << c.label;
    }
  }
  // Checked once after the loop, which covers all the cases: no failed sign-in left tokens behind.
  EXPECT_FALSE(keyring.entry(kTokensService, kTokensAccount));
}

TEST_F(MicrosoftConnect, StrayRequestsAndASilentPeerLeaveTheSignInWaiting) {
  answer(kTokenPath, {.body = R"({"access_token":"at-4"})"});
  auto connect = start_connect();
  const Browser b = await_browser();
  // A state of the right length that is wrong in one character: A becomes B, and any other first
  // character becomes A, so it differs whatever the flow drew.
  std::string other = b.state;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(visit(b, "/favicon.ico").bytes, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(visit(b, "/oauth/callback?code=c&state=" + other).status, 404);
  testing::RawConnection silent(b.port);
  ASSERT_TRUE(silent.connected());
  // The clock starts just after the connection is up, so the measured wait can come out slightly
  // under the listener's 5 s read limit. The 4 s floor and 8 s ceiling leave room for that and for
  // a slow machine.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_within(8s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  expect_callback_signs_in(b, connect);
  // Neither the stray requests nor the dropped peer used up the flow; the right callback still led
  // to an exchange.
  EXPECT_TRUE(request_to(kTokenPath));
}

TEST_F(MicrosoftConnect, ConnectionsResetByTheirPeersLeaveTheSignInWaiting) {
  answer(kTokenPath, {.body = R"({"access_token":"at-5"})"});
  auto connect = start_connect();
  const Browser b = await_browser();
  fs::UniqueFd partial = connect_to_callback_port(b.port);
  ASSERT_TRUE(partial.valid());
  // Eight bytes, a request line cut off in the middle.
  ASSERT_EQ(::send(partial.get(), "GET /fav", 8, MSG_NOSIGNAL), 8);
  // The reset must hit a listener that already holds part of a request. Sent too early, it could
  // throw away the unread bytes, and the listener would see nothing but a reset.
  ASSERT_TRUE(callback_listener_has_read(partial.get(), b.port, 30s));
  close_with_reset(std::move(partial));
  // The second peer is reset without having sent anything, so the connection may be dead before
  // the listener has even looked at it.
  fs::UniqueFd at_once = connect_to_callback_port(b.port);
  ASSERT_TRUE(at_once.valid());
  close_with_reset(std::move(at_once));
  // A timeout is the result wanted: had either reset ended the flow, the program would have exited
  // and the future would be ready.
  EXPECT_EQ(connect.wait_for(1s), std::future_status::timeout);

  expect_callback_signs_in(b, connect);
}

TEST_F(MicrosoftConnect, SilentConnectionsCyclingDoNotHoldTheCallback) {
  answer(kTokenPath, {.body = R"({"access_token":"at-6"})"});
  auto connect = start_connect();
  const Browser b = await_browser();
  // Each of the five reconnects as soon as it is dropped, so silent connections surround the
  // callback the whole time instead of dying out before it.
  SilentPeers silent(b.port, 5);
  // The listener has dropped one at its read limit and the peers have taken its place again.
  ASSERT_TRUE(silent.closed_at_least(1, 30s));
  // Read when it arrives, a callback is answered in milliseconds; one queued behind a silent peer
  // waits out that peer's 5 s.
  const auto sent = std::chrono::steady_clock::now();
  const testing::RawReply reply = visit(b, "/oauth/callback?code=c&state=" + b.state);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(reply.status, 200);
  EXPECT_LT(answered - sent, 3s);
  const Connected got = connect.get();
  EXPECT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;
  EXPECT_TRUE(keyring.entry(kTokensService, kTokensAccount));
}

TEST_F(MicrosoftConnect, PastSixteenOpenConnectionsTheOldestGivesWay) {
  answer(kTokenPath, {.body = R"({"access_token":"at-8"})"});
  auto connect = start_connect();
  const Browser b = await_browser();
  std::vector<std::unique_ptr<testing::RawConnection>> silent;
  // One more than the sixteen that may be open at once, opened in order, so index 0 is the oldest.
  for (int i = 0; i < 17; ++i) {
    silent.push_back(std::make_unique<testing::RawConnection>(b.port));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // Well before its own 5 s limit.
  EXPECT_TRUE(silent[0]->closed_within(3s));
  // Only one had to go to get back to sixteen: the second oldest is still open. The browser's
  // callback that follows is again one too many and must be served all the same.
  EXPECT_FALSE(silent[1]->closed_within(100ms));
  expect_callback_signs_in(b, connect);
}

TEST_F(MicrosoftConnect, APeerOfAnotherUserIsClosedUnread) {
  // Only root can take on another user's identity, which the child process below has to do.
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs a privileged test run";
  // Looked up before the fork, as is the request text built, so the child has little left to do
  // but make system calls.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  answer(kTokenPath, {.body = R"({"access_token":"at-7"})"});
  auto connect = start_connect();
  const Browser b = await_browser();

  // The other user sends the very callback the browser would; it gets no byte back.
  const std::string request = "GET /oauth/callback?code=foreign&state=" + b.state + " HTTP/1.1\r\n\r\n";
  const pid_t child = ::fork();
  // This process has a second thread running the command, and after a fork the child may rely only
  // on async-signal-safe calls. It therefore uses bare sockets and reports through `_exit` codes,
  // not through test assertions.
  if (child == 0) {
    // The group goes first: once the user id is given up, the process has no right to change its
    // group any more.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(b.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(4);
    pollfd entry{fd, POLLIN, 0};
    // Codes 2 to 6 name the step that failed. The parent prints the raw wait status, in which the
    // code sits in the high byte, so an answered peer (6) shows as 1536.
    if (::poll(&entry, 1, 20'000) != 1) ::_exit(5);  // never closed
    // An end of stream and a reset both pass, since either way no byte came back; only received
    // data is a failure.
    char byte = 0;
    ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 6 : 0);  // answered
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The foreign callback carried the right state, yet the program is still waiting, so its code
  // was not taken.
  EXPECT_EQ(connect.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(visit(b, "/oauth/callback?code=own&state=" + b.state).status, 200);
  const Connected got = connect.get();
  EXPECT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;
  const std::optional<HttpRequest> token = request_to(kTokenPath);
  ASSERT_TRUE(token);
  // With a separator on both sides the match is on the whole field: the code exchanged is the
  // browser's "own", not "foreign".
  EXPECT_NE(token->body.find("&code=own&"), std::string::npos) << token->body;
}

TEST_F(MicrosoftConnect, TheLastOfTwoCodesIsExchanged) {
  answer(kTokenPath, {.body = R"({"access_token":"at-3"})"});
  // The code is given twice, once on each side of the state, and the later value is the one that
  // must reach the exchange.
  const Connected got = connect_with([](const Browser& b) { return "?code=first&state=" + b.state + "&code=second"; });
  ASSERT_EQ(got.exit_code, 0) << got.answer.dump();
  const std::optional<HttpRequest> token = request_to(kTokenPath);
  ASSERT_TRUE(token);
  EXPECT_NE(token->body.find("&code=second&"), std::string::npos) << token->body;
}

}  // namespace
}  // namespace orrivel::microsoft_graph::sign_in_testing
