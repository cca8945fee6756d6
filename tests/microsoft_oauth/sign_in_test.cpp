// The sign-in in process, with the wait for the callback shortened: the callback's decoding, the
// scope text, the deadline against an absent and a silent browser, busy ports, the page and the
// halt.
#include <future>

#include "microsoft_oauth/sign_in_fixture.h"

namespace orrivel::microsoft_graph::sign_in_testing {
namespace {

using detail::CallbackParameters;

std::future<Result<StoredTokens>> start_flow(std::chrono::milliseconds wait,
                                             std::vector<std::string> extra_scopes = {}) {
  return std::async(std::launch::async, [wait, extra_scopes] { return detail::oauth_connect_with_wait(extra_scopes, wait); });
}

TEST(MicrosoftCallback, ValuesDecodeAsTheBrowserSentThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"User+cancelled", "User cancelled"},
      {"a%20b%2Bc", "a b+c"},
      {"abc%4", "abc"},          // a broken escape at the end goes with its one digit
      {"%zz1", "1"},             // and with two characters that are no digits
      {"x%", "x"},
      {"%4%41", "41"},           // "%4%" dropped, the "41" after it kept as it is
      {"%C3%A9t%c3%a9", "\u00e9t\u00e9"},  // one character from two escapes, in either case
      {"%4\u00e9z", "z"},        // the characters dropped are characters, not bytes
      {"%FFok", "\ufffdok"},     // octets that are no UTF-8 are replaced
      {"", ""},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(detail::decode_callback_value(raw), decoded) << raw;
}

TEST(MicrosoftCallback, ParametersComeFromTheRequestLineOnly) {
  const auto request = [](std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  struct Case {
    std::string bytes;
    CallbackParameters expected;
  };
  const std::vector<Case> cases = {
      {request("/oauth/callback"), {}},
      {request("/anything?code=a&state=b"), {"a", "b", std::nullopt, std::nullopt}},
      {request("/?code=one&code=two&state=s"), {"two", "s", std::nullopt, std::nullopt}},
      {request("/?code&state=&Code=x&co%64e=y&other=z"), {std::nullopt, "", std::nullopt, std::nullopt}},
      {request("/?error=access_denied&error_description=User+cancelled"),
       {std::nullopt, std::nullopt, "access_denied", "User cancelled"}},
      {request("/?code=a=b?c&&state=%3F"), {"a=b?c", "?", std::nullopt, std::nullopt}},
      {"GET /?code=a\r\nX: /?state=b\r\n\r\n", {"a", std::nullopt, std::nullopt, std::nullopt}},
      {"GET\t /?code=a \u00a0HTTP/1.1", {"a", std::nullopt, std::nullopt, std::nullopt}},
      {"GET", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::callback_parameters(c.bytes), c.expected) << c.bytes;
}

TEST(MicrosoftSignInScopes, ExtraScopesFollowTheDefaultsOnce) {
  const std::string defaults = "offline_access User.Read Calendars.ReadWrite Mail.Read Mail.Send Mail.ReadWrite";
  EXPECT_EQ(detail::sign_in_scope_text({}), defaults);
  EXPECT_EQ(detail::sign_in_scope_text({"Chat.ReadWrite"}), defaults + " Chat.ReadWrite");
  EXPECT_EQ(detail::sign_in_scope_text({"user.READ", "Files.Read", "chat.readwrite", "files.read", "Chat.ReadWrite"}),
            defaults + " Files.Read chat.readwrite");
}

TEST_F(SignInStandIn, NoBrowserVisitEndsAtTheDeadlineAndFreesThePort) {
  auto flow = start_flow(600ms);
  const Browser b = await_browser();
  EXPECT_TRUE(b.url.starts_with(login_base() + "/authorize?client_id=" + std::string(kSignInGuid) +
                                "&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A"))
      << b.url;
  const Result<StoredTokens> got = flow.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (ErrorRecord{"timeout", "OAuth flow timed out. Click Connect to try again."}));
  EXPECT_TRUE(port_is_free(b.port));
}

TEST_F(SignInStandIn, ASilentPeerIsHeldOnlyUntilTheSameDeadline) {
  auto flow = start_flow(1500ms);
  const Browser b = await_browser();
  testing::RawConnection silent(b.port);
  ASSERT_TRUE(silent.connected());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(flow.wait_for(30s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const Result<StoredTokens> got = flow.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "timeout");
  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_TRUE(requests().empty());
}

TEST_F(SignInStandIn, EveryCallbackPortHeldIsAnIoErrorBeforeTheBrowser) {
  std::vector<fs::UniqueFd> held;
  for (std::uint32_t port = kCallbackFirstPort; port <= kCallbackLastPort; ++port)
    held.push_back(hold_port(static_cast<std::uint16_t>(port)));
  const Result<StoredTokens> got = detail::oauth_connect_with_wait({}, 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (ErrorRecord{"io", "no free port in 8200..8299"}));
  EXPECT_EQ(browser.call_count(), 0u);
}

TEST_F(SignInStandIn, ABrowserThatCannotStartIsAnIoError) {
  const std::filesystem::path empty = home.path() / "no-programs";
  std::filesystem::create_directories(empty);
  ScopedEnv path("PATH", empty.string());
  const Result<StoredTokens> got = detail::oauth_connect_with_wait({}, 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "io");
  EXPECT_TRUE(got.error().message.starts_with("xdg-open: ")) << got.error().message;
  EXPECT_EQ(got.error().message.find("could not start"), std::string::npos) << got.error().message;
}

TEST_F(SignInStandIn, ThePageAnswersOnlyTheCallbackAndEveryOtherPathIsNotFound) {
  const std::string page =
      "<!doctype html>\n"
      "<html><head><meta charset=\"utf-8\"><title>Lumivane \u2014 connected</title>\n"
      "<style>\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#0a1118;color:#cdfff0;font:15px system-ui,sans-serif}\n"
      ".card{padding:28px 36px;border:1px solid rgba(125,249,255,0.4);border-radius:12px;"
      "background:rgba(125,249,255,0.05)}\n"
      "h1{color:#7df9ff;font-size:22px;margin:0 0 10px}\n"
      "p{color:#9aa9b3;margin:6px 0}\n"
      "p.small{font-size:11px;opacity:0.6}\n"
      "</style></head>\n"
      "<body><div class=\"card\"><h1>\u2713 Microsoft account connected</h1>"
      "<p>You can close this tab and return to Lumivane.</p>"
      "<p class=\"small\">Window will close itself in 3 seconds.</p></div>\n"
      "<script>setTimeout(function(){window.close();},3000);</script></body></html>\n";
  EXPECT_EQ(detail::callback_page(), page);

  auto flow = start_flow(60s);
  const Browser b = await_browser();
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const testing::RawReply stray = visit(b, "/favicon.ico?state=" + b.state);
  EXPECT_EQ(stray.bytes, not_found);
  EXPECT_TRUE(stray.closed);
  const testing::RawReply reply = visit(b, "/oauth/callback?state=" + b.state);
  EXPECT_EQ(reply.bytes, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_TRUE(reply.closed);
  const Result<StoredTokens> got = flow.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (ErrorRecord{"parse", "no `code` in callback"}));
  // One callback only: the listener is gone with the flow.
  EXPECT_FALSE(testing::RawConnection(b.port).connected());
}

TEST_F(SignInStandIn, OnlyStraysUntilTheDeadlineIsATimeout) {
  auto flow = start_flow(1500ms);
  const Browser b = await_browser();
  std::string other = b.state;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  const std::vector<std::string> strays = {"/favicon.ico", "/oauth/callback", "/oauth/callback?code=c",
                                           "/oauth/callback?code=c&state=" + other,
                                           "/oauth/callback/?code=c&state=" + b.state};
  for (const std::string& target : strays) {
    const testing::RawReply reply = visit(b, target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_TRUE(reply.closed) << target;
  }
  const Result<StoredTokens> got = flow.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (ErrorRecord{"timeout", "OAuth flow timed out. Click Connect to try again."}));
  EXPECT_TRUE(requests().empty());
}

TEST_F(SignInStandIn, AHaltBeforeTheExchangeEndsTheFlowUnsent) {
  auto flow = start_flow(60s);
  const Browser b = await_browser();
  engage_halt("stop during the sign-in", false);
  const testing::RawReply reply = visit(b, "/oauth/callback?code=c&state=" + b.state);
  EXPECT_EQ(reply.status, 200);
  const Result<StoredTokens> got = flow.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "halted");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace orrivel::microsoft_graph::sign_in_testing
