// The callback server on a kernel-picked loopback port, driven by raw requests, and the encoders
// its decoding and the flow's URLs rely on.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/mcp_oauth.h"
#include "bridge/mcp_oauth/internal.h"
#include "bridge/secure_random.h"
#include "support/raw_http.h"

namespace orrivel::mcp_oauth {
namespace {

using namespace std::chrono_literals;

// Holds both ends of one exchange: what the client received and what the server reported. The port
// is kept so that a test can knock again after the server is done.
struct Served {
  testing::RawReply reply;
  CallbackOutcome outcome;
  std::uint16_t port = 0;
};

// One callback server, one raw request to it, and the outcome it sent.
Served serve_one(const std::string& request, const std::string& label = "Acme", bool end_request = false) {
  // Port 0 lets the kernel choose a free port, so the tests need none of the fixed callback ports.
  auto listener = CallbackListener::bind(0);
  if (!listener) {
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // This records the failure and hands back an empty result.
    ADD_FAILURE() << listener.error().message;
    return {};
  }
  // Read before the listener is moved into the server thread; afterwards this object no longer
  // owns it.
  const std::uint16_t port = listener->port();
  std::promise<CallbackOutcome> sender;
  std::future<CallbackOutcome> receiver = sender.get_future();
  // The listener and the promise are moved into the thread, which then owns both. The label is
  // copied.
  std::thread server(oauth_callback_listener, std::move(*listener), label, std::move(sender));
  // With end_request set, the client closes its sending side, so the server sees the end of input
  // instead of waiting for more.
  testing::RawReply reply = testing::raw_exchange(port, request, {.shutdown_write = end_request, .timeout = 10s});
  // Once the thread has ended, the promise is either fulfilled or destroyed, so the get below
  // cannot block.
  server.join();
  return Served{std::move(reply), receiver.get(), port};
}

std::string callback_get_request(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

TEST(OAuthCallback, DecodesTheQueryOfTheRequestTarget) {
  struct Case {
    std::string target;
    CallbackOutcome outcome;
  };
  // The rules behind the rows: plus becomes a space, a malformed escape stays as written, the last
  // of two equal keys wins, empty pairs are skipped, and keys are decoded too, so st%61te is
  // state. Bytes that are not UTF-8 turn into U+FFFD. The path is ignored and only the first
  // equals sign splits a pair. An error parameter wins over a code, and a missing code is reported
  // before a missing state.
  const std::vector<Case> cases = {
      {"/callback?code=a+b%2Fc&state=s", CallbackCode{"a b/c", "s"}},
      {"/callback?code=100%zz&state=s%4", CallbackCode{"100%zz", "s%4"}},
      {"/callback?code=first&state=s&code=second", CallbackCode{"second", "s"}},
      {"/callback?&&code=c&&st%61te=s&", CallbackCode{"c", "s"}},
      {"/callback?code=%FFx&state", CallbackCode{"\xEF\xBF\xBDx", ""}},
      {"/elsewhere/entirely?state=s&code=c", CallbackCode{"c", "s"}},
      {"/callback?code=c=d&state=s", CallbackCode{"c=d", "s"}},
      {"/callback?state=s", std::unexpected(McpError{"authorize_failed", "callback missing ?code="})},
      {"/callback?code=c", std::unexpected(McpError{"authorize_failed", "callback missing ?state="})},
      {"/callback", std::unexpected(McpError{"authorize_failed", "callback missing ?code="})},
      {"/?error=access_denied&error_description=Not+today&code=c&state=s",
       std::unexpected(McpError{"user_denied", "provider returned error=access_denied: Not today"})},
  };
  for (const Case& c : cases) {
    Served served = serve_one(callback_get_request(c.target));
    // The status is 200 for the failing rows too; the failure travels in the outcome and not in
    // the HTTP answer.
    EXPECT_EQ(served.outcome, c.outcome) << c.target;
    EXPECT_EQ(served.reply.status, 200) << c.target;
  }
}

TEST(OAuthCallback, RequestLineEdges) {
  // A bare LF line end, tabs between the words, and nothing after the first line matter not.
  EXPECT_EQ(serve_one("GET\t/callback?code=c&state=s\tHTTP/1.1\nHost: x\n\n").outcome, (CallbackCode{"c", "s"}));
  // Only the first line counts: a query on a later line is never read.
  EXPECT_EQ(serve_one("GET /callback HTTP/1.1\r\nX: /?code=c&state=s\r\n\r\n").outcome.error().message,
            "callback missing ?code=");
  // A client that connects and leaves without a word is still answered and ends the wait.
  EXPECT_EQ(serve_one("", "Acme", true).outcome.error().message, "callback missing ?code=");
}

TEST(OAuthCallback, AnswersThePageWholeThenClosesConnectionAndListener) {
  Served served = serve_one(callback_get_request("/callback?code=c&state=s"), "Acme <b>Cloud</b>");
  const std::string page = detail::callback_page("Acme <b>Cloud</b>");
  // Content-Length counts bytes. The page holds characters of more than one byte, and size() of a
  // std::string counts bytes as well.
  EXPECT_EQ(served.reply.bytes, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                    std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_TRUE(served.reply.closed);
  // The outcome comes after the listener is closed: nothing answers on the port any more.
  EXPECT_FALSE(testing::raw_exchange(served.port, callback_get_request("/callback?code=c&state=s"), {.timeout = 2s}).connected);
}

TEST(OAuthCallback, ThePageAsDecided) {
  EXPECT_EQ(detail::callback_page("Acme <b>Cloud</b>"),
            "<!doctype html><meta charset=utf-8><title>Lumivane · Acme <b>Cloud</b></title>"
            "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
            "background:#04070b;color:#f4f4f6;font-family:-apple-system,Inter,sans-serif}"
            ".card{text-align:center;padding:48px;border:1px solid #7df9ff;border-radius:16px;"
            "box-shadow:0 0 32px rgba(125,249,255,0.2)}"
            "h1{color:#7df9ff;font-weight:600;letter-spacing:-0.02em;margin:0 0 16px}"
            "p{color:#9aa0a6;margin:0;line-height:1.6}</style>"
            "<div class=card><h1>Connected ♞</h1><p>Acme <b>Cloud</b> is now linked to Lumivane.<br>You can close "
            "this tab and return to the chat.</p></div>");
}

TEST(OAuthCallback, OnlyLoopbackAndOneListenerPerPort) {
  auto first = CallbackListener::bind(0);
  ASSERT_TRUE(first) << first.error().message;
  // The first listener is still in scope and holds its port, so the second bind has to fail
  // instead of sharing it.
  EXPECT_FALSE(CallbackListener::bind(first->port()));
}

TEST(OAuthEncoding, PercentEncodeAndDecode) {
  // Each pair is checked in both directions. A space is written as %20 and not as plus, an
  // asterisk is escaped, and é becomes two escapes because its UTF-8 form has two bytes.
  const std::vector<std::pair<std::string, std::string>> encoded = {
      {"read write", "read%20write"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"http://127.0.0.1:17817/callback", "http%3A%2F%2F127.0.0.1%3A17817%2Fcallback"},
      {"a+b&c=d*", "a%2Bb%26c%3Dd%2A"},
      {"é\n", "%C3%A9%0A"},
      {"", ""},
  };
  for (const auto& [plain, expected] : encoded) {
    EXPECT_EQ(percent_encode_unreserved(plain), expected);
    EXPECT_EQ(percent_decode_form(expected), plain);
  }
  // These work in one direction only, since several spellings give the same text. In %%41 the
  // first percent sign starts no valid escape and stays, then %41 gives A. A lone %C3 is half a
  // character and becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> decoded = {
      {"a+b%2Fc", "a b/c"}, {"%2f%2F", "//"},   {"%", "%"},     {"100%", "100%"}, {"%4", "%4"},
      {"%zz%4g", "%zz%4g"}, {"%%41", "%A"},     {"%C3%A9", "é"}, {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
  };
  for (const auto& [text, expected] : decoded) EXPECT_EQ(percent_decode_form(text), expected) << text;
}

TEST(OAuthEncoding, Base64UrlWithoutPaddingAndTheS256Challenge) {
  auto b64 = [](std::string_view text) {
    return base64url_no_pad({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // Without padding, one byte gives two characters, two give three and three give four. For f,
  // 01100110 splits into 011001 and 10 filled up to 100000, which are 25 and 32, so Zg.
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg");
  EXPECT_EQ(b64("fo"), "Zm8");
  EXPECT_EQ(b64("foo"), "Zm9v");
  // Chosen to reach both characters that differ from ordinary base64: the bits split into 62, 63
  // and 60, giving minus, underscore and 8, where the standard alphabet has plus and slash.
  EXPECT_EQ(b64("\xfb\xff"), "-_8");
  // The PKCE example pair: the challenge is over the verifier's ASCII text.
  EXPECT_EQ(base64url_no_pad(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace orrivel::mcp_oauth
