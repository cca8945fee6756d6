// The DevTools client against fake endpoints: the page list read by its announced length or to
// the close, the choice of page, one WebSocket exchange per command with events before the reply,
// the evaluation results, the 30-second limits, and a halt during and after an exchange.
#include "bridge/browser_automation.h"
#include "browser_automation/fake_devtools.h"
#include "browser_automation/session_fixture.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::browser_automation_testing {
namespace {

using testing::HttpResponse;
using testing::LoopbackServer;

const ErrorRecord kNoPage{"no_session", "the automation browser has no open page"};

std::string page_list(std::string_view body, std::string_view length_header = "Content-Length") {
  return "HTTP/1.1 200 OK\r\n" + std::string(length_header) + ": " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

Result<std::string> list_from(HttpResponse response) {
  LoopbackServer server({.handler = [response](const testing::HttpRequest&) { return response; }});
  return browser_automation::devtools_list_pages(static_cast<std::uint16_t>(server.port()));
}

class DevToolsTest : public testing::TempHomeTest {
 protected:
  void TearDown() override {
    browser_automation::teardown_browser_session();
    release_halt();
  }
};

TEST_F(DevToolsTest, ThePageListRequestAndItsAnswers) {
  const std::string one = R"([{"type":"page","url":"https://a.example/","webSocketDebuggerUrl":"ws://127.0.0.1:1/p"}])";
  // The browser keeps the connection open after the body: the length ends the read.
  {
    std::string seen;
    LoopbackServer server({.handler = [&](const testing::HttpRequest& r) {
      seen = r.method + " " + r.target + " " + r.version + " Host=" + r.header("host") + " Connection=" +
             r.header("connection");
      return HttpResponse{.raw = page_list(one), .hold_open = true};
    }});
    EXPECT_EQ(browser_automation::devtools_list_pages(static_cast<std::uint16_t>(server.port())).value(),
              "ws://127.0.0.1:1/p");
    EXPECT_EQ(seen, "GET /json/list HTTP/1.1 Host=127.0.0.1:" + std::to_string(server.port()) + " Connection=close");
  }
  // In pieces, with the length announced.
  EXPECT_EQ(list_from(HttpResponse{.headers = {{"Content-Length", std::to_string(one.size())}},
                                   .chunks = {one.substr(0, 10), one.substr(10, 30), one.substr(40)},
                                   .chunk_interval = std::chrono::milliseconds(20),
                                   .hold_open = true})
                .value(),
            "ws://127.0.0.1:1/p");

  struct Case {
    const char* name;
    std::string raw;
    bool hold_open;
    Result<std::string> expected;
  };
  const std::string internal_then_page =
      R"([{"type":"page","url":"chrome://newtab/","webSocketDebuggerUrl":"ws://127.0.0.1:1/a"},)"
      R"({"type":"service_worker","url":"https://s.example/","webSocketDebuggerUrl":"ws://127.0.0.1:1/s"},)"
      R"({"type":"page","url":"https://b.example/","webSocketDebuggerUrl":"ws://127.0.0.1:1/b"}])";
  const std::string first_without_socket =
      R"([{"type":"page","url":"about:blank"},{"type":"page","url":"https://b.example/","webSocketDebuggerUrl":"ws://x"}])";
  const Case cases[] = {
      {"no length: read to the close", "HTTP/1.0 200 OK\r\n\r\n" + one, false, "ws://127.0.0.1:1/p"},
      {"capital name, +12", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: +12\r\n\r\n[{\"type\":1}]", true,
       std::unexpected(kNoPage)},
      {"the first good page after an internal one", page_list(internal_then_page), true, "ws://127.0.0.1:1/b"},
      {"the first good page lacks its socket", page_list(first_without_socket), true, std::unexpected(kNoPage)},
      {"an object", page_list(R"({"type":"page"})"), true, std::unexpected(kNoPage)},
      {"not JSON", page_list("<html>"), true, std::unexpected(kNoPage)},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n[]", true,
       std::unexpected(ErrorRecord{"cdp_error", "DevTools endpoint /json/list failed"})},
      {"short status", "HTTP/1.1 20\r\n\r\n[]", false,
       std::unexpected(ErrorRecord{"cdp_error", "DevTools endpoint /json/list failed"})},
      {"no head end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false,
       std::unexpected(ErrorRecord{"cdp_error", "malformed DevTools HTTP response"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_from(HttpResponse{.raw = c.raw, .hold_open = c.hold_open}), c.expected) << c.name;
  }

  // More than 4 MiB without the announced end.
  EXPECT_EQ(list_from(HttpResponse{.headers = {{"Content-Length", "999999999"}}, .endless = true}),
            std::unexpected(ErrorRecord{"cdp_error", "read DevTools response: DevTools response exceeds its bound"}));
  EXPECT_EQ(browser_automation::devtools_list_pages(1).error().kind, "cdp_error");
}

TEST_F(DevToolsTest, ThePageListTimesOutAfterThirtySeconds) {
  // "-1" is no length: the held connection never completes the answer.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(list_from(HttpResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n[]", .hold_open = true}),
            std::unexpected(ErrorRecord{"timeout", "DevTools endpoint /json/list timed out"}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
}

TEST_F(DevToolsTest, OneCommandPerConnectionWithEventsSkipped) {
  FakePageSocket page({.frames = {ws_text(R"({"method":"Page.loadEventFired","params":{}})"), ws_frame(0x9, "ping"),
                                  ws_text(R"({"id":2,"result":{"wrong":true}})"), ws_text("not json"),
                                  ws_frame(0x2, "binary"), ws_frame(0x1, R"({"id":1,"res)", false),
                                  ws_frame(0x0, R"(ult":{"frameId":"F"}})")}});
  auto result = browser_automation::cdp_call(page.url(), "Page.navigate", {{"url", "https://a.example/"}});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (nlohmann::json{{"frameId", "F"}}));
  EXPECT_EQ(page.command(), R"({"id":1,"method":"Page.navigate","params":{"url":"https://a.example/"}})");
  const std::string handshake = page.handshake();
  EXPECT_TRUE(handshake.starts_with("GET /devtools/page/ABC HTTP/1.1\r\n")) << handshake;
  EXPECT_NE(handshake.find("\r\nHost: 127.0.0.1:" + std::to_string(page.port()) + "\r\n"), std::string::npos);
  EXPECT_EQ(handshake.find("Origin"), std::string::npos) << handshake;
}

TEST_F(DevToolsTest, ReplyOutcomes) {
  struct Case {
    const char* name;
    WsScript script;
    Result<nlohmann::json> expected;
  };
  const Case cases[] = {
      {"no result", {.frames = {ws_text(R"({"id":1})")}}, nlohmann::json()},
      {"error with a message", {.frames = {ws_text(R"({"id":1,"error":{"code":-32000,"message":"Cannot navigate"}})")}},
       std::unexpected(ErrorRecord{"cdp_error", "Page.navigate: Cannot navigate"})},
      {"error without one", {.frames = {ws_text(R"({"id":1,"error":"bad"})")}},
       std::unexpected(ErrorRecord{"cdp_error", "Page.navigate: unknown CDP error"})},
      {"closed before replying", {.frames = {ws_text(R"({"method":"x"})")}},
       std::unexpected(ErrorRecord{"cdp_error", "Page.navigate: the page closed the connection before replying"})},
      {"a close frame, then the end", {.frames = {ws_frame(0x8, "\x03\xe8")}},
       std::unexpected(ErrorRecord{"cdp_error", "Page.navigate: the page closed the connection before replying"})},
  };
  for (const auto& c : cases) {
    FakePageSocket page(c.script);
    EXPECT_EQ(browser_automation::cdp_call(page.url(), "Page.navigate", nlohmann::json::object()), c.expected) << c.name;
  }
  // The page socket must be the browser's own loopback one.
  auto elsewhere = browser_automation::cdp_call("ws://192.0.2.1:9222/devtools/page/X", "Page.navigate", {});
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().kind, "cdp_error");
  EXPECT_TRUE(elsewhere.error().message.starts_with("connect: ")) << elsewhere.error().message;
}

TEST_F(DevToolsTest, EvaluationResults) {
  struct Case {
    std::string reply;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {R"({"result":{"type":"string","value":"hello"}})", "hello"},
      {R"({"result":{"type":"boolean","value":true}})", "true"},
      {R"({"result":{"type":"number","value":3}})", "3"},
      {R"({"result":{"type":"object","value":null}})", "null"},
      {R"({"result":{"type":"object","value":{"b":[1,2]}}})", R"({"b":[1,2]})"},
      {R"({"result":{"type":"undefined"}})", std::unexpected(ErrorRecord{"page_error", "script returned no value"})},
      {R"({"result":"odd"})", std::unexpected(ErrorRecord{"page_error", "script returned no value"})},
      {R"({"result":{},"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: boom"}}})",
       std::unexpected(ErrorRecord{"page_error", "Error: boom"})},
      {R"({"result":{},"exceptionDetails":{"text":"Uncaught"}})", std::unexpected(ErrorRecord{"page_error", "Uncaught"})},
      {R"({"result":{},"exceptionDetails":{}})",
       std::unexpected(ErrorRecord{"page_error", "script raised an exception"})},
      {R"({"result":{},"exceptionDetails":7})", std::unexpected(ErrorRecord{"page_error", "script raised an exception"})},
  };
  for (const auto& c : cases) {
    FakePageSocket page({.frames = {ws_text(R"({"id":1,"result":)" + c.reply + "}")}});
    EXPECT_EQ(browser_automation::cdp_runtime_evaluate(page.url(), "x"), c.expected) << c.reply;
    EXPECT_EQ(nlohmann::json::parse(page.command())["params"],
              (nlohmann::json{{"expression", "x"}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}}));
  }
}

TEST_F(DevToolsTest, TheReplyTimesOutAfterThirtySeconds) {
  FakePageSocket page({.frames = {ws_text(R"({"method":"event"})")}, .close_after = false});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(browser_automation::cdp_call(page.url(), "Runtime.evaluate", {}),
            std::unexpected(ErrorRecord{"timeout", "Runtime.evaluate timed out"}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
}

TEST_F(DevToolsTest, OpeningThePageTimesOutAfterThirtySeconds) {
  FakePageSocket page({.answer_handshake = false});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(browser_automation::cdp_call(page.url(), "Runtime.evaluate", {}),
            std::unexpected(ErrorRecord{"timeout", "connecting to the page timed out"}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
}

TEST_F(DevToolsTest, AHaltDuringTheExchangeTearsTheSessionDown) {
  set_test_network(browser_proxy_testing::proxy_test_network());
  auto browser = shell_browser(home.path() / "cdp.pid");
  ASSERT_TRUE(browser.session);
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(browser.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  FakePageSocket page({.close_after = false});
  std::optional<Result<nlohmann::json>> outcome;
  std::chrono::steady_clock::time_point ended;
  std::thread call([&] {
    outcome = browser_automation::cdp_call(page.url(), "Runtime.evaluate", {});
    ended = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(eventually([&] { return page.command_seen(); }));
  const auto halted = std::chrono::steady_clock::now();
  engage_halt("test stop", false);
  call.join();
  EXPECT_EQ(*outcome, std::unexpected(ErrorRecord{"input_halted", "browser operation terminated by global halt"}));
  EXPECT_LT(ended - halted, std::chrono::seconds(1));
  EXPECT_FALSE(browser_automation::browser_session_present());
  EXPECT_TRUE(reaped(browser.shell));
  set_test_network(std::nullopt);

  // Halted, a new exchange is refused at its lease.
  EXPECT_EQ(browser_automation::devtools_list_pages(1).error(),
            (ErrorRecord{"input_halted", "browser operation terminated by global halt"}));
  EXPECT_EQ(browser_automation::lease_failure_error(LeaseCancelReason::lease_expired),
            (ErrorRecord{"input_cancelled", "browser operation cancelled because its global execution lease expired"}));
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
