// The DevTools client against a fake browser on the other end of its pipe: the choice of page and
// how long it stays chosen, commands under ids of their own with events and other replies passed
// over, the reply outcomes, the message bound, the evaluation results, the 30-second limit, and a
// halt during and after an exchange.
#include <atomic>

#include "bridge/browser_automation.h"
#include "browser_automation/session_fixture.h"
#include "support/temp_home.h"

namespace orrivel::browser_automation_testing {
namespace {

namespace ba = browser_automation;
using nlohmann::json;

const ErrorRecord kNoPage{"no_session", "the automation browser has no open page"};

// The stored session, the halt and the test network outlive a test object, so TearDown puts back
// what a test may have left. A halt still engaged would refuse the next test's lease.
class DevToolsTest : public testing::TempHomeTest {
 protected:
  void SetUp() override { set_test_network(browser_proxy_testing::proxy_test_network()); }
  void TearDown() override {
    ba::teardown_browser_session();
    release_halt();
    set_test_network(std::nullopt);
  }

  // A stored session whose browser answers with `script`.
  ShellBrowser& open(FakePipePeer::Script script) {
    auto browser = shell_browser(home.path() / (std::to_string(browsers_.size()) + ".pid"), std::move(script));
    EXPECT_TRUE(browser.session);
    EXPECT_TRUE(ba::store_browser_session(std::move(browser.session), *acquire_outbound_lease(LeaseForm::halt_bound))
                    .has_value());
    // The session has moved into the store; the peer and the shell's pid stay here for the test to
    // look at. Holding each browser by pointer keeps the references returned earlier valid when
    // the vector grows.
    browsers_.push_back(std::make_unique<ShellBrowser>(std::move(browser)));
    return *browsers_.back();
  }

  std::vector<std::unique_ptr<ShellBrowser>> browsers_;
};

// A browser listing `targets` (the first answer, then `later` if given) and attaching as "S-<id>".
FakePipePeer::Script listing(json targets, std::optional<json> later = std::nullopt) {
  // Copies of the script share this count, and the pointer lets the lambda, whose captures are
  // const, still raise it.
  auto asked = std::make_shared<std::atomic<int>>(0);
  return [=](const json& command) -> std::vector<std::string> {
    // The condition groups as (first ask or no `later`) ? targets : later. With `later` given, the
    // first ask gets `targets` and every ask after it gets `later`; without it the list never
    // changes.
    if (command["method"] == "Target.getTargets")
      return {reply_to(command, {{"targetInfos", (*asked)++ == 0 || !later ? targets : *later}})};
    if (command["method"] == "Target.attachToTarget") {
      const std::string target = command["params"].value("targetId", "");
      if (target == "gone") return {json{{"id", command["id"]}, {"error", {{"message", "No target with given id found"}}}}.dump()};
      return {reply_to(command, {{"sessionId", "S-" + target}})};
    }
    return {};
  };
}

json page(std::string url, std::string id, std::string type = "page") {
  return {{"type", std::move(type)}, {"url", std::move(url)}, {"targetId", std::move(id)}};
}

TEST_F(DevToolsTest, ThePageIsTheFirstListedOneAttachedUntilItDetaches) {
  struct Case {
    const char* name;
    json targets;
    std::optional<json> later;
    Result<std::string> expected;
  };
  // The page is picked first and its id read after: with the id missing from the first good page
  // the answer is no page, although B follows it. about:blank counts as good; a page with an empty
  // URL does not yet, and leads to another listing rather than an error.
  const Case cases[] = {
      {"the first good page after an internal one and a worker",
       json::array({page("chrome://newtab/", "A"), page("https://s.example/", "W", "service_worker"),
                    page("https://b.example/", "B"), page("https://c.example/", "C")}),
       std::nullopt, "S-B"},
      {"about:blank", json::array({page("about:blank", "Z")}), std::nullopt, "S-Z"},
      {"between two documents, then moved", json::array({page("", "N")}), json::array({page("https://n.example/", "N")}),
       "S-N"},
      {"the first good page has no id", json::array({json{{"type", "page"}, {"url", "https://a.example/"}}, page("https://b.example/", "B")}),
       std::nullopt, std::unexpected(kNoPage)},
      {"no page", json::array({page("https://w.example/", "W", "worker")}), std::nullopt, std::unexpected(kNoPage)},
      {"not a list", json::object(), std::nullopt, std::unexpected(kNoPage)},
      {"the attach refused", json::array({page("https://g.example/", "gone")}), std::nullopt,
       std::unexpected(ErrorRecord{"cdp_error", "Target.attachToTarget: No target with given id found"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& browser = open(listing(c.targets, c.later));
    EXPECT_EQ(ba::devtools_list_pages(), c.expected);
    const auto commands = browser.peer->commands();
    ASSERT_FALSE(commands.empty());
    // The id is copied from the command because its value is free. The rest is compared whole, so
    // an extra member such as a sessionId would fail: the listing is addressed to the browser, not
    // to a page.
    EXPECT_EQ(commands[0], (json{{"id", commands[0]["id"]}, {"method", "Target.getTargets"}, {"params", json::object()}}));
    if (c.expected) {
      EXPECT_EQ(commands.back()["method"], "Target.attachToTarget");
      // substr(2) drops the "S-" that the fake browser puts before the id, so "S-B" must have come
      // from attaching to "B".
      EXPECT_EQ(commands.back()["params"], (json{{"targetId", c.expected->substr(2)}, {"flatten", true}}));
      EXPECT_FALSE(commands.back().contains("sessionId"));
    }
  }

  // The attached page stays the page without a new look; once it detaches the list is read again.
  auto& browser = open(listing(json::array({page("https://a.example/", "A")}), json::array({page("https://b.example/", "B")})));
  EXPECT_EQ(ba::devtools_list_pages(), "S-A");
  EXPECT_EQ(ba::devtools_list_pages(), "S-A");
  EXPECT_EQ(browser.peer->commands().size(), 2u);
  browser.peer->send(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S-other"}})");
  browser.peer->send(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S-A","targetId":"A"}})");
  // The detach event is taken in while this thread runs on, so early tries may still answer S-A.
  // Those send no command, which is why the total below is exactly four: two from before, one new
  // listing and one new attach.
  EXPECT_TRUE(eventually([] { return ba::devtools_list_pages() == "S-B"; }, 5s));
  EXPECT_EQ(browser.peer->commands().size(), 4u);

  // No session at all.
  ba::teardown_browser_session();
  const ErrorRecord no_session{"no_session", "no browser session is open. Call browser.navigate first."};
  EXPECT_EQ(ba::devtools_list_pages(), std::unexpected(no_session));
  EXPECT_EQ(ba::cdp_call("S-A", "Page.navigate", json::object()), std::unexpected(no_session));
}

TEST_F(DevToolsTest, EachCommandHasItsOwnIdAndSessionAndOnlyItsReplyAnswersIt) {
  // Two commands at once, answered in the reverse order after an event, a reply to nobody and
  // text that is not JSON; the first reply comes in two writes.
  std::mutex mutex;
  std::vector<json> held;
  // The script needs the peer that open() creates, so the pointer is filled in afterwards. It is
  // first used on the second command, which is sent after that.
  FakePipePeer* peer = nullptr;
  auto& browser = open([&](const json& command) -> std::vector<std::string> {
    std::lock_guard lock(mutex);
    held.push_back(command);
    // Holding back the first command's reply leaves both calls pending together.
    if (held.size() < 2) return {};
    // The frameId repeats the URL of the command it answers, so a reply handed to the wrong caller
    // shows in the result.
    std::string first = reply_to(held[1], {{"frameId", held[1]["params"]["url"]}});
    peer->send(R"({"method":"Page.loadEventFired","params":{}})");
    peer->send(reply_to(json{{"id", 999999}}, {{"wrong", true}}));
    peer->send("not json");
    // A NUL ends each message on the pipe. The first ten bytes go without one, so the reader has
    // to keep them until the rest arrives.
    peer->send_raw(first.substr(0, 10));
    peer->send_raw(first.substr(10) + std::string(1, '\0'));
    return {reply_to(held[0], {{"frameId", held[0]["params"]["url"]}})};
  });
  peer = browser.peer.get();
  std::optional<Result<json>> one, two;
  std::thread a([&] { one = ba::cdp_call("S1", "Page.navigate", {{"url", "https://one.example/"}}); });
  // Waiting here fixes the order: held[0] and commands[0] are the S1 command. Started together,
  // either thread could be first.
  ASSERT_TRUE(browser.peer->wait_commands(1));
  std::thread b([&] { two = ba::cdp_call("S2", "Page.navigate", {{"url", "https://two.example/"}}); });
  a.join();
  b.join();
  EXPECT_EQ(*one, (json{{"frameId", "https://one.example/"}}));
  EXPECT_EQ(*two, (json{{"frameId", "https://two.example/"}}));
  const auto commands = browser.peer->commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_NE(commands[0]["id"], commands[1]["id"]);
  EXPECT_EQ(commands[0], (json{{"id", commands[0]["id"]}, {"method", "Page.navigate"},
                               {"params", {{"url", "https://one.example/"}}}, {"sessionId", "S1"}}));
  EXPECT_EQ(commands[1]["sessionId"], "S2");
}

TEST_F(DevToolsTest, ReplyOutcomes) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const json&, FakePipePeer&)> answer;
    Result<json> expected;
  };
  const Case cases[] = {
      {"no result", [](const json& c, FakePipePeer&) { return std::vector<std::string>{json{{"id", c["id"]}}.dump()}; },
       json()},
      {"error with a message",
       [](const json& c, FakePipePeer&) {
         return std::vector<std::string>{json{{"id", c["id"]}, {"error", {{"code", -32000}, {"message", "Cannot navigate"}}}}.dump()};
       },
       std::unexpected(ErrorRecord{"cdp_error", "Page.navigate: Cannot navigate"})},
      {"error without one",
       [](const json& c, FakePipePeer&) { return std::vector<std::string>{json{{"id", c["id"]}, {"error", "bad"}}.dump()}; },
       std::unexpected(ErrorRecord{"cdp_error", "Page.navigate: unknown CDP error"})},
      {"the browser closed its pipe",
       [](const json&, FakePipePeer& peer) {
         peer.send(R"({"method":"x"})");
         // The close comes from inside the script, after the command has been read, so the call
         // fails as one cut off before its reply and not as one without a session.
         peer.close();
         return std::vector<std::string>{};
       },
       std::unexpected(ErrorRecord{"cdp_error", "Page.navigate: the page closed the connection before replying"})},
      // Page text as the page holds it: a lone surrogate, escaped or raw, reads as U+FFFD.
      {"a reply holding a lone surrogate",
       [](const json& c, FakePipePeer&) {
         // Written by hand around the command's id, since the JSON library's dump() would not
         // write a lone surrogate.
         return std::vector<std::string>{"{\"id\":" + c["id"].dump() + R"(,"result":{"value":"half \ud83d"}})"};
       },
       json{{"value", "half \uFFFD"}}},
      {"a reply holding a raw one",
       [](const json& c, FakePipePeer&) {
         // ED A0 BD is U+D83D put into three bytes as if it were a character, which UTF-8 does not
         // allow. The three together read as one U+FFFD, not one for each byte.
         return std::vector<std::string>{"{\"id\":" + c["id"].dump() + ",\"result\":{\"value\":\"half \xED\xA0\xBD\"}}"};
       },
       json{{"value", "half \uFFFD"}}},
      {"a message over 16 MiB",
       [](const json&, FakePipePeer& peer) {
         peer.send(std::string(ba::kMaxCdpMessageBytes + 1, ' '));
         return std::vector<std::string>{};
       },
       std::unexpected(ErrorRecord{"cdp_error", "read: message exceeds 16 MiB"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePipePeer* peer = nullptr;
    auto& browser = open([&](const json& command) { return c.answer(command, *peer); });
    peer = browser.peer.get();
    EXPECT_EQ(ba::cdp_call("S", "Page.navigate", json::object()), c.expected);
  }
  // After the oversized message the pipe still carries the next command; after the close the
  // reader has torn its session down.
  auto& last = open([](const json& c) { return std::vector<std::string>{reply_to(c, {{"ok", true}})}; });
  // Well past the bound, so the reader has met it before the write is done.
  last.peer->send(std::string(ba::kMaxCdpMessageBytes + (1u << 20), 'x'));
  // The reply shows that the reader found its way past the refused message to the next one. No
  // call was waiting when that message began to arrive, so this call must not inherit its error.
  EXPECT_EQ(ba::cdp_call("S", "Page.reload", json::object()), (json{{"ok", true}}));
  // Index 3 is the row where the browser closed its pipe, counting from 0 in the order opened;
  // moving the rows changes it.
  EXPECT_TRUE(reaped(browsers_[3]->shell));
}

// A command that finds the browser gone before or as it is sent reached no browser: it answers
// that there is no session (one sent before the end keeps "closed the connection", above).
TEST_F(DevToolsTest, ACommandOnAPipeThatHadEndedFindsNoSession) {
  const ErrorRecord no_session{"no_session", "no browser session is open. Call browser.navigate first."};
  auto lease = acquire_outbound_lease(LeaseForm::halt_bound);
  ASSERT_TRUE(lease.has_value());
  {
    // The reader already at the end (a pipe of no session, so nothing tears it away first).
    auto ends = ba::make_devtools_pipe_ends();
    ASSERT_TRUE(ends.has_value());
    auto pipe = ba::DevToolsPipe::open(std::move(ends->to_browser), std::move(ends->from_browser));
    ASSERT_TRUE(pipe.has_value());
    FakePipePeer peer(std::move(ends->browser_in), std::move(ends->browser_out), {});
    peer.close();
    // The reader notices the close in its own time. A command sent before that could count as one
    // in flight and get the "closed the connection" message instead.
    ASSERT_TRUE(eventually([&] { return pipe->ended(); }));
    auto reply = pipe->call("", "Target.getTargets", json::object(), *lease, std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, ba::PipeEnd::closed);
    EXPECT_EQ(reply.error().error, no_session);
    EXPECT_TRUE(peer.commands().empty());
    pipe->stop();
  }
  // The browser no longer reading while its replies' end is still open: the write meets EPIPE.
  auto& browser = open([](const json& c) { return std::vector<std::string>{reply_to(c, {{"ok", true}})}; });
  // The script would answer ok to a command it read, so the two no_session answers below show that
  // neither got through.
  ASSERT_TRUE(browser.peer->stop_reading());
  EXPECT_EQ(ba::cdp_call("S", "Runtime.evaluate", json::object()), std::unexpected(no_session));
  EXPECT_EQ(ba::cdp_call("S", "Runtime.evaluate", json::object()), std::unexpected(no_session));
}

TEST_F(DevToolsTest, EvaluationResults) {
  struct Case {
    std::string reply;
    Result<std::string> expected;
  };
  // A string comes back bare and other values as JSON text. null is a value and reads "null",
  // while undefined has no value member and is an error. Once exceptionDetails is there, even as a
  // number, the call fails, with the exception's description first, then the text, then a fixed
  // message: the row with both gives "Error: boom", not "Uncaught".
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
  // Set before each call, and the call returns after its reply, so the script does not read it
  // while the loop is changing it.
  std::string reply;
  auto& browser = open([&](const json& command) { return std::vector<std::string>{reply_to(command, json::parse(reply))}; });
  for (const auto& c : cases) {
    reply = c.reply;
    EXPECT_EQ(ba::cdp_runtime_evaluate("S-page", "x"), c.expected) << c.reply;
  }
  const auto last = browser.peer->commands().back();
  EXPECT_EQ(last["sessionId"], "S-page");
  EXPECT_EQ(last["params"],
            (json{{"expression", "x"}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}}));
}

TEST_F(DevToolsTest, TheReplyTimesOutAfterThirtySeconds) {
  // The event is traffic without being an answer: it must neither end the wait nor be taken as the
  // reply.
  open([](const json&) { return std::vector<std::string>{R"({"method":"event"})"}; });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ba::cdp_call("S", "Runtime.evaluate", json::object()),
            std::unexpected(ErrorRecord{"timeout", "Runtime.evaluate timed out"}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
}

TEST_F(DevToolsTest, AHaltDuringTheExchangeTearsTheSessionDown) {
  auto& browser = open({});
  std::optional<Result<json>> outcome;
  std::chrono::steady_clock::time_point ended;
  std::thread call([&] {
    outcome = ba::cdp_call("S", "Runtime.evaluate", json::object());
    ended = std::chrono::steady_clock::now();
  });
  // The halt has to land once the command is out; engaged sooner, it would refuse the lease and
  // the exchange would never start.
  ASSERT_TRUE(browser.peer->wait_commands(1));
  const auto halted = std::chrono::steady_clock::now();
  engage_halt("test stop", false);
  call.join();
  EXPECT_EQ(*outcome, std::unexpected(ErrorRecord{"input_halted", "browser operation terminated by global halt"}));
  // Far below the 30-second limit, so the call was ended by the halt and not by its timeout.
  EXPECT_LT(ended - halted, std::chrono::seconds(1));
  EXPECT_FALSE(ba::browser_session_present());
  EXPECT_TRUE(reaped(browser.shell));

  // Halted, a new exchange is refused at its lease.
  EXPECT_EQ(ba::devtools_list_pages().error(), (ErrorRecord{"input_halted", "browser operation terminated by global halt"}));
  // Checked on the mapping itself, without waiting for a lease to expire: expiry gets a kind of
  // its own, input_cancelled, apart from the halt's input_halted.
  EXPECT_EQ(ba::lease_failure_error(LeaseCancelReason::lease_expired),
            (ErrorRecord{"input_cancelled", "browser operation cancelled because its global execution lease expired"}));
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
