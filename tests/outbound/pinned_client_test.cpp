// The request-header rules, and the pinned client against loopback TLS servers: bounds, bombs,
// redirects, deadlines, STOP ALL in every wait, pinning, trust and proxies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "outbound_fixture.h"

namespace orrivel::outbound_test {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackServer;
using testing::ServerOptions;

// Requests go through the pinned client to loopback TLS servers, and each test checks both the
// result and what the server or resolver saw of it. Most go through the fixture's send, which
// takes a new lease and network per call and covers look-up, connection and redirects with one
// deadline. Tests that need a particular lease, destination or deadline call the steps themselves:
// validate the URL, resolve it under the lease, then send to the pinned addresses. The table and
// shape tests at the top need no server.
const OutboundError kHalted{"halted", "outbound operation cancelled by global halt"};

// ---- Request-header rules ----

TEST(RequestHeaders, RuleTable) {
  // Builds 33 headers, one more than is allowed; at_count drops the last and sits exactly on the
  // limit of 32.
  HeaderList too_many;
  for (int i = 0; i < 33; ++i) too_many.emplace_back("X-H" + std::to_string(i), "v");
  HeaderList at_count(too_many.begin(), too_many.end() - 1);
  // With the one-letter name X this makes 1 + 32767 = 32768 bytes, which passes; XY makes 32769
  // and fails. The bound therefore counts names plus values, and the limit itself is allowed.
  const std::string big(32768 - 1, 'v');
  struct Case {
    HeaderList headers;
    // Empty means the headers must be accepted.
    std::optional<OutboundError> error;
  };
  // Forbidden names match in either case, and the error quotes the name as the caller spelled it.
  // In values a tab, bytes above 0x7f and an empty string pass, while CR, LF and DEL are refused.
  const std::vector<Case> cases = {
      {at_count, std::nullopt},
      {too_many, OutboundError{"headers_too_large", "request has too many headers"}},
      {{{"Accept", "a"}, {"accept", "b"}}, OutboundError{"header_invalid", "duplicate request header name"}},
      {{{"Host", "evil.example"}},
       OutboundError{"header_forbidden", "request header Host is controlled by the HTTP client"}},
      {{{"content-length", "5"}},
       OutboundError{"header_forbidden", "request header content-length is controlled by the HTTP client"}},
      {{{"Proxy-Authorization", "Basic x"}},
       OutboundError{"header_forbidden", "request header Proxy-Authorization is controlled by the HTTP client"}},
      {{{"Transfer-Encoding", "chunked"}},
       OutboundError{"header_forbidden", "request header Transfer-Encoding is controlled by the HTTP client"}},
      {{{"Bad Name", "x"}}, OutboundError{"header_invalid", "request header name is invalid"}},
      {{{"", "x"}}, OutboundError{"header_invalid", "request header name is invalid"}},
      {{{"X-Inject", "a\r\nHost: evil"}}, OutboundError{"header_invalid", "request header value is invalid"}},
      {{{"X-Del", "a\x7f"}}, OutboundError{"header_invalid", "request header value is invalid"}},
      {{{"X-Tab", "a\tb"}, {"X-Obs", "caf\xc3\xa9"}, {"X-Empty", ""}}, std::nullopt},
      {{{"X", big}}, std::nullopt},
      {{{"XY", big}}, OutboundError{"headers_too_large", "request headers exceeded the configured bound"}},
      // The order of the checks: the duplicate is found before the second name's own faults.
      {{{"X-A", "1"}, {"x-a", "bad\n"}}, OutboundError{"header_invalid", "duplicate request header name"}},
  };
  for (const auto& c : cases) {
    auto result = check_request_headers(c.headers, kStandaloneMaxHeaders, kStandaloneMaxHeaderBytes);
    // Labels a failure with the row's first header name, since the loop gives no other hint of
    // which row failed.
    const std::string first = c.headers.empty() ? "" : c.headers.front().first;
    if (c.error) {
      ASSERT_FALSE(result) << first;
      EXPECT_EQ(result.error(), *c.error) << first;
    } else {
      EXPECT_TRUE(result) << first << ": " << result.error().message;
    }
  }
}

TEST(RequestShape, BodyRules) {
  OutboundLimits limits = standard_limits();
  // Four bytes puts the limit between the two POST bodies: 5 bytes are refused, 4 are accepted.
  limits.max_request_body = 4;
  // The body is an optional that holds an empty string, which counts as carrying a body; a GET has
  // to leave it unset.
  OutboundRequest get_empty{"https://example.com/", {}, std::string(), OutboundMethod::get};
  OutboundRequest post_big{"https://example.com/", {}, std::string(5, 'b'), OutboundMethod::post};
  OutboundRequest post_ok{"https://example.com/", {}, std::string(4, 'b'), OutboundMethod::post};
  EXPECT_EQ(check_request_shape(get_empty, limits).error(),
            (OutboundError{"request_invalid", "GET requests may not carry a body"}));
  EXPECT_EQ(check_request_shape(post_big, limits).error(),
            (OutboundError{"request_too_large", "request body exceeded the configured bound"}));
  EXPECT_TRUE(check_request_shape(post_ok, limits));
}

TEST(JsonRequest, AddsContentTypeOnlyWhenAbsent) {
  auto plain = json_request("https://example.com/rpc", {{"Authorization", "Bearer t"}}, "{\"a\":1}");
  EXPECT_EQ(plain.method, OutboundMethod::post);
  EXPECT_EQ(plain.url, "https://example.com/rpc");
  EXPECT_EQ(plain.body, std::optional<std::string>("{\"a\":1}"));
  EXPECT_EQ(plain.headers, (HeaderList{{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}));
  // The caller's own content type is found despite its odd case, so no second one is added. A
  // second one would be refused later as a duplicate name.
  auto own =
      json_request(std::string("https://example.com/rpc"), {{"content-TYPE", "application/merge-patch+json"}}, "{}");
  EXPECT_EQ(own.headers, (HeaderList{{"content-TYPE", "application/merge-patch+json"}}));
  EXPECT_TRUE(headers_equal_ignoring_case("Content-Type", "content-type"));
  EXPECT_FALSE(headers_equal_ignoring_case("Content-Type", "content-typ"));
}

// ---- Against loopback TLS servers ----

constexpr const char* kName = "api.orrivel.test";
// Resolves to the same server and is in its certificate, so a redirect to this name could connect;
// what stops it is the origin rule.
constexpr const char* kOtherName = "other.orrivel.test";

class PinnedClient : public OutboundTest {
 protected:
  // The base set-up releases the halt first. The server keeps a pointer to the fixture's CA, which
  // as a base member outlives it.
  void SetUp() override {
    OutboundTest::SetUp();
    server = std::make_unique<LoopbackServer>(ServerOptions{.tls = &ca, .names = {kName, kOtherName}});
    dns.set(kName, {addr("127.0.0.1")});
    dns.set(kOtherName, {addr("127.0.0.1")});
  }

  std::string url(std::string_view target = "/") const { return server->url(target); }

  // Each call takes its own lease, so a test that releases or engages the halt between calls does
  // not reuse an old one. A test that needs an older lease must bypass this helper.
  std::expected<OutboundResponse, OutboundError> send(OutboundRequest request,
                                                      const OutboundLimits& limits = standard_limits()) {
    auto net = network();
    return send_with_total_deadline(std::move(request), limits, take_lease(), net);
  }
  std::expected<OutboundResponse, OutboundError> get(std::string_view target = "/",
                                                     const OutboundLimits& limits = standard_limits()) {
    return send(OutboundRequest{url(target)}, limits);
  }

  std::unique_ptr<LoopbackServer> server;
};

TEST_F(PinnedClient, RoundTripSendsExactlyWhatWasAsked) {
  server->set_handler([](const HttpRequest&) {
    // The repeated header differs in case and has another between its two values. They come back
    // in lower case and side by side: a, c, then b.
    return HttpResponse{
        .status = 201, .headers = {{"X-Multi", "a"}, {"X-Other", "b"}, {"x-multi", "c"}}, .body = "made"};
  });
  // The fragment must stay out of the request target, the final URL and the hop. libcurl takes a
  // header line with nothing after the colon as an order to drop that header, so the empty and
  // blank values are there to prove that both still arrive.
  OutboundRequest request{
      url("/submit?x=1#frag"), {{"X-Token", "t1"}, {"X-Empty", ""}, {"X-Blank", " "}}, "payload", OutboundMethod::put};
  auto response = send(request);
  ASSERT_TRUE(response) << response.error().code << ": " << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "made");
  // Guards the slice below, which would run past the end of a shorter list. The slice leaves out
  // the headers the server adds itself.
  ASSERT_GE(response->headers.size(), 3u);
  EXPECT_EQ(HeaderList(response->headers.begin(), response->headers.begin() + 3),
            (HeaderList{{"x-multi", "a"}, {"x-multi", "c"}, {"x-other", "b"}}));
  EXPECT_EQ(response->final_url, url("/submit?x=1"));
  ASSERT_EQ(response->hops.size(), 1u);
  EXPECT_EQ(response->hops[0].target, "/submit?x=1");

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/submit?x=1");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[0].header("X-Token"), "t1");
  EXPECT_TRUE(seen[0].has_header("X-Empty"));
  EXPECT_TRUE(seen[0].has_header("X-Blank"));
  // The port is part of Host because the server does not listen on 443, the HTTPS default.
  EXPECT_EQ(seen[0].header("Host"), std::string(kName) + ":" + std::to_string(server->port()));
  // libcurl can add Expect to an upload on its own, which would break the rule that the server
  // sees just what was asked.
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_FALSE(seen[0].has_header("Content-Type"));  // curl's form type is never added
}

TEST_F(PinnedClient, BadShapesAreRefusedBeforeAnyLookup) {
  EXPECT_EQ(send(OutboundRequest{url(), {}, std::string(), OutboundMethod::get}).error(),
            (OutboundError{"request_invalid", "GET requests may not carry a body"}));
  EXPECT_EQ(send(OutboundRequest{url(), {{"Host", "x"}}}).error().code, "header_forbidden");
  EXPECT_EQ(send(OutboundRequest{"https://localhost:" + std::to_string(server->port()) + "/"}).error().code,
            "url_forbidden");
  // Zero look-ups and zero connections after all three refusals show that header and URL checks
  // come before any network work.
  EXPECT_EQ(dns.calls(kName), 0);
  EXPECT_EQ(server->connections(), 0u);
}

TEST_F(PinnedClient, ReachesAnIpv6Server) {
  LoopbackServer v6(ServerOptions{.handler = [](const HttpRequest&) { return HttpResponse{.body = "six"}; },
                                  .tls = &ca,
                                  .names = {"six.orrivel.test"},
                                  .ipv6 = true});
  dns.set("six.orrivel.test", {addr("::1")});
  auto response = send(OutboundRequest{v6.url()});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "six");
}

// An HTTP error status reaches the caller as a normal response with its body; the error side is
// kept for requests that got no usable answer.
TEST_F(PinnedClient, ErrorStatusIsAnAnswerNotAFailure) {
  server->set_handler([](const HttpRequest&) { return HttpResponse{.status = 404, .body = "nope"}; });
  auto response = get("/missing");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "nope");
}

TEST_F(PinnedClient, ResponseHeaderBounds) {
  // The server adds Content-Length and Connection to every answer: two values of its own.
  auto with_headers = [](int n, std::string value) {
    return [n, value](const HttpRequest&) {
      HttpResponse r;
      for (int i = 0; i < n; ++i) r.headers.emplace_back("X-H" + std::to_string(i), value);
      return r;
    };
  };
  OutboundLimits limits = standard_limits();
  // With the server's own two, 3 headers make 5 and pass, while 4 make 6 and fail.
  limits.max_response_headers = 5;
  const OutboundError too_large{"response_headers_too_large", "response headers exceeded the configured bound"};

  server->set_handler(with_headers(3, "v"));
  EXPECT_TRUE(get("/", limits));
  server->set_handler(with_headers(4, "v"));
  EXPECT_EQ(get("/", limits).error(), too_large);

  limits = standard_limits();
  // One header with a 1000-byte value is far below the count limit, so here the byte bound alone
  // must refuse it.
  limits.max_header_bytes = 600;
  server->set_handler(with_headers(1, std::string(1000, 'v')));
  EXPECT_EQ(get("/", limits).error(), too_large);

  // A 204800-byte value against the standard bound of 32768 bytes: a line this far over must still
  // give the same error and not a general transport failure.
  server->set_handler(with_headers(1, std::string(200 << 10, 'v')));
  EXPECT_EQ(get().error(), too_large);

  const OutboundError not_text{"response_header_invalid", "response header was not text"};
  // The same bytes are accepted in a request header value; on the response side they count as not
  // being text.
  server->set_handler(with_headers(1, "caf\xc3\xa9"));
  EXPECT_EQ(get().error(), not_text);
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  server->set_handler(with_headers(1,
                                   "a\x01"
                                   "b"));
  EXPECT_EQ(get().error(), not_text);
}

// Only the first line of a header block is a status line; a later line that begins with "HTTP/"
// is a header line without a valid name and cannot open a new block that resets the bounds.
TEST_F(PinnedClient, StatusLookalikeHeaderLinesAreMalformed) {
  // The whole message is compared, so a refusal by the header bounds would not pass for this one.
  const OutboundError malformed{"transport_failed", "pinned HTTPS request failed: invalid HTTP header parsed"};
  auto raw = [](std::string text) {
    return [text](const HttpRequest&) { return HttpResponse{.raw = text}; };
  };

  std::string many = "HTTP/1.1 200 OK\r\n";
  // Every 50th line is a lookalike, leaving 49 ordinary headers before each. If a lookalike reset
  // the count, no stretch would reach the limit of 64 and all 300 lines would get through.
  for (int i = 1; i <= 300; ++i) many += i % 50 == 0 ? "HTTP/1.1 200 OK: x\r\n" : "X-H" + std::to_string(i) + ": v\r\n";
  many += "Content-Length: 2\r\nConnection: close\r\n\r\nok";
  OutboundLimits limits = standard_limits();
  limits.max_response_headers = 64;
  server->set_handler(raw(many));
  auto split = get("/", limits);
  ASSERT_FALSE(split) << "answered " << split->status;
  EXPECT_EQ(split.error(), malformed);

  // The duplicate Location stays a duplicate across such a line, and nothing is followed.
  server->set_handler(raw("HTTP/1.1 302 Found\r\nLocation: /a\r\nHTTP/1.1 302 Found: x\r\nLocation: /b\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n"));
  // The server's request list keeps growing over the test, so the redirect case compares against a
  // count taken just before it.
  const std::size_t before = server->requests().size();
  auto redirect = get("/start");
  ASSERT_FALSE(redirect) << "answered " << redirect->status;
  EXPECT_EQ(redirect.error(), malformed);
  // One request means that neither /a nor /b was fetched.
  EXPECT_EQ(server->requests().size() - before, 1u);

  // An interim response still opens a new block with its own status line.
  server->set_handler(raw("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
  auto interim = get();
  ASSERT_TRUE(interim) << interim.error().message;
  EXPECT_EQ(interim->status, 200);
  EXPECT_EQ(interim->body, "ok");
  // Compares exactly, so the names given here must be in lower case, as the client returns them.
  auto named = [&](std::string_view name) {
    return std::ranges::count_if(interim->headers, [&](const auto& h) { return h.first == name; });
  };
  EXPECT_EQ(named("x-final"), 1);
  // Headers of the interim block must not leak into the final response.
  EXPECT_EQ(named("x-interim"), 0);
}

TEST_F(PinnedClient, ResponseBodyBombs) {
  OutboundLimits limits = standard_limits();
  limits.max_response_body = 1024;

  // A body of exactly the limit is accepted; the next case declares one byte more.
  server->set_handler([](const HttpRequest&) { return HttpResponse{.body = std::string(1024, 'x')}; });
  auto exact = get("/", limits);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 1024u);

  // Declared one byte over, and then nothing sent: refused on the headers alone.
  server->set_handler([](const HttpRequest&) {
    // The connection stays open without a body, so a client that waited for the bytes would sit
    // until its 10 s timeout. The 2 s check tells that apart from a refusal on the declared
    // length.
    return HttpResponse{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n"), .hold_open = true};
  });
  auto start = Clock::now();
  auto declared = get("/", limits);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(declared.error(),
            (OutboundError{"response_too_large", "response content-length exceeded the configured bound"}));

  // Fewer bytes than declared, then the connection closes.
  server->set_handler([](const HttpRequest&) {
    return HttpResponse{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..")};
  });
  auto cut = get("/", limits);
  ASSERT_FALSE(cut);
  // The code is fixed, but the text after the prefix comes from the transport, so only the prefix
  // is compared.
  EXPECT_EQ(cut.error().code, "response_read_failed");
  EXPECT_TRUE(cut.error().message.starts_with("read response body: ")) << cut.error().message;

  // Streamed without a length and without end.
  server->set_handler([](const HttpRequest&) { return HttpResponse{.endless = true}; });
  EXPECT_EQ(get("/", limits).error(),
            (OutboundError{"response_too_large", "response body exceeded the configured bound"}));
}

TEST_F(PinnedClient, StatusOutsideTheHttpRange) {
  server->set_handler([](const HttpRequest&) {
    // Sent raw to control the status line; HTTP status codes end at 599, so 600 is the first one
    // past the range.
    return HttpResponse{.raw = std::string("HTTP/1.1 600 Odd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")};
  });
  EXPECT_EQ(get().error(), (OutboundError{"response_invalid", "response status was outside the HTTP range"}));
}

HttpResponse redirect_to(int status, std::string location) {
  return HttpResponse{.status = status, .headers = {{"Location", std::move(location)}}};
}

TEST_F(PinnedClient, RedirectsStayWithinTheOrigin) {
  const std::string here = "https://" + std::string(kName) + ":" + std::to_string(server->port());
  // Has the same name and a certificate from the same CA but another port, so a redirect here
  // changes the origin by the port alone.
  LoopbackServer elsewhere(ServerOptions{.tls = &ca, .names = {kName}});
  struct Case {
    std::string location;
    OutboundError error;
  };
  // The error codes also show the order of the checks. The address, http and userinfo targets
  // differ from the origin too, yet report their own URL fault, so the target is validated before
  // origins are compared. The last one has an unclosed bracket and fails at parsing.
  const std::vector<Case> cases = {
      {"https://" + std::string(kOtherName) + ":" + std::to_string(server->port()) + "/x",
       {"redirect_origin_changed", "redirect changed the owner-authorized HTTPS origin"}},
      {"https://" + std::string(kName) + ":" + std::to_string(elsewhere.port()) + "/x",
       {"redirect_origin_changed", "redirect changed the owner-authorized HTTPS origin"}},
      {"https://127.0.0.1:" + std::to_string(server->port()) + "/x",
       {"url_forbidden", "destination host is local, private, metadata, wildcard-DNS, or otherwise forbidden"}},
      {"http://" + std::string(kName) + ":" + std::to_string(server->port()) + "/x",
       {"invalid_url", "only HTTPS destinations are allowed"}},
      {"https://user:pw@" + std::string(kName) + ":" + std::to_string(server->port()) + "/x",
       {"url_credentials", "URL userinfo is forbidden; credentials belong in an origin-bound header"}},
      {"https://[::1/", {"redirect_invalid", "Location URL is invalid"}},
  };
  for (const auto& c : cases) {
    server->set_handler([&](const HttpRequest&) { return redirect_to(302, c.location); });
    auto result = get("/start");
    ASSERT_FALSE(result) << c.location;
    EXPECT_EQ(result.error(), c.error) << c.location;
  }
  // Refused redirects must not have sent a request to the second server.
  EXPECT_EQ(elsewhere.requests().size(), 0u);

  // A relative Location on the same origin is followed.
  server->set_handler([](const HttpRequest& r) {
    // A relative Location replaces the last path segment: /a/start with next?page=2 becomes
    // /a/next?page=2.
    if (r.target == "/a/start") return redirect_to(301, "next?page=2");
    return HttpResponse{.body = "arrived " + r.target};
  });
  auto followed = get("/a/start");
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "arrived /a/next?page=2");
  EXPECT_EQ(followed->final_url, here + "/a/next?page=2");
  // One hop is recorded per request sent, the first one included.
  ASSERT_EQ(followed->hops.size(), 2u);
  EXPECT_EQ(followed->hops[1].target, "/a/next?page=2");
}

TEST_F(PinnedClient, RedirectRulesAndLimits) {
  // Every answer redirects one step further.
  server->set_handler([](const HttpRequest& r) {
    // Skips the leading slash, so /0 gives 0 and redirects to /1, then /2, without end.
    int n = std::atoi(r.target.c_str() + 1);
    return redirect_to(302, "/" + std::to_string(n + 1));
  });
  OutboundLimits none = standard_limits();
  // With redirects switched off the code is redirect_forbidden; running out of a non-zero
  // allowance gives too_many_redirects. The message is the same, so the code is what tells them
  // apart.
  none.max_redirects = 0;
  EXPECT_EQ(get("/0", none).error(),
            (OutboundError{"redirect_forbidden", "redirect limit reached before following the response"}));
  const std::size_t before = server->requests().size();
  EXPECT_EQ(get("/0").error(),
            (OutboundError{"too_many_redirects", "redirect limit reached before following the response"}));
  // With a limit of 3 the client fetches /0, /1, /2 and /3, and the redirect that /3 answers is
  // the one refused.
  EXPECT_EQ(server->requests().size() - before, 4u);  // the first request and three redirects

  server->set_handler([](const HttpRequest&) { return HttpResponse{.status = 302}; });
  EXPECT_EQ(get().error(), (OutboundError{"redirect_invalid", "redirect response omitted Location"}));
  server->set_handler([](const HttpRequest&) {
    // The two names differ in case but still count as duplicates; choosing either target would be
    // a guess.
    return HttpResponse{.status = 302, .headers = {{"Location", "/a"}, {"location", "/b"}}};
  });
  EXPECT_EQ(get().error(), (OutboundError{"response_header_invalid", "response supplied duplicate location headers"}));
}

TEST_F(PinnedClient, NonGetRedirectsMustKeepTheMethod) {
  server->set_handler([](const HttpRequest& r) {
    // A 303 asks for the next request to be a GET, which would drop the method and body, so the
    // client stops with an error.
    if (r.target == "/see-other") return redirect_to(303, "/done");
    if (r.target == "/temporary") return redirect_to(307, "/done");
    return HttpResponse{.body = r.method + " " + r.body};
  });
  auto posted = send(json_request(url("/see-other"), {}, "{\"n\":1}"));
  EXPECT_EQ(posted.error(),
            (OutboundError{"redirect_method_changed", "credentialed POST/PUT redirects must use 307 or 308"}));

  // A 307 keeps the method, so the body and both headers have to be sent again to /done. The
  // origin is unchanged, which is why Authorization may go along.
  auto resent = send(json_request(url("/temporary"), {{"Authorization", "Bearer t"}}, "{\"n\":2}"));
  ASSERT_TRUE(resent) << resent.error().message;
  EXPECT_EQ(resent->body, "POST {\"n\":2}");
  auto seen = server->requests();
  ASSERT_GE(seen.size(), 2u);
  // The latest request is the redirected one, sent to /done after /temporary answered.
  const auto& last = seen.back();
  EXPECT_EQ(last.target, "/done");
  EXPECT_EQ(last.header("Authorization"), "Bearer t");
  EXPECT_EQ(last.header("Content-Type"), "application/json");
}

TEST_F(PinnedClient, RedirectTargetIsResolvedAgain) {
  // The name answers loopback first and a private address afterwards: the second hop is vetted
  // on its own and refused.
  dns.set_sequence(kName, {{addr("127.0.0.1")}, {addr("10.0.0.7")}});
  server->set_handler([](const HttpRequest& r) {
    if (r.target == "/first") return redirect_to(307, "/second");
    return HttpResponse{.body = "should not be reached"};
  });
  auto result = get("/first");
  EXPECT_EQ(result.error(),
            (OutboundError{"dns_forbidden", "all DNS answers must be public; mixed or private answers are rejected"}));
  // Two look-ups but one request: the second hop was resolved afresh and stopped before anything
  // was sent.
  EXPECT_EQ(dns.calls(kName), 2);
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(PinnedClient, SilentServerEndsAtTheTotalDeadline) {
  server->set_handler([](const HttpRequest&) { return HttpResponse{.never_answer = true}; });
  auto start = Clock::now();
  auto result = get("/", standard_limits(400ms));
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(result.error(), (OutboundError{"timeout", "outbound request exceeded its total deadline"}));
  // The lower bound catches a request that gives up early, the upper one a deadline that is
  // noticed late.
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 1000ms);
}

TEST_F(PinnedClient, SilentServerEndsAtTheExchangeTimeoutWithoutTotalDeadline) {
  server->set_handler([](const HttpRequest&) { return HttpResponse{.never_answer = true}; });
  // The steps are made by hand to leave out the total deadline, so the 300 ms limit of the
  // exchange is what ends the wait.
  auto lease = take_lease();
  auto net = network();
  auto endpoint = validate_endpoint_url(url());
  ASSERT_TRUE(endpoint);
  auto destination = resolve_destination_under_lease(*endpoint, lease, net);
  ASSERT_TRUE(destination);
  auto result = send_pinned_request(OutboundRequest{url()}, *destination, standard_limits(300ms), lease, net);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "timeout");
  // Both timers use the code timeout; this prefix shows that the transport's limit fired, not the
  // total deadline, which has a text of its own.
  EXPECT_TRUE(result.error().message.starts_with("pinned HTTPS request failed: ")) << result.error().message;
}

// A caller's deadline covers the redirects too: two hops of 300 ms each fit each exchange's
// 500 ms but not the 450 ms the whole request was given.
TEST_F(PinnedClient, CallersDeadlineCoversEveryHop) {
  server->set_handler([](const HttpRequest& r) {
    HttpResponse slow = r.target == "/first" ? redirect_to(302, "/second") : HttpResponse{.body = "done"};
    slow.delay_before_headers = 300ms;
    return slow;
  });
  auto lease = take_lease();
  auto net = network();
  auto destination = resolve_destination_under_lease(*validate_endpoint_url(url("/first")), lease, net);
  ASSERT_TRUE(destination);
  const OutboundRequest request{url("/first")};
  // Takes about 600 ms in all and succeeds, which proves that the 500 ms limit applies to each
  // exchange and not to their sum.
  auto unbounded = send_pinned_request(request, *destination, standard_limits(500ms), lease, net);
  ASSERT_TRUE(unbounded) << unbounded.error().message;
  EXPECT_EQ(unbounded->body, "done");

  const auto start = Clock::now();
  // The first hop ends near 300 ms and the second would need until 600, so the cut at 450 falls
  // inside the second hop. The deadline is a point in time, not a length, and so is not restarted
  // by a redirect.
  auto bounded = send_pinned_request_by(request, *destination, standard_limits(500ms), lease, start + 450ms, net);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(), (OutboundError{"timeout", "outbound request exceeded its total deadline"}));
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 1000ms);
}

// ---- STOP ALL wherever the request waits ----

TEST_F(PinnedClient, StopAllWhileWaitingInDns) {
  // The fake look-up sleeps through the halt and cannot be interrupted, so the client has to stop
  // waiting for it. The look-up thread may finish later.
  dns.set(kName, {addr("127.0.0.1")}, 3000ms);
  HaltLater halt(150ms);
  auto result = get();
  // Has to follow the request directly, since time spent in between would be counted as the
  // client's delay.
  auto late = halt.since_engaged();
  EXPECT_EQ(result.error(), kHalted);
  EXPECT_LT(late, 100ms);
}

TEST_F(PinnedClient, StopAllWhileWaitingInConnect) {
  // A listener with a zero backlog and one connection already queued drops further SYNs, so
  // the client's connect hangs.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  // The port stays zero, so the kernel picks a free one; getsockname below reads it back for the
  // URL.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This connection fills the queue and is never accepted; closing it before the request is over
  // could let the client connect.
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  const std::string stuck_url = "https://" + std::string(kName) + ":" + std::to_string(ntohs(sa.sin_port)) + "/";
  HaltLater halt(300ms);
  auto net = network();
  auto result = send_with_total_deadline(OutboundRequest{stuck_url}, standard_limits(), take_lease(), net);
  auto late = halt.since_engaged();
  EXPECT_EQ(result.error(), kHalted);
  EXPECT_LT(late, 100ms);
  close(filler);
  close(listener);
}

TEST_F(PinnedClient, StopAllWhileWaitingForTheResponse) {
  // The standard timeout is 10 s, so an end shortly after 300 ms can only come from the halt.
  server->set_handler([](const HttpRequest&) { return HttpResponse{.never_answer = true}; });
  HaltLater halt(300ms);
  auto result = get();
  auto late = halt.since_engaged();
  EXPECT_EQ(result.error(), kHalted);
  EXPECT_LT(late, 100ms);
}

TEST_F(PinnedClient, StopAllWhileReadingTheBody) {
  server->set_handler([](const HttpRequest&) {
    // Small pieces at 50 ms intervals keep the body far below the 4 MiB bound when the halt comes
    // at 300 ms, so the size check cannot end the request first.
    return HttpResponse{.chunks = {"first piece"}, .chunk_interval = 50ms, .endless = true};
  });
  HaltLater halt(300ms);
  auto result = get();
  auto late = halt.since_engaged();
  EXPECT_EQ(result.error(), kHalted);
  EXPECT_LT(late, 100ms);
}

TEST_F(PinnedClient, LeaseFromBeforeAReleaseIsRefusedBeforeAnyLookup) {
  auto lease = take_lease();
  // No halt is engaged here; the release alone expires the lease taken before it.
  release_halt();
  auto net = network();
  // Bypasses the fixture's send, which would take a fresh lease and hide the expiry.
  auto result = send_with_total_deadline(OutboundRequest{url()}, standard_limits(), std::move(lease), net);
  EXPECT_EQ(result.error(), (OutboundError{"lease_expired", "outbound operation cancellation lease expired"}));
  EXPECT_EQ(dns.calls(kName), 0);
}

// ---- Pinning, trust and proxies ----

TEST_F(PinnedClient, ConnectsOnlyToTheGivenAddresses) {
  auto lease = take_lease();
  auto net = network();
  auto endpoint = validate_endpoint_url(url());
  ASSERT_TRUE(endpoint);
  // Resolved once and reused by every case below; each case changes one thing, so a refusal can be
  // traced to that change.
  auto destination = resolve_destination_under_lease(*endpoint, lease, net);
  ASSERT_TRUE(destination);

  // The same endpoint pinned to ::1, where nothing listens: the name is not looked up again.
  ResolvedDestination elsewhere = *destination;
  // The port is passed along because addr leaves it at 0 otherwise.
  elsewhere.addresses = {addr("::1", endpoint->port)};
  auto refused = send_pinned_request(OutboundRequest{url()}, elsewhere, standard_limits(), lease, net);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "connection_failed") << refused.error().message;
  // The name still resolves to the running server, so a connection there would mean that the
  // pinned address had been ignored.
  EXPECT_EQ(server->connections(), 0u);

  // A destination that was never vetted is judged again.
  ResolvedDestination private_one = *destination;
  // The sender applies the address rule itself and does not rely on the caller having resolved the
  // destination.
  private_one.addresses = {addr("192.168.1.1", endpoint->port)};
  EXPECT_EQ(send_pinned_request(OutboundRequest{url()}, private_one, standard_limits(), lease, net).error().code,
            "dns_forbidden");

  // Host and port are the same and just the path differs, so a destination is bound to the whole
  // URL it was resolved for.
  EXPECT_EQ(send_pinned_request(OutboundRequest{url("/other")}, *destination, standard_limits(), lease, net).error(),
            (OutboundError{"preflight_binding_mismatch", "request URL does not match the resolved preflight facts"}));

  // The unchanged destination and the same lease still work, so the refusals above came from what
  // was altered.
  auto ok = send_pinned_request(OutboundRequest{url()}, *destination, standard_limits(), lease, net);
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST_F(PinnedClient, CertificatesOfAnotherAuthorityAreRefused) {
  // The fixture's network trusts the root of its own CA. The impostor has the right name and an
  // allowed address, so the issuer is the sole reason to refuse it.
  testing::TestCa stranger;
  LoopbackServer impostor(ServerOptions{.tls = &stranger, .names = {kName}});
  auto result = send(OutboundRequest{impostor.url()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "connection_failed") << result.error().message;
  // The handshake fails before any HTTP is sent, so request headers and credentials do not reach
  // the impostor.
  EXPECT_EQ(impostor.requests().size(), 0u);
}

// Points the proxy variables at one address for the life of the object and then restores them. The
// environment belongs to the whole process, so leftovers would reach later tests.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      // The old value is copied before setenv, which may invalidate the pointer getenv returned.
      // An empty optional records that the variable was not set.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name, proxy.c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before is removed again and not left as an empty string.
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  // Both spellings are covered because libcurl reads several of these in either case; http_proxy
  // it reads in lower case only.
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "http_proxy"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PinnedClient, ProxyEnvironmentIsIgnored) {
  LoopbackServer proxy;
  // Declared after the proxy server, so the variables are restored before that server goes away.
  ProxyEnvironment env("http://127.0.0.1:" + std::to_string(proxy.port()));
  server->set_handler([](const HttpRequest&) { return HttpResponse{.body = "direct"}; });
  auto response = get();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "direct");
  // The body alone could also have come through a proxy; zero connections shows that it was not
  // even tried.
  EXPECT_EQ(proxy.connections(), 0u);
}

}  // namespace
}  // namespace orrivel::outbound_test
