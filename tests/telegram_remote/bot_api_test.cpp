// The Bot API client against a loopback HTTPS stand-in for api.telegram.test under a test CA:
// the rejected-call texts, the records, the request's address and bounds, the halt and the base.
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/telegram_remote.h"
#include "lib/core/commands.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::telegram_remote {

// gtest finds PrintTo by argument-dependent lookup, so it stands in the named namespace and not
// the unnamed one below. A failed comparison then shows the error as JSON.
void PrintTo(const TelegramError& error, std::ostream* os) {
  *os << telegram_error_json(error).dump();
}

namespace {

// The secret part is 35 repeated letters, which makes the token easy to search for in messages and
// request targets.
const std::string kBotToken = "123456:" + std::string(35, 'T');

// Gives each test its own HTTPS server, certificate authority and base address. A test sets the
// answer with reply, calls the client, then reads what the server recorded. The test network and
// the halt are process-wide, so they are set up in the constructor and cleared in the destructor.
class TelegramStandIn : public testing::TempHomeTest {
 protected:
  // base_ needs the port, so the server has to be running before it is built. The address ends in
  // a slash on purpose of the checks below: the recorded targets still begin with a single one.
  TelegramStandIn()
      : server_(testing::ServerOptions{.handler = [this](const testing::HttpRequest& r) { return answer(r); },
                                       .tls = &ca_,
                                       .names = {"api.telegram.test"}}),
        base_("ORRIVEL_TELEGRAM_API_URL", "https://api.telegram.test:" + std::to_string(server_.port()) + "/") {
    // Clears a halt that may be left from an earlier test, which would make the calls fail before
    // they reach the server.
    release_halt();
    TestNetwork net;
    // Gives the host name a fixed address from a range reserved for documentation, so the test
    // does not depend on real DNS.
    net.hosts["api.telegram.test"] = {{*IpAddress::parse("192.0.2.44")}};
    net.ca_pem = ca_.cert_pem();
    set_test_network(net);
  }
  ~TelegramStandIn() override {
    // The body runs before the members are destroyed, so the network override is gone before the
    // server and its CA are.
    set_test_network(std::nullopt);
    release_halt();
  }

  // Every request answers this.
  void reply(testing::HttpResponse response) {
    // The lock lets a test swap the answer while the server may be asking for one.
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  void reply(int status, std::string body) { reply(testing::HttpResponse{.status = status, .body = std::move(body)}); }
  testing::LoopbackServer& server() { return server_; }

 private:
  testing::HttpResponse answer(const testing::HttpRequest&) {
    // Returns a copy made under the lock. The answer is not used up: it serves repeated requests
    // until the next reply.
    std::lock_guard lock(mutex_);
    return response_;
  }

  // The CA, mutex and response are declared before the server because its options and handler
  // refer to them. Reverse destruction then ends the server while they still exist.
  testing::TestCa ca_;
  std::mutex mutex_;
  testing::HttpResponse response_{};
  testing::LoopbackServer server_;
  testing::ScopedEnv base_;
};

const std::string kLongAuthPrefix = "Telegram rejected this bot token (";
// Builds the wording expected when the HTTP status itself is an error. Refusals that arrive with
// status 200 keep their bare description, as the later tests check.
std::string long_auth(const std::string& inner) {
  return kLongAuthPrefix + inner +
         "). Copy it again from @BotFather (/mybots → your bot → API Token) and paste the whole `<id>:<hash>` "
         "string; if you revoked it there, use the new one.";
}

// Covers error statuses: which kind results from the status, the body's error_code and the
// description, and which text goes with it.
TEST_F(TelegramStandIn, RejectedCallsAreClassifiedAndWorded) {
  struct Case {
    int status;
    std::string body;
    TelegramError error;
  };
  // Without an error_code the status decides, as for 403. The HTML body has no description, so the
  // text falls back to the status. "UnAuthorized" in a description makes a 400 an auth error
  // whatever its letter case, but a 500 with that word stays upstream. A 429 carries retry_after
  // just when the body gives it.
  const std::vector<Case> cases = {
      {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", {"auth", long_auth("Unauthorized")}},
      {403, R"({"ok":false,"description":"Forbidden: bot was blocked"})", {"auth", long_auth("Forbidden: bot was blocked")}},
      {404, R"({"ok":false,"error_code":404,"description":"Not Found"})", {"upstream", "Not Found"}},
      {502, "<html><body>Bad Gateway</body></html>", {"upstream", "Telegram API returned HTTP 502"}},
      {409, R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request"})",
       {"conflict", "Conflict: terminated by other getUpdates request"}},
      {429, R"({"ok":false,"error_code":429,"description":"Too Many Requests","parameters":{"retry_after":7}})",
       {"rate_limited", "Too Many Requests", 7}},
      {429, R"({"ok":false,"error_code":429,"description":"Too Many Requests"})", {"rate_limited", "Too Many Requests"}},
      {400, R"({"ok":false,"error_code":400,"description":"Bad Request: UnAuthorized here"})",
       {"auth", long_auth("Bad Request: UnAuthorized here")}},
      {500, R"({"ok":false,"error_code":500,"description":"UnAuthorized"})", {"upstream", "UnAuthorized"}},
      // The body's code wins over the status.
      {400, R"({"error_code":401})", {"auth", long_auth("Telegram API returned HTTP 400")}},
  };
  for (const Case& c : cases) {
    reply(c.status, c.body);
    auto me = telegram_api_get(kBotToken, TgGetMe{});
    ASSERT_FALSE(me) << c.status << " " << c.body;
    EXPECT_EQ(me.error(), c.error) << c.status << " " << c.body;
    // The token is part of the request address, so an error that quoted the address would reveal
    // it.
    EXPECT_EQ(me.error().message.find(kBotToken), std::string::npos);
  }
}

// First a good reply and the exact request behind it, then replies with status 200 that still hold
// no usable user.
TEST_F(TelegramStandIn, GetMeReadsTheBotAndItsOwnRefusals) {
  reply(200, R"({"ok":true,"result":{"id":777,"is_bot":true,"first_name":"Orri","username":"orri_bot"}})");
  auto me = telegram_api_get(kBotToken, TgGetMe{});
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(*me, (TgUser{777, "orri_bot", "Orri"}));
  // A copy of the record is taken before the cases below add more requests.
  const auto seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The token travels in the path, with "bot" directly before it and no separator.
  EXPECT_EQ(seen[0].target, "/bot" + kBotToken + "/getMe");
  EXPECT_TRUE(seen[0].body.empty());

  struct Case {
    std::string body;
    TelegramError error;
  };
  // With status 200 and no code or description, getMe treats a refusal as an auth failure. An ok
  // reply whose result is absent or null is an upstream error instead, since there is no user to
  // return.
  const std::vector<Case> cases = {
      {R"({"ok":false})", {"auth", "auth failed"}},
      {R"({"ok":false,"description":"Unauthorized"})", {"auth", "Unauthorized"}},  // not reworded
      {R"({"ok":true})", {"upstream", "getMe returned no user"}},
      {R"({"ok":true,"result":null})", {"upstream", "getMe returned no user"}},
  };
  for (const Case& c : cases) {
    reply(200, c.body);
    EXPECT_EQ(telegram_api_get(kBotToken, TgGetMe{}).error(), c.error) << c.body;
  }
  // A user id of -5 is refused as a parse error, although chat ids may be negative, as the
  // getUpdates test shows. The message names the call first and ends with the raw body, which is
  // short enough here to appear whole.
  reply(200, R"({"ok":true,"result":{"id":-5}})");
  auto negative = telegram_api_get(kBotToken, TgGetMe{});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind, "parse");
  EXPECT_TRUE(negative.error().message.starts_with("getMe parse: ")) << negative.error().message;
  EXPECT_TRUE(negative.error().message.ends_with(R"(; raw={"ok":true,"result":{"id":-5}})")) << negative.error().message;
}

// Checks the records read from a mixed batch, the exact query string, and the refusals that come
// with status 200.
TEST_F(TelegramStandIn, GetUpdatesAsksForMessagesAfterTheOffset) {
  reply(200, R"({"ok":true,"result":[
      {"update_id":10,"message":{"message_id":3,"from":{"id":42,"username":"owner"},
                                 "chat":{"id":-42,"type":"private"},"text":"hi \u00e9"}},
      {"update_id":11,"edited_message":{}},
      {"update_id":12,"message":{"chat":{"id":5}}}]})");
  // A negative offset must reach the query unchanged, and a timeout of 0 asks for an answer
  // without long polling.
  auto updates = telegram_api_get(kBotToken, TgGetUpdates{.offset = -9, .timeout_secs = 0});
  ASSERT_TRUE(updates) << updates.error().message;
  ASSERT_EQ(updates->size(), 3u);
  EXPECT_EQ((*updates)[0].update_id, 10);
  ASSERT_TRUE((*updates)[0].message);
  EXPECT_EQ((*updates)[0].message->from, (TgUser{42, "owner", std::nullopt}));
  EXPECT_EQ((*updates)[0].message->chat.id, -42);
  EXPECT_EQ((*updates)[0].message->text, "hi \u00e9");
  // An update without a message is still returned, so its update_id is not lost to the caller.
  EXPECT_FALSE((*updates)[1].message);
  // A missing message_id reads as 0 instead of failing the update.
  EXPECT_EQ((*updates)[2].message->message_id, 0);
  // The last parameter is the JSON array ["message"] percent-encoded: %5B and %5D are the
  // brackets, %22 the quotes.
  EXPECT_EQ(server().requests().back().target,
            "/bot" + kBotToken + "/getUpdates?offset=-9&timeout=0&allowed_updates=%5B%22message%22%5D");

  // An absent result means no updates here, whereas getMe reports it as an error.
  reply(200, R"({"ok":true})");
  EXPECT_EQ(telegram_api_get(kBotToken, TgGetUpdates{.offset = 1, .timeout_secs = 0}), std::vector<TgUpdate>{});

  struct Case {
    std::string body;
    TelegramError error;
  };
  // A bare refusal is upstream here, not auth as with getMe. The word "unauthorized" alone still
  // makes it auth, and codes 409 and 429 count from the body although the HTTP status is 200.
  const std::vector<Case> cases = {
      {R"({"ok":false})", {"upstream", "getUpdates failed"}},
      {R"({"ok":false,"description":"unauthorized"})", {"auth", "unauthorized"}},  // no code known, not reworded
      {R"({"ok":false,"error_code":409,"description":"Conflict"})", {"conflict", "Conflict"}},
      {R"({"ok":false,"error_code":429,"description":"slow","parameters":{"retry_after":3}})", {"rate_limited", "slow", 3}},
  };
  for (const Case& c : cases) {
    reply(200, c.body);
    EXPECT_EQ(telegram_api_get(kBotToken, TgGetUpdates{.offset = 1, .timeout_secs = 0}).error(), c.error) << c.body;
  }
}

// The update lacks update_id, so the reply as a whole fails. Its 3 MiB text shows both that a body
// this large is read and that the error quotes just the start of it.
TEST_F(TelegramStandIn, AnUnreadableUpdateFailsTheWholeReplyWithABoundedExcerpt) {
  std::string body = R"({"ok":true,"result":[{"message":{"chat":{"id":1},"text":")";
  body += std::string(3 * 1024 * 1024, 'm');
  body += R"("}}]})";
  reply(200, body);
  auto updates = telegram_api_get(kBotToken, TgGetUpdates{.offset = 0, .timeout_secs = 0});
  ASSERT_FALSE(updates);
  EXPECT_EQ(updates.error().kind, "parse");
  const std::string& message = updates.error().message;
  EXPECT_TRUE(message.starts_with("getUpdates parse: missing field `update_id`")) << message.substr(0, 200);
  const std::size_t raw = message.find("; raw=");
  ASSERT_NE(raw, std::string::npos);
  // The size named is that of the whole body: 57 bytes before the text, 3145728 of text and 5
  // after it give 3145790.
  const std::string suffix = "… (" + std::to_string(body.size()) + " bytes in all)";
  // "; raw=" is 6 characters long, so the excerpt starts at raw + 6: the first 2048 bytes, then
  // the note on the size.
  EXPECT_EQ(message.substr(raw + 6), body.substr(0, 2048) + suffix);
}

// The location is on the same server, so following it would show up as a second request; the count
// of 1 shows that it was not fetched.
TEST_F(TelegramStandIn, RedirectsAreNotFollowed) {
  reply(testing::HttpResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}});
  auto me = telegram_api_get(kBotToken, TgGetMe{});
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error(), TelegramError("redirect_forbidden", "redirect limit reached before following the response"));
  EXPECT_EQ(server().requests().size(), 1u);
}

TEST_F(TelegramStandIn, AHaltBeforeTheCallSendsNothing) {
  reply(200, R"({"ok":true,"result":{"id":1}})");
  // The fixture's destructor releases this halt, so it does not reach the next test.
  engage_halt("test stop", false);
  EXPECT_EQ(telegram_api_get(kBotToken, TgGetMe{}).error(),
            TelegramError("halted", "outbound operation cancelled by global halt"));
  EXPECT_EQ(telegram_api_get(kBotToken, TgGetUpdates{}).error().kind, "halted");
  // Counting connections, not requests, shows that the halt is checked before a socket reaches the
  // server.
  EXPECT_EQ(server().connections(), 0u);
}

// Bad bases must fail before a connection is made; good ones are checked for how they are
// normalised.
TEST_F(TelegramStandIn, TheBaseMustBeAnHttpsUrl) {
  reply(200, R"({"ok":true,"result":{"id":1}})");
  const TelegramError invalid("invalid", "ORRIVEL_TELEGRAM_API_URL must be an https:// URL");
  // The plain http address carries the server's real port, so a client that accepted the scheme
  // would be seen connecting. The others lack a host, add a query or fragment, or use another
  // scheme.
  const std::vector<std::string> bads = {"http://api.telegram.test:" + std::to_string(server().port()), "https://",
                                         "https://api.telegram.test/?x=1", "https://api.telegram.test/#f", "ftp://x"};
  for (const std::string& bad : bads) {
    // Hides the fixture's value for one pass and restores it at the end of the pass.
    testing::ScopedEnv base("ORRIVEL_TELEGRAM_API_URL", bad);
    EXPECT_EQ(telegram_api_get(kBotToken, TgGetMe{}).error(), invalid) << bad;
  }
  EXPECT_EQ(server().connections(), 0u);

  for (const auto& [value, base] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "https://api.telegram.org"},
           {std::string(), "https://api.telegram.org"},
           {std::string("https://proxy.example/tg/"), "https://proxy.example/tg"},
           {std::string("https://proxy.example//"), "https://proxy.example/"}}) {
    testing::ScopedEnv env("ORRIVEL_TELEGRAM_API_URL", value);
    EXPECT_EQ(telegram_api_base(), base);
  }
}

// Needs no server: it checks how errors turn into JSON and into command errors. The strings are
// compared whole, so key order counts and an absent retry_after must leave no key, not a null.
TEST(TelegramErrors, ThePageSeesRetryAfterOnlyWhenPresent) {
  EXPECT_EQ(telegram_error_json(telegram_error("auth", "no")).dump(), R"({"kind":"auth","message":"no"})");
  EXPECT_EQ(telegram_error_json(TelegramError("rate_limited", "slow", 7)).dump(),
            R"({"kind":"rate_limited","message":"slow","retry_after":7})");
  // An outbound error converts with its kind and message kept and no retry_after added.
  EXPECT_EQ(TelegramError(OutboundError{"timeout", "late"}), telegram_error("timeout", "late"));
  const commands::CommandError bare = telegram_command_error(TelegramError("rate_limited", "slow", 7));
  // The command error must carry retry_after through at the top level, giving the same JSON as the
  // Telegram error it came from.
  EXPECT_EQ(commands::error_json(bare).dump(), R"({"kind":"rate_limited","message":"slow","retry_after":7})");
  EXPECT_EQ(bare.kind, "rate_limited");
  EXPECT_EQ(commands::error_json(telegram_command_error(telegram_error("io", "x"))).dump(), R"({"kind":"io","message":"x"})");
}

}  // namespace
}  // namespace orrivel::telegram_remote
