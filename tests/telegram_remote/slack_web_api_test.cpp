// The Slack Web API client against the loopback stand-in for slack.test: the error kinds of
// Slack's error strings, the reply records and their fallbacks, statuses outside 2xx, the request
// shapes byte for byte, the reversed history, the halt and the base address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bridge/text.h"
#include "telegram_remote/slack_stand_in.h"

namespace orrivel::slack_remote::slack_testing {
namespace {

using std::chrono::milliseconds;

std::vector<std::string> ts_of(const std::vector<SlackMessage>& messages) {
  std::vector<std::string> out;
  for (const SlackMessage& m : messages) out.push_back(m.ts.value_or("<none>"));
  return out;
}

Result<SlackAuthTest> auth_test() {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(lease.error());
  const std::string body = TRY(slack_api_post_json(kSlackToken, "auth.test", "{}", *lease));
  return read_slack_auth_test(body);
}

Result<SlackConversationsList> conversations_list() {
  const std::string body = TRY(slack_api_get(kSlackToken, "conversations.list", "types=im&limit=200"));
  return read_slack_conversations_list(body);
}

using SlackWebApi = SlackStandIn;

TEST_F(SlackWebApi, SlackErrorStringsMapExactlyToKinds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not_authed", "auth"},           {"invalid_auth", "auth"},      {"token_revoked", "auth"},
      {"token_expired", "auth"},        {"account_inactive", "auth"},  {"ratelimited", "rate_limited"},
      {"rate_limited", "rate_limited"}, {"missing_scope", "invalid"},  {"no_permission", "invalid"},
      {"not_in_channel", "invalid"},    {"channel_not_found", "invalid"},
      // Exact and case-sensitive: anything else is the service's own trouble.
      {"Invalid_Auth", "upstream"},     {"invalid_auth ", "upstream"}, {"ratelimit", "upstream"},
      {"fatal_error", "upstream"},      {"", "upstream"},
  };
  for (const auto& [error, kind] : cases) {
    reply(200, nlohmann::json{{"ok", false}, {"error", error}}.dump());
    auto checked = auth_test();
    ASSERT_FALSE(checked) << error;
    EXPECT_EQ(checked.error(), (ErrorRecord{kind, error})) << error;
  }
}

TEST_F(SlackWebApi, RepliesTakeTheirFallbacksAndDefaults) {
  reply(200, R"({"ok":false})");
  EXPECT_EQ(auth_test().error(), (ErrorRecord{"upstream", "auth failed"}));
  EXPECT_EQ(conversations_list().error(), (ErrorRecord{"upstream", "conversations.list failed"}));
  EXPECT_EQ(slack_conversation_history(kSlackToken, "D07", std::nullopt).error(),
            (ErrorRecord{"upstream", "conversations.history failed"}));

  for (const char* body : {R"({"ok":true})", R"({"ok":true,"channels":null,"messages":null,"error":null})"}) {
    reply(200, body);
    auto list = conversations_list();
    ASSERT_TRUE(list) << body << ": " << list.error().message;
    EXPECT_TRUE(list->channels.empty());
    auto history = slack_conversation_history(kSlackToken, "D07", std::nullopt);
    ASSERT_TRUE(history) << body << ": " << history.error().message;
    EXPECT_TRUE(history->empty());
  }

  reply(200, R"({"ok":true,"team_id":"T01","team":"Orrivel","user_id":"UBOT","url":"https://x/","extra":{"a":1}})");
  EXPECT_EQ(auth_test(), (SlackAuthTest{true, "T01", "Orrivel", "UBOT", std::nullopt}));

  reply(200, R"({"ok":true,"channels":[{"id":"D1","user":"U1","is_im":true},{"id":"D2","user":null}]})");
  EXPECT_EQ(conversations_list()->channels, (std::vector<SlackIm>{{"D1", "U1"}, {"D2", std::nullopt}}));

  // A message may carry none of its fields.
  reply(200, R"({"ok":true,"messages":[{},{"ts":"5.1","type":"message","subtype":"bot_message","bot_id":"B1",
                 "user":"U1","text":"hi","blocks":[]}]})");
  auto history = slack_conversation_history(kSlackToken, "D07", std::nullopt);
  ASSERT_TRUE(history) << history.error().message;
  EXPECT_EQ(*history, (std::vector<SlackMessage>{{"5.1", "message", "bot_message", "B1", "U1", "hi"}, SlackMessage{}}));
}

TEST_F(SlackWebApi, AnUnreadableReplyFailsWithTheMethodsPrefix) {
  struct Case {
    std::string body;
    std::string method;  // whose reply it is
    std::string start;   // of the message after the prefix
  };
  const std::vector<Case> cases = {
      {"<html>oops</html>", "auth.test", "expected value"},
      {R"({"team_id":"T1"})", "auth.test", "missing field `ok`"},
      {R"({"ok":"yes"})", "auth.test", "invalid type: string"},
      {R"({"ok":true,"channels":[{"id":"D1"},{"user":"U2"}]})", "conversations.list", "missing field `id`"},
      {R"({"ok":true,"channels":{}})", "conversations.list", "invalid type: map"},
      {R"({"ok":true,"messages":[{"ts":5}]})", "conversations.history", "invalid type: integer"},
      {R"([])", "conversations.history", "invalid type: sequence"},
  };
  for (const Case& c : cases) {
    reply(200, c.body);
    Result<void> outcome;
    if (c.method == "auth.test") {
      auto r = auth_test();
      if (!r) outcome = fail(r.error());
    } else if (c.method == "conversations.list") {
      auto r = conversations_list();
      if (!r) outcome = fail(r.error());
    } else {
      auto r = slack_conversation_history(kSlackToken, "D07", std::nullopt);
      if (!r) outcome = fail(r.error());
    }
    ASSERT_FALSE(outcome) << c.body;
    EXPECT_EQ(outcome.error().kind, "parse") << c.body;
    EXPECT_TRUE(outcome.error().message.starts_with(c.method + " parse: " + c.start))
        << c.body << ": " << outcome.error().message;
  }
}

TEST_F(SlackWebApi, StatusesOutside2xxAreUpstreamAndRedirectsAreRefused) {
  // The body's own error word and the retry hint are not looked at.
  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 429, .headers = {{"Retry-After", "30"}},
                                 .body = R"({"ok":false,"error":"ratelimited"})"};
  });
  EXPECT_EQ(auth_test().error(), (ErrorRecord{"upstream", "Slack API returned HTTP 429"}));
  reply(503, "busy");
  EXPECT_EQ(slack_conversation_history(kSlackToken, "D07", std::nullopt).error(),
            (ErrorRecord{"upstream", "Slack API returned HTTP 503"}));

  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 302, .headers = {{"Location", "/api/elsewhere"}}};
  });
  const std::size_t before = server().requests().size();
  auto redirected = slack_conversation_history(kSlackToken, "D07", std::nullopt);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().kind, "redirect_forbidden") << redirected.error().message;
  EXPECT_EQ(server().requests().size(), before + 1);

  // A 2xx body is text, bad UTF-8 replaced.
  reply(200, "{\"ok\":true,\"note\":\"a\xff\"}");
  EXPECT_EQ(slack_api_get(kSlackToken, "api.test", "x=1"), "{\"ok\":true,\"note\":\"a\xEF\xBF\xBD\"}");
}

TEST_F(SlackWebApi, RequestsAreShapedByteForByte) {
  reply(200, R"({"ok":true,"messages":[{"ts":"3"},{"ts":"2"},{"ts":"1"}]})");
  auto plain = slack_conversation_history(kSlackToken, "D07", std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(ts_of(*plain), (std::vector<std::string>{"1", "2", "3"}));
  auto later = slack_conversation_history(kSlackToken, "D07", std::string("1700000000.000100"));
  ASSERT_TRUE(later) << later.error().message;
  ASSERT_TRUE(auth_test());

  const auto seen = server().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/conversations.history?channel=D07&limit=50");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(seen[1].target, "/api/conversations.history?channel=D07&limit=50&oldest=1700000000.000100");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].target, "/api/auth.test");
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[2].header("content-type"), "application/json");

  // The bearer header is the only one of the bridge's own: every other is the transport's.
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + kSlackToken);
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(text::ascii_lower(name));
    std::vector<std::string> transport = {"host", "accept", "authorization"};
    if (request.method == "POST") transport.insert(transport.end(), {"content-type", "content-length"});
    std::sort(names.begin(), names.end());
    std::sort(transport.begin(), transport.end());
    EXPECT_EQ(names, transport) << request.method;
  }
}

TEST_F(SlackWebApi, AHaltWhileInFlightDiscardsTheAnswer) {
  answer_with([](std::size_t, const testing::HttpRequest&) {
    testing::HttpResponse late = slack_ok(R"({"ok":true,"messages":[{"ts":"1"}]})");
    late.delay_before_headers = milliseconds(500);
    return late;
  });
  const ErrorRecord halted{"halted", "outbound operation cancelled by global halt"};
  for (const bool post : {false, true}) {
    release_halt();
    std::thread halter([&] {
      std::this_thread::sleep_for(milliseconds(100));
      engage_halt("test halt", false);
    });
    Result<void> outcome;
    if (post) {
      if (auto r = auth_test(); !r) outcome = fail(r.error());
    } else if (auto r = slack_conversation_history(kSlackToken, "D07", std::nullopt); !r) {
      outcome = fail(r.error());
    }
    halter.join();
    ASSERT_FALSE(outcome) << (post ? "POST" : "GET");
    EXPECT_EQ(outcome.error(), halted) << (post ? "POST" : "GET");
  }

  // Under the halt nothing leaves at all.
  const std::size_t connections = server().connections();
  EXPECT_EQ(slack_conversation_history(kSlackToken, "D07", std::nullopt).error(), halted);
  EXPECT_EQ(auth_test().error(), halted);
  EXPECT_EQ(server().connections(), connections);
}

TEST_F(SlackWebApi, TheTokenAppearsInNoErrorOrLine) {
  ::testing::internal::CaptureStderr();
  std::vector<ErrorRecord> errors;
  reply(200, R"({"ok":false,"error":"invalid_auth"})");
  errors.push_back(auth_test().error());
  reply(401, "Bearer " + kSlackToken);
  errors.push_back(auth_test().error());
  reply(200, "not json " + kSlackToken);
  errors.push_back(conversations_list().error());
  {
    testing::ScopedEnv unreachable("ORRIVEL_SLACK_API_URL", "https://nowhere.slack.test");
    errors.push_back(conversations_list().error());
  }
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find(kSlackToken), std::string::npos) << lines;
  for (const ErrorRecord& error : errors) EXPECT_EQ(error.message.find(kSlackToken), std::string::npos) << error.message;
  EXPECT_EQ(errors[0], (ErrorRecord{"auth", "invalid_auth"}));
}

TEST_F(SlackWebApi, TheBaseMustBeAnHttpsUrl) {
  const ErrorRecord invalid{"invalid", "ORRIVEL_SLACK_API_URL must be an https:// URL"};
  const std::size_t connections = server().connections();
  for (const std::string& bad : {"http://slack.test:" + std::to_string(server().port()), std::string("https://"),
                                std::string("https://slack.test/?x=1"), std::string("ftp://slack.test")}) {
    testing::ScopedEnv base("ORRIVEL_SLACK_API_URL", bad);
    EXPECT_EQ(conversations_list().error(), invalid) << bad;
    EXPECT_EQ(auth_test().error(), invalid) << bad;
  }
  EXPECT_EQ(server().connections(), connections);
  for (const auto& [value, base] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "https://slack.com"}, {std::string(), "https://slack.com"},
           {std::string("https://proxy.example/slack/"), "https://proxy.example/slack"}}) {
    testing::ScopedEnv env("ORRIVEL_SLACK_API_URL", value);
    EXPECT_EQ(slack_api_base(), base);
  }
}

}  // namespace
}  // namespace orrivel::slack_remote::slack_testing
