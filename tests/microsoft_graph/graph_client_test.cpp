// Access tokens and Graph requests against a loopback HTTPS stand-in for Graph and the identity
// platform (graph.microsoft.test, login.microsoft.test) under a test CA, with the secret-tool
// stand-in holding the tokens.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "support/fake_secret_tool.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::microsoft_graph {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Passed to microsoft_access_token_at as the current time in seconds, so the expiry tests don't
// depend on the system clock. Where the functions without a time parameter are used and the expiry
// matters, the tests store 0, 1 or UINT64_MAX, which decide the same way at whatever time the test
// runs.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kGraphTestGuid = "0123abcd-4567-89ef-abcd-0123456789ab";

// Runs one TLS server that plays both hosts and answers from a table the test fills. A test stores
// tokens in the fake keyring, sets answers by target, calls the code under test, then reads what
// the server received. The base URLs reach that code through environment variables, so the private
// members depend on declaration order: the server needs the CA, and the URLs need the server's
// port.
class GraphStandIn : public testing::TempHomeTest {
 protected:
  // The halt belongs to the process, not to the fixture, so it is released first: one left over
  // from an earlier test would make the requests here end as halted.
  GraphStandIn() {
    release_halt();
    // Runs on the server's side while the test thread waits for its reply, hence the lock. The
    // lookup is by the exact target, query string included, and a target without an answer gets a
    // 404, so a wrongly built path shows up as a failed status.
    server_.set_handler([this](const HttpRequest& request) {
      std::lock_guard lock(mutex_);
      auto it = answers_.find(request.target);
      if (it == answers_.end()) return HttpResponse{.status = 404, .body = "no such page"};
      return it->second;
    });
    // The two names get addresses from a block reserved for documentation, which belong to no real
    // host. The CA certificate goes in as well, since the server's certificate is issued under it.
    TestNetwork net;
    net.hosts["graph.microsoft.test"] = {{*IpAddress::parse("192.0.2.20")}};
    net.hosts["login.microsoft.test"] = {{*IpAddress::parse("192.0.2.21")}};
    net.ca_pem = ca_.cert_pem();
    set_test_network(std::move(net));
  }
  // Both settings would outlive this object, so they are undone here for the tests that follow in
  // the same process.
  ~GraphStandIn() override {
    set_test_network(std::nullopt);
    release_halt();
  }

  std::string origin(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_.port());
  }
  // Setting the same target again replaces the earlier answer, which lets a loop try several
  // replies against one endpoint.
  void answer(const std::string& target, HttpResponse response) {
    std::lock_guard lock(mutex_);
    answers_[target] = std::move(response);
  }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  // Writes the keyring entry directly, so a test can start from tokens that no sign-in or refresh
  // has produced.
  void store(const StoredTokens& tokens) {
    keyring.set_entry(kTokensService, kTokensAccount, encode_stored_tokens(tokens));
  }
  // The entry must exist and decode; use it only after store() or a refresh has written one.
  StoredTokens stored() const {
    return decode_stored_tokens(*keyring.entry(kTokensService, kTokensAccount)).value();
  }
  OutboundLease lease() const { return acquire_outbound_lease().value(); }
  // Builds the full URL that pinned_graph_request takes, with no headers and no body. graph_get
  // and graph_post_json take just the path after the base URL.
  GraphRequest to_graph(std::string method, std::string path) const {
    return GraphRequest{std::move(method), origin("graph.microsoft.test") + "/v1.0" + path, {}, std::nullopt};
  }

  testing::FakeSecretTool keyring;
  ScopedEnv client_id{std::string(kClientIdEnv), std::string(kGraphTestGuid)};

 private:
  testing::TestCa ca_;
  testing::LoopbackServer server_{{.tls = &ca_, .names = {"graph.microsoft.test", "login.microsoft.test"}}};
  // The trailing slash is deliberate: requests must still arrive at /v1.0/me and not at /v1.0//me,
  // which would find no answer in the table.
  ScopedEnv graph_url_{std::string(kGraphUrlEnv), origin("graph.microsoft.test") + "/v1.0/"};
  ScopedEnv login_url_{std::string(kLoginUrlEnv), origin("login.microsoft.test") + "/common/oauth2/v2.0"};
  std::mutex mutex_;
  std::map<std::string, HttpResponse> answers_;
};

// Expires exactly 60 seconds after kNow, the last value that still triggers a refresh. The refresh
// token holds a space, a slash and a plus sign, so it must be percent-encoded to arrive intact in
// a form body.
const StoredTokens kStoredTokens{"old-at", "old rt/+", kNow + 60, "a@example.org", "A", 10, 20,
                                 std::vector<std::string>{"User.Read", "Mail.Read"}};

TEST(MicrosoftForms, UrlEncodingAndScopeSplitting) {
  EXPECT_EQ(form_urlencode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(form_urlencode("a b+c/d=e&\u00e9"), "a%20b%2Bc%2Fd%3De%26%C3%A9");
  EXPECT_EQ(form_urlencode(""), "");
  // Runs of separators yield no empty scopes, and Unicode spaces such as U+00A0 separate just as
  // ASCII ones do.
  EXPECT_EQ(split_scopes("  a\tb\u00a0c\n\n d "), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(split_scopes(" \u3000 ").empty());

  StoredTokens tokens;
  // Without granted scopes there is no chat access. The match ignores case but needs the
  // read-write scope, so Chat.Read further down is not enough.
  EXPECT_FALSE(has_chat_scope(tokens));
  tokens.grantedScopes = std::vector<std::string>{"User.Read", "chat.readWRITE"};
  EXPECT_TRUE(has_chat_scope(tokens));
  tokens.grantedScopes = std::vector<std::string>{"Chat.Read"};
  EXPECT_FALSE(has_chat_scope(tokens));
}

TEST_F(GraphStandIn, TokensAreRefreshedAtSixtySecondsAndNotAtSixtyOne) {
  answer("/common/oauth2/v2.0/token", {.body = R"({"access_token":"new-at","expires_in":100,"token_type":"Bearer"})"});
  StoredTokens later = kStoredTokens;
  // With 61 seconds left the stored tokens come back unchanged and the server sees no request.
  later.expiresAt = kNow + 61;
  store(later);
  OutboundLease held = lease();
  EXPECT_EQ(microsoft_access_token_at(held, kNow).value(), later);
  EXPECT_TRUE(requests().empty());

  // One second less, and the same call refreshes. The lease taken above serves for both calls.
  store(kStoredTokens);
  const StoredTokens fresh = microsoft_access_token_at(held, kNow).value();
  ASSERT_EQ(requests().size(), 1u);
  const HttpRequest sent = requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  // The comparison fixes the field order as well as the encoding. The stored refresh token "old
  // rt/+" goes out as old%20rt%2F%2B, and the granted scopes are joined with an encoded space.
  EXPECT_EQ(sent.body, "client_id=" + std::string(kGraphTestGuid) +
                           "&grant_type=refresh_token&refresh_token=old%20rt%2F%2B&scope=User.Read%20Mail.Read");
  // No refresh_token and no scope in the reply: both kept.
  StoredTokens expected = kStoredTokens;
  expected.accessToken = "new-at";
  expected.expiresAt = kNow + 100;
  expected.updatedAt = kNow;
  EXPECT_EQ(fresh, expected);
  // The refreshed tokens must be in the keyring too, not just in the returned value; otherwise the
  // next call would start again from the old ones.
  EXPECT_EQ(stored(), expected);
  // The account file in the state directory must carry the new expiry as well: kNow + 100 =
  // 1800000100.
  EXPECT_NE(testing::read_file(home.state_dir() / "microsoft" / "account.json").find("1800000100"), std::string::npos);
}

TEST_F(GraphStandIn, ARefreshTakesTheReplysFieldsAndDefaultsWhereTheStoreHasNone) {
  // Here the reply does bring a refresh token and scopes, which replace the stored ones. The
  // double space in the scope must not produce an empty entry, and the null expires_in counts as
  // no value.
  answer("/common/oauth2/v2.0/token",
         {.body = R"({"access_token":"n","refresh_token":"r2","scope":"Mail.Read  Chat.ReadWrite","expires_in":null})"});
  StoredTokens empty_scopes = kStoredTokens;
  // An empty list is treated as no scopes at all, so the request asks for the default set instead
  // of sending an empty scope field.
  empty_scopes.grantedScopes = std::vector<std::string>{};
  store(empty_scopes);
  OutboundLease held = lease();
  const StoredTokens fresh = microsoft_access_token_at(held, kNow).value();
  EXPECT_TRUE(requests()[0].body.ends_with(
      "&scope=offline_access%20User.Read%20Calendars.ReadWrite%20Mail.Read%20Mail.Send%20Mail.ReadWrite"));
  EXPECT_EQ(fresh.refreshToken, "r2");
  // The default validity is 3600 seconds when the reply names none.
  EXPECT_EQ(fresh.expiresAt, kNow + 3600);
  EXPECT_EQ(fresh.grantedScopes, (std::vector<std::string>{"Mail.Read", "Chat.ReadWrite"}));
  EXPECT_TRUE(has_chat_scope(fresh));

  // A huge validity saturates instead of wrapping into the past.
  answer("/common/oauth2/v2.0/token", {.body = R"({"access_token":"n","expires_in":18446744073709551615})"});
  store(kStoredTokens);
  EXPECT_EQ(microsoft_access_token_at(held, kNow).value().expiresAt, UINT64_MAX);
}

TEST_F(GraphStandIn, RefreshFailuresHaveTheirKindsAndTexts) {
  OutboundLease held = lease();
  // Without a refresh token there is nothing to send, so the error comes before the server is
  // contacted.
  StoredTokens no_refresh = kStoredTokens;
  no_refresh.refreshToken = "";
  store(no_refresh);
  EXPECT_EQ(microsoft_access_token_at(held, kNow).error(), auth_error("no refresh_token; reconnect required"));
  EXPECT_TRUE(requests().empty());

  store(kStoredTokens);
  std::string long_body;
  for (int i = 0; i < 1000; ++i) long_body += "\u00e9";
  std::string first_400;
  for (int i = 0; i < 400; ++i) first_400 += "\u00e9";
  struct Case {
    HttpResponse reply;
    ErrorRecord error;
  };
  // A failed status is reported first, with the start of the body. In a 200 reply an error field
  // wins even when an access token stands beside it, and a missing description leaves the text
  // after the colon empty. Only then do a missing token and unreadable JSON have their own texts.
  const std::vector<Case> cases = {
      {{.status = 400, .body = long_body}, auth_error("refresh status=400: " + first_400)},
      {{.status = 500, .body = "short"}, auth_error("refresh status=500: short")},
      {{.body = R"({"access_token":"x","error":"invalid_grant","error_description":"expired"})"},
       auth_error("invalid_grant: expired")},
      {{.body = R"({"error":"interaction_required"})"}, auth_error("interaction_required: ")},
      {{.body = R"({"token_type":"Bearer"})"}, auth_error("no access_token in refresh response")},
      {{.body = "<html>"}, parse_error("refresh JSON: expected value at line 1 column 1")},
  };
  for (const Case& c : cases) {
    answer("/common/oauth2/v2.0/token", c.reply);
    EXPECT_EQ(microsoft_access_token_at(held, kNow).error(), c.error) << c.reply.body.substr(0, 40);
    // A failed refresh must leave the keyring entry as it was, so a later attempt still has the
    // old refresh token.
    EXPECT_EQ(stored(), kStoredTokens);
  }
}

TEST_F(GraphStandIn, AFailedKeyringLookupIsAnIoErrorAndOnlyNoEntryIsNotConnected) {
  OutboundLease held = lease();
  EXPECT_EQ(microsoft_access_token(held).error().kind, "not_connected");
  // An entry holding an empty string counts as no entry and gives the same not_connected answer.
  keyring.set_entry(kTokensService, kTokensAccount, "");
  EXPECT_EQ(microsoft_access_token(held).error(),
            error_of_kind("not_connected",
                          "No Microsoft account is connected. Open Settings \u2192 Connections \u2192 Connect "
                          "Microsoft Account."));
  store(kStoredTokens);
  // Tokens are stored at this point, so answering not_connected would be wrong: the keyring
  // failed, and its own message is passed on. The status call below has no error to return and
  // reports the account as not connected.
  keyring.fail("lookup", "Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(microsoft_access_token(held).error(),
            io_error("System keyring rejected the request: Cannot autolaunch D-Bus without X11 $DISPLAY"));
  EXPECT_FALSE(microsoft_connection_status().connected);
}

TEST_F(GraphStandIn, ARefreshedTokenThatCannotBeStoredIsNotUsed) {
  answer("/common/oauth2/v2.0/token", {.body = R"({"access_token":"new-at"})"});
  // This answer would let the request succeed if it were sent. The request count at the end shows
  // that the call stopped after the refresh, when storing the new tokens failed.
  answer("/v1.0/me", {.body = "{}"});
  StoredTokens expired = kStoredTokens;
  // graph_get takes no time, so the expiry lies far enough in the past to force a refresh by the
  // real clock.
  expired.expiresAt = 1;
  store(expired);
  keyring.fail("store", "locked");
  EXPECT_EQ(graph_get("/me").error(), io_error("System keyring rejected the request: locked"));
  ASSERT_EQ(requests().size(), 1u) << "only the refresh went out";
}

TEST_F(GraphStandIn, GraphGetAndPostCarryTheTokenAndQuoteFailures) {
  StoredTokens fresh = kStoredTokens;
  // The largest possible expiry keeps the refresh out of this test, so the first request the
  // server sees is the Graph call itself.
  fresh.expiresAt = UINT64_MAX;
  store(fresh);
  answer("/v1.0/me?$select=id", {.body = R"({"id":"user-1","displayName":"A"})"});
  const GraphResponse me = graph_get("/me?$select=id").value();
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(decode_graph_me_id(me.body).value().id, "user-1");
  EXPECT_EQ(requests()[0].header("Authorization"), "Bearer old-at");
  EXPECT_EQ(requests()[0].target, "/v1.0/me?$select=id");

  answer("/v1.0/missing", {.status = 404, .body = std::string(1000, 'x')});
  // The error names the method and the path as the caller gave it, without the base URL, and
  // quotes no more than 400 characters of the body.
  EXPECT_EQ(graph_get("/missing").error(), upstream_error("GET /missing status=404: " + std::string(400, 'x')));

  answer("/v1.0/chats/1/messages", {.status = 201, .body = "{\"id\":\"m\"}"});
  OutboundLease held = lease();
  EXPECT_EQ(graph_post_json(held, "/chats/1/messages", R"({"body":1})").value().status, 201);
  const HttpRequest post = requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, R"({"body":1})");
  // Content-Type is collected in two spellings, so a second copy of the header would lengthen the
  // list and fail the comparison, which also fixes the order.
  std::vector<std::string> names;
  for (const auto& [name, value] : post.headers)
    if (name == "Authorization" || name == "Content-Type" || name == "content-type") names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Type"}));
  answer("/v1.0/chats/1/messages", {.status = 403, .body = "denied"});
  EXPECT_EQ(graph_post_json(held, "/chats/1/messages", "{}").error(),
            upstream_error("POST /chats/1/messages status=403: denied"));
}

TEST_F(GraphStandIn, PinnedRequestMethodsHeadersAndBounds) {
  answer("/v1.0/x", {.body = "ok"});
  OutboundLease held = lease();
  // Gathers every Content-Type value whatever its spelling. A default sent beside the caller's own
  // header would therefore show as two values.
  const auto content_types = [](const HttpRequest& request) {
    std::vector<std::string> values;
    for (const auto& [name, value] : request.headers)
      if (headers_equal_ignoring_case(name, "content-type")) values.push_back(value);
    return values;
  };

  // The method is checked before anything is sent, as the empty request list confirms.
  EXPECT_EQ(pinned_graph_request(to_graph("DELETE", "/x"), held).error(),
            invalid_error("unsupported pinned HTTP method"));
  EXPECT_TRUE(requests().empty());

  // With no header given, a PATCH is labelled application/json.
  GraphRequest patch = to_graph("PATCH", "/x");
  patch.body = R"({"isRead":true})";
  ASSERT_TRUE(pinned_graph_request(patch, held));
  EXPECT_EQ(requests().back().method, "PATCH");
  EXPECT_EQ(requests().back().body, R"({"isRead":true})");
  EXPECT_EQ(content_types(requests().back()), std::vector<std::string>{"application/json"});

  // The caller's header replaces the default even in lower case. With the body removed, the
  // request still states a length of 0.
  patch.headers = {{"content-type", "application/merge-patch+json"}};
  patch.body.reset();
  ASSERT_TRUE(pinned_graph_request(patch, held));
  EXPECT_EQ(content_types(requests().back()), std::vector<std::string>{"application/merge-patch+json"});
  EXPECT_EQ(requests().back().header("Content-Length"), "0");

  ASSERT_TRUE(pinned_graph_request(to_graph("GET", "/x"), held));
  EXPECT_TRUE(content_types(requests().back()).empty());

  // The target of the redirect has an answer, so following it would succeed; the call must refuse
  // instead.
  answer("/v1.0/moved", {.status = 302, .headers = {{"Location", "/v1.0/x"}}});
  EXPECT_EQ(pinned_graph_request(to_graph("GET", "/moved"), held).error().kind, "redirect_forbidden");
  // The bound is inclusive: one byte more is refused, while a body of exactly
  // kGraphMaxResponseBody bytes comes back whole.
  answer("/v1.0/big", {.body = std::string(kGraphMaxResponseBody + 1, 'b')});
  EXPECT_EQ(pinned_graph_request(to_graph("GET", "/big"), held).error().kind, "response_too_large");
  answer("/v1.0/full", {.body = std::string(kGraphMaxResponseBody, 'b')});
  EXPECT_EQ(pinned_graph_request(to_graph("GET", "/full"), held).value().body.size(), kGraphMaxResponseBody);
  // A failed status is a normal result at this level; it is graph_get and graph_post_json that
  // turn it into an error. The byte FF is not valid UTF-8 and comes back as U+FFFD. The literal is
  // split because "\xffb" would read the b as a further hex digit.
  answer("/v1.0/bytes", {.status = 418, .body = "a\xff" "b"});
  EXPECT_EQ(pinned_graph_request(to_graph("GET", "/bytes"), held).value().body, "a\uFFFDb");
  GraphRequest too_big = to_graph("POST", "/x");
  too_big.body = std::string(kGraphMaxRequestBody + 1, 'p');
  EXPECT_FALSE(pinned_graph_request(too_big, held));
}

TEST_F(GraphStandIn, AHaltDuringASlowAnswerEndsTheRequestAtOnce) {
  // 100 parts at 100 ms each make an answer of about ten seconds, far longer than the test allows
  // the call to go on after the halt.
  answer("/v1.0/slow", {.chunks = std::vector<std::string>(100, "part "), .chunk_interval = 100ms});
  OutboundLease held = lease();
  std::atomic<std::int64_t> halted_at{0};
  // Waits until the server has the request, then 300 ms more, so the halt falls in the middle of
  // the answer and not before the connection. The time is stored before the halt is engaged, so
  // the halt's own cost counts towards the limit.
  std::thread stopper([&] {
    while (requests().empty()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    halted_at = Clock::now().time_since_epoch().count();
    engage_halt("stop while Graph answers", false);
  });
  auto sent = pinned_graph_request(to_graph("GET", "/slow"), held);
  // Taken before the join, so that waiting for the other thread is not measured.
  const auto ended = Clock::now();
  stopper.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, "halted");
  EXPECT_LT(ended - Clock::time_point(Clock::duration(halted_at.load())), 300ms);

  // Halted, nothing leaves at all.
  EXPECT_EQ(graph_get("/x").error().kind, "halted");
  // The lease was acquired before the halt and must not carry a request past it.
  EXPECT_EQ(pinned_graph_request(to_graph("GET", "/x"), held).error().kind, "halted");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(GraphStandIn, EndpointSettingsMustBePlainHttpsUrls) {
  StoredTokens expired = kStoredTokens;
  // These tokens need a refresh, yet a bad Graph URL must be reported before one is tried. The
  // empty request list at the end covers both settings.
  expired.expiresAt = 0;
  store(expired);
  // A plain http or other scheme, a query, a fragment and a missing host are each refused, with
  // one common text.
  for (std::string bad : {"http://graph.microsoft.test/v1.0", "https://graph.microsoft.test/v1.0?x=1",
                          "https://graph.microsoft.test/#f", "ftp://x", "https://"}) {
    ScopedEnv graph(std::string(kGraphUrlEnv), bad);
    EXPECT_EQ(graph_get("/me").error(), invalid_error("ORRIVEL_MICROSOFT_GRAPH_URL must be an https:// URL")) << bad;
  }
  {
    ScopedEnv login(std::string(kLoginUrlEnv), "http://login.microsoft.test/common");
    OutboundLease held = lease();
    EXPECT_EQ(microsoft_access_token(held).error(),
              invalid_error("ORRIVEL_MICROSOFT_LOGIN_URL must be an https:// URL"));
  }
  EXPECT_TRUE(requests().empty());

  // An unset variable and an empty one both select the built-in default.
  ScopedEnv unset_graph(std::string(kGraphUrlEnv), std::nullopt);
  ScopedEnv empty_login(std::string(kLoginUrlEnv), "");
  EXPECT_EQ(graph_base_url().value(), kDefaultGraphUrl);
  EXPECT_EQ(login_base_url().value(), kDefaultLoginUrl);
  // Just one trailing slash is removed, so a base URL ending in two keeps one.
  ScopedEnv one_slash(std::string(kGraphUrlEnv), "https://g.example/v1.0//");
  EXPECT_EQ(graph_base_url().value(), "https://g.example/v1.0/");
}

}  // namespace
}  // namespace orrivel::microsoft_graph
