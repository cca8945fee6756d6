// The connection flow against fake platform operations whose browser calls the flow's real
// callback server on its loopback port, and the endings of this build's own operations.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/mcp_oauth.h"
#include "bridge/mcp_oauth/internal.h"
#include "bridge/secure_random.h"
#include "mcp_oauth/oauth_fakes.h"

namespace orrivel::mcp_oauth {
namespace {

using mcp_oauth_test::FakeProvider;
using mcp_oauth_test::url_query_parameters;
using namespace std::chrono_literals;

constexpr std::string_view kServerUrl = "https://mcp.example.test/mcp/";
// The well-known address below the server's own path. Discovery also knows the one at the root of
// the host, which the discovery error in the test of this build's operations names.
constexpr std::string_view kDiscoveryUrl = "https://mcp.example.test/mcp/.well-known/oauth-authorization-server";

// Dereferences the parse result unchecked, so the shared document has to stay valid metadata.
OAuthServerMetadata example_metadata() {
  return *parse_oauth_metadata(mcp_oauth_test::kMetadataDocument);
}

// Carries neither metadata nor a client, so the flow has to discover and register. Tests that want
// to skip a step fill in the member it would have produced.
OAuthConnectRequest discovering_request() {
  return OAuthConnectRequest{.server_url = std::string(kServerUrl), .scopes = {"read", "write"}, .label = "Example"};
}

// Digits, minus and underscore come back unchanged, so aB3- becomes Ab3-. Text without letters is
// returned as it was, which the state test has to rule out.
std::string swap_letter_case(std::string text) {
  for (char& c : text) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                      : static_cast<char>(std::toupper(c));
  return text;
}

// Empty text passes as well, so callers check the length separately.
bool is_base64url_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

TEST(OAuthFlow, DiscoversRegistersAuthorizesAndExchanges) {
  FakeProvider provider;
  provider.documents[std::string(kDiscoveryUrl)] = std::string(mcp_oauth_test::kMetadataDocument);
  // Only the discovery document was set by hand; the registration, the browser callback and the
  // token answer come from the fake's defaults.
  auto connected = mcp_oauth_connect(discovering_request(), provider.platform());
  ASSERT_TRUE(connected) << connected.error().kind << ": " << connected.error().message;

  EXPECT_EQ(connected->tokens, (OAuthTokens{.access_token = "at-1", .refresh_token = "rt-1", .expires_in = 3600,
                                            .token_type = "Bearer"}));
  EXPECT_EQ(connected->client, OAuthClient{"registered-client"});
  EXPECT_EQ(connected->metadata, example_metadata());
  ASSERT_EQ(provider.opened.size(), 1u);
  // The caller gets back exactly the address handed to the browser, state and challenge included.
  EXPECT_EQ(connected->authorization_url, provider.opened[0]);

  ASSERT_EQ(provider.json_posts.size(), 1u);
  EXPECT_EQ(provider.json_posts[0].first, "https://auth.example.test/register");
  // All five possible callback addresses are registered, because the flow may end up listening on
  // any of them. The method none marks a public client, which fits the token form below carrying
  // no secret.
  EXPECT_EQ(provider.json_posts[0].second,
            R"({"application_type":"native","client_name":"Lumivane","client_uri":"https://orrivel.studio",)"
            R"("grant_types":["authorization_code","refresh_token"],"redirect_uris":["http://127.0.0.1:17817/callback",)"
            R"("http://127.0.0.1:17818/callback","http://127.0.0.1:17819/callback","http://127.0.0.1:17820/callback",)"
            R"("http://127.0.0.1:17821/callback"],"response_types":["code"],"software_id":"ai.orrivel.studio",)"
            R"("token_endpoint_auth_method":"none"})");

  // The authorization URL: every value encoded, the scopes as one value.
  const std::uint16_t port = FakeProvider::redirect_port(connected->authorization_url);
  // Any of the five ports will do: a lower one may be taken by another process.
  EXPECT_TRUE(std::ranges::find(kCallbackPorts, port) != kCallbackPorts.end()) << port;
  const std::string encoded_redirect = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fcallback";
  const std::string& url = connected->authorization_url;
  // Stops at state=, since the state and the challenge are new in each run and are checked by
  // shape instead.
  const std::string head = "https://auth.example.test/authorize?response_type=code&client_id=registered-client"
                           "&redirect_uri=" + encoded_redirect + "&scope=read%20write&state=";
  ASSERT_TRUE(url.starts_with(head)) << url;
  auto params = url_query_parameters(url);
  const std::string state = params["state"];
  const std::string challenge = params["code_challenge"];
  // 22 characters are 16 bytes in base64url without padding: 128 bits at six per character,
  // rounded up.
  EXPECT_EQ(state.size(), 22u);
  EXPECT_TRUE(is_base64url_text(state)) << state;
  // Puts the whole address together again from its parts, so an extra or reordered parameter fails
  // here.
  EXPECT_EQ(url, head + state + "&code_challenge=" + challenge + "&code_challenge_method=S256");

  // The token form: the verifier behind the challenge, no secret for a public client.
  ASSERT_EQ(provider.form_posts.size(), 1u);
  EXPECT_EQ(provider.form_posts[0].first, "https://auth.example.test/token");
  const std::string& form = provider.form_posts[0].second;
  // The token request repeats the redirect address of the authorization request, port included.
  // OAuth requires the two to match.
  const std::string form_head = "grant_type=authorization_code&code=the-code&redirect_uri=" + encoded_redirect +
                                "&client_id=registered-client&code_verifier=";
  ASSERT_TRUE(form.starts_with(form_head)) << form;
  // Everything after the head is taken as the verifier. An ampersand is not a base64url character,
  // so the check below also shows that no further field follows.
  const std::string verifier = form.substr(form_head.size());
  // 43 characters are 32 bytes without padding, and also the shortest verifier that PKCE allows.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_TRUE(is_base64url_text(verifier)) << verifier;
  // Ties the two requests together: the hash is taken over the verifier's text as sent, not over
  // the bytes it encodes.
  EXPECT_EQ(challenge, base64url_no_pad(sha256(verifier)));

  // The browser was answered with the Connected page before the flow went on.
  EXPECT_EQ(provider.page.status, 200);
  EXPECT_EQ(provider.page.body, detail::callback_page("Example"));
}

TEST(OAuthFlow, SuppliedMetadataAndClientSkipDiscoveryAndRegistration) {
  FakeProvider provider;
  OAuthConnectRequest request{.server_url = "https://unused.test", .scopes = {}, .label = "Acme"};
  request.metadata = example_metadata();
  // The endpoint already has a query, so the flow must go on with an ampersand instead of a second
  // question mark, and must not encode the existing %20 again.
  request.metadata->authorization_endpoint = "https://auth.example.test/authorize?tenant=a%20b";
  // The space in the id and the ampersand in the secret would break the URL or the form if they
  // were sent unencoded.
  request.client_override = OAuthClient{"my client", "s&cret", "rat"};
  auto connected = mcp_oauth_connect(request, provider.platform());
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_TRUE(provider.gets.empty());
  EXPECT_TRUE(provider.json_posts.empty());
  EXPECT_EQ(connected->client, *request.client_override);
  EXPECT_TRUE(connected->authorization_url.starts_with(
      "https://auth.example.test/authorize?tenant=a%20b&response_type=code&client_id=my%20client&redirect_uri="))
      << connected->authorization_url;
  // An empty scope list still sends the parameter, with nothing after the equals sign.
  EXPECT_NE(connected->authorization_url.find("%2Fcallback&scope=&state="), std::string::npos)
      << connected->authorization_url;
  ASSERT_EQ(provider.form_posts.size(), 1u);
  // The secret is the last field of the form, and its ampersand arrives as %26.
  EXPECT_TRUE(provider.form_posts[0].second.ends_with("&client_secret=s%26cret")) << provider.form_posts[0].second;
}

TEST(OAuthFlow, NoRegistrationEndpointFailsBeforeAnyCall) {
  FakeProvider provider;
  OAuthConnectRequest request = discovering_request();
  request.metadata = example_metadata();
  // With metadata supplied but no registration endpoint and no client, there is no way to obtain a
  // client id. The flow notices this before it fetches, posts or opens anything.
  request.metadata->registration_endpoint.reset();
  auto connected = mcp_oauth_connect(request, provider.platform());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(),
            (McpError{"registration_failed",
                      "provider https://auth.example.test does not expose a registration_endpoint and no "
                      "client_override was given — the agent needs to pre-register a client on the provider's "
                      "developer console and pass client_override"}));
  EXPECT_TRUE(provider.gets.empty());
  EXPECT_TRUE(provider.json_posts.empty());
  EXPECT_TRUE(provider.opened.empty());
}

TEST(OAuthFlow, RegistrationAnswers) {
  struct Case {
    Result<std::string> answer;
    McpError error;
  };
  // An error member is looked at before client_id, so the second row fails although it has an id.
  // The error value is printed as JSON, which is why a string keeps its quotes and an object
  // appears whole. A client_id that is not a string counts as missing, and so does an answer that
  // is no object. A transport failure keeps its own kind and message.
  const std::vector<Case> cases = {
      {std::string("not json"), {"registration_failed", "parse registration response: expected ident at line 1 column 2"}},
      {std::string(R"({"error":"invalid_redirect_uri","client_id":"c"})"),
       {"registration_failed", R"(registration endpoint rejected: "invalid_redirect_uri")"}},
      {std::string(R"({"error":{"code":7}})"), {"registration_failed", R"(registration endpoint rejected: {"code":7})"}},
      {std::string(R"({"client_id":7})"), {"registration_failed", "registration response missing client_id"}},
      {std::string(R"(["client_id"])"), {"registration_failed", "registration response missing client_id"}},
      {std::unexpected(mcp::mcp_transport_error("connection refused")), {"transport_failed", "connection refused"}},
  };
  for (const Case& c : cases) {
    // A new fake for each row, so the check for opened pages does not see an earlier one.
    FakeProvider provider;
    provider.registration_answer = c.answer;
    OAuthConnectRequest request = discovering_request();
    request.metadata = example_metadata();
    auto connected = mcp_oauth_connect(request, provider.platform());
    ASSERT_FALSE(connected) << c.error.message;
    EXPECT_EQ(connected.error(), c.error);
    // A failed registration ends the flow before the user is shown anything.
    EXPECT_TRUE(provider.opened.empty());
  }

  // The optional members are taken when they are strings.
  FakeProvider provider;
  // The access token is a number here. It is dropped without failing the registration, while the
  // string secret is kept.
  provider.registration_answer = std::string(R"({"client_id":"c","client_secret":"s","registration_access_token":5})");
  OAuthConnectRequest request = discovering_request();
  request.metadata = example_metadata();
  auto connected = mcp_oauth_connect(request, provider.platform());
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(connected->client, (OAuthClient{"c", "s", std::nullopt}));
  // A secret received at registration is used in the token request just like one supplied by the
  // caller.
  EXPECT_TRUE(provider.form_posts.at(0).second.ends_with("&client_secret=s"));
}

TEST(OAuthFlow, AStateDifferingInLetterCaseIsRefused) {
  FakeProvider provider;
  // The browser fake calls back with the right characters in the wrong case, which a comparison
  // that ignores case would let through.
  provider.query = [](const std::string& state) -> std::optional<std::string> {
    return "code=c&state=" + swap_letter_case(state);
  };
  OAuthConnectRequest request = discovering_request();
  request.metadata = example_metadata();
  // With metadata and a client both given, the flow goes straight to the authorization step.
  request.client_override = OAuthClient{"c"};
  auto connected = mcp_oauth_connect(request, provider.platform());
  ASSERT_FALSE(connected);
  const std::string state = url_query_parameters(provider.opened.at(0))["state"];
  // Without a letter the swapped state would equal the original and the flow would rightly
  // succeed, so that case is reported as a problem of the test.
  ASSERT_NE(state, swap_letter_case(state)) << "a state without letters";
  EXPECT_EQ(connected.error(), (McpError{"authorize_failed", "state mismatch — CSRF defense triggered. Expected \"" +
                                                                 state + "\", got \"" + swap_letter_case(state) + "\""}));
  // The code from a mismatched callback must not reach the token endpoint.
  EXPECT_TRUE(provider.form_posts.empty());
}

TEST(OAuthFlow, AnErrorCallbackAtTheRootIsAnsweredAndEndsAsDenied) {
  FakeProvider provider;
  // The callback arrives at the root instead of /callback. The server takes its answer from the
  // query, so the path makes no difference.
  provider.callback_path = "/";
  provider.query = [](const std::string&) -> std::optional<std::string> { return "error=access_denied"; };
  OAuthConnectRequest request = discovering_request();
  request.metadata = example_metadata();
  request.client_override = OAuthClient{"c"};
  auto connected = mcp_oauth_connect(request, provider.platform());
  ASSERT_FALSE(connected);
  // Without an error_description the message still ends in the colon and the space.
  EXPECT_EQ(connected.error(), (McpError{"user_denied", "provider returned error=access_denied: "}));
  EXPECT_EQ(provider.page.status, 200);
  EXPECT_EQ(provider.page.body, detail::callback_page("Example"));
  EXPECT_TRUE(provider.form_posts.empty());
}

TEST(OAuthFlow, TokenStepFailuresEndTheFlow) {
  FakeProvider provider;
  // The provider answered, but with a refusal, so the kind is token_exchange_failed. The second
  // half has no answer at all and keeps transport_failed.
  provider.token_answer = std::string(R"({"error":"invalid_grant"})");
  OAuthConnectRequest request = discovering_request();
  request.metadata = example_metadata();
  request.client_override = OAuthClient{"c"};
  auto connected = mcp_oauth_connect(request, provider.platform());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (McpError{"token_exchange_failed", R"(token endpoint returned error="invalid_grant": )"}));

  FakeProvider refused;
  refused.token_answer = std::unexpected(mcp::mcp_transport_error("tls handshake failed"));
  // The same request is used again; the flow draws a new state and verifier for it and may bind
  // another port.
  connected = mcp_oauth_connect(request, refused.platform());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (McpError{"transport_failed", "tls handshake failed"}));
}

TEST(OAuthFlow, AFailedBrowserStepEndsTheFlow) {
  FakeProvider provider;
  provider.browser_failure = McpError{"authorize_failed", "xdg-open failed"};
  OAuthConnectRequest request = discovering_request();
  request.metadata = example_metadata();
  request.client_override = OAuthClient{"c"};
  auto started = std::chrono::steady_clock::now();
  // The wait of ten seconds lies well above the limit of five checked below, so a flow that waited
  // for the callback after the failed browser step would be caught.
  auto connected = detail::connect_with_wait(request, provider.platform(), 10s);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), *provider.browser_failure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // no wait for a callback
}

TEST(OAuthFlow, TheWaitCountsFromTheBrowserStepsSuccess) {
  FakeProvider provider;
  provider.browser_delay = 1200ms;     // the browser step takes longer than the whole wait
  provider.callback_later = 1500ms;    // and the callback comes 300 ms after it succeeded
  OAuthConnectRequest request = discovering_request();
  request.metadata = example_metadata();
  request.client_override = OAuthClient{"c"};
  // Counted from the start, a wait of one second would be over at 1000 ms, before the browser step
  // ends at 1200. Counted from its success it runs until about 2200 ms, and the callback at 1500
  // falls inside.
  auto connected = detail::connect_with_wait(request, provider.platform(), 1s);
  // Comes before the assertion, because a failing ASSERT would leave the test without it.
  provider.finish_browser();
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(connected->tokens.access_token, "at-1");
}

TEST(OAuthFlow, TimeoutLeavesTheListenerOnItsPortUntilAConnectionComes) {
  OAuthConnectRequest request = discovering_request();
  request.metadata = example_metadata();
  request.client_override = OAuthClient{"c"};

  FakeProvider silent;
  // No query means that this fake makes no callback, so the flow has to run into its time limit.
  silent.query = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto connected = detail::connect_with_wait(request, silent.platform(), 1s);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (McpError{"timeout", "user didn't complete the OAuth flow within 1s — the browser tab "
                                                    "can be closed and the user can re-run connect"}));
  // Taken from the address the browser was given, since a failed connect returns no address of its
  // own.
  const std::uint16_t left_port = FakeProvider::redirect_port(silent.opened.at(0));

  // The next flow finds that port taken and binds another.
  FakeProvider next;
  auto second = detail::connect_with_wait(request, next.platform(), 10s);
  ASSERT_TRUE(second) << second.error().message;
  // The second flow succeeds although the first one's port is still held, and it does so by moving
  // on to another of the five.
  EXPECT_NE(FakeProvider::redirect_port(second->authorization_url), left_port);

  // The listener left behind still answers its one connection, with nobody to hear its outcome.
  const testing::RawReply late = testing::raw_exchange(left_port, "GET /callback?code=x&state=y HTTP/1.1\r\n\r\n");
  // The request also uses up the one connection the listener was waiting for, so it can end and
  // give the port back.
  EXPECT_TRUE(late.connected);
  EXPECT_EQ(late.status, 200);
}

TEST(OAuthFlow, AllFiveCallbackPortsTaken) {
  // Held here; a port another process already holds is just as taken.
  std::vector<CallbackListener> held;
  // A bind that fails is skipped, since the port is taken either way. The vector keeps the
  // listeners alive, and with them the ports, until the test ends.
  for (const std::uint16_t port : kCallbackPorts)
    if (auto listener = CallbackListener::bind(port)) held.push_back(std::move(*listener));
  FakeProvider provider;
  OAuthConnectRequest request = discovering_request();
  request.metadata = example_metadata();
  // Rules out registration as the cause, so the failure can come only from binding the ports.
  request.client_override = OAuthClient{"c"};
  auto connected = mcp_oauth_connect(request, provider.platform());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(),
            (McpError{"authorize_failed", "couldn't bind any of [17817, 17818, 17819, 17820, 17821] for the OAuth "
                                          "callback — another process is using all of them"}));
  // A browser opened now would send the user to a sign-in whose callback nobody could receive.
  EXPECT_TRUE(provider.opened.empty());
}

TEST(OAuthFlow, AwaitingADroppedChannel) {
  std::future<CallbackOutcome> receiver;
  {
    // The promise ends with this block without a value, which leaves a broken promise in the
    // future. Waiting on it returns at once, and await_callback turns the exception into an
    // ordinary error, so the second given as the limit is not used up.
    std::promise<CallbackOutcome> sender;
    receiver = sender.get_future();
  }
  EXPECT_EQ(detail::await_callback(receiver, 1s).error(), (McpError{"authorize_failed", "callback channel dropped"}));
}

TEST(OAuthFlow, ThisBuildsOperationsEndInDiscoveryRegistrationOrTheBrowserStep) {
  OAuthConnectRequest request = discovering_request();
  // Without a second argument the flow uses the operations of this build. The messages expected
  // here belong to a platform other than macOS and Windows. Each later call supplies what the one
  // before lacked, and so gets one step further.
  auto connected = mcp_oauth_connect(request);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (McpError{"discovery_failed", "https://mcp.example.test/.well-known/oauth-authorization-server: "
                                                             "HTTP supported on macOS and Windows only"}));

  request.metadata = example_metadata();
  // Metadata skips discovery, so the first operation to fail is now the registration request.
  connected = mcp_oauth_connect(request);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (McpError{"transport_failed", "http_post_json supported on macOS and Windows only"}));

  request.metadata->registration_endpoint.reset();
  // Here the flow fails on its own check of the metadata and calls no platform operation, so only
  // the kind is compared.
  connected = mcp_oauth_connect(request);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, "registration_failed");

  // With both it binds a port and starts the server, whose listener stays behind it.
  request.client_override = OAuthClient{"c"};
  connected = mcp_oauth_connect(request);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), (McpError{"authorize_failed", "no browser opener on this platform"}));

  // Called directly, because on this platform the flow ends at the browser step and does not get
  // as far as the token request.
  EXPECT_EQ(platform_oauth_operations().http_post_form("https://t.test", "a=b").error(),
            (McpError{"transport_failed", "http_post_form supported on macOS and Windows only"}));
}

TEST(OAuthTokenResponse, ChecksInOrder) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The order is: valid JSON, then the error member, then access_token. Mere presence of error is
  // enough, so null fails as well, and it wins over a token in the same body. A description that
  // is not a string is left out of the message. A body that is not JSON is quoted from its start,
  // to show what came instead.
  const std::vector<Case> failures = {
      {R"({"error":"invalid_grant"})", R"(token endpoint returned error="invalid_grant": )"},
      {R"({"error":"invalid_grant","error_description":"code expired","access_token":"a"})",
       R"(token endpoint returned error="invalid_grant": code expired)"},
      {R"({"error":null,"error_description":5})", "token endpoint returned error=null: "},
      {"{}", "missing access_token"},
      {"[]", "missing access_token"},
      {R"({"access_token":12})", "missing access_token"},
      {"<html>", "invalid token response JSON: expected value at line 1 column 1; first 120: <html>"},
  };
  for (const Case& c : failures) {
    auto tokens = detail::parse_token_response(c.body);
    ASSERT_FALSE(tokens) << c.body;
    EXPECT_EQ(tokens.error(), (McpError{"token_exchange_failed", c.error})) << c.body;
  }

  struct Expiry {
    std::string value;
    std::optional<std::uint64_t> expires_in;
  };
  // Only whole numbers that fit into 64 unsigned bits are kept. 18446744073709551615 is the
  // largest of them, and one more gives no value. 3600.0 is dropped because it is written as a
  // floating-point number, and a quoted number is dropped too.
  const std::vector<Expiry> expiries = {
      {"3600", 3600}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull}, {"3600.5", std::nullopt},
      {"3600.0", std::nullopt}, {"-1", std::nullopt}, {"\"3600\"", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const Expiry& e : expiries) {
    // The value is pasted in as raw JSON, so the row with quotes really tests a string. The
    // numeric scope has the wrong type and must not disturb the result.
    auto tokens = detail::parse_token_response(R"({"access_token":"a","scope":7,"token_type":"bearer","expires_in":)" +
                                               e.value + "}");
    // An unusable expires_in does not fail the response; the token is still returned, without an
    // expiry.
    ASSERT_TRUE(tokens) << e.value;
    EXPECT_EQ(*tokens, (OAuthTokens{.access_token = "a", .expires_in = e.expires_in, .token_type = "bearer"})) << e.value;
  }
}

}  // namespace
}  // namespace orrivel::mcp_oauth
