// channels.send as the agent meets it: one governed call per `dispatch` process against the test
// HOME, through the whole dispatcher, reaching loopback HTTPS stand-ins over the test network of
// --net: an authored adapter's endpoint, and the Telegram, Slack and Teams stand-ins of those
// bridges' own tests. A HOME admits 20 sends a minute; each test stays below that.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge/channels.h"
#include "bridge/email_remote.h"
#include "bridge/json_strict.h"
#include "bridge/keyring.h"
#include "channel_adapters/adapter_endpoint.h"
#include "microsoft_graph/teams_fixture.h"
#include "support/fake_program.h"
#include "support/fake_secret_tool.h"
#include "support/keyring.h"
#include "telegram_remote/send_fixture.h"
#include "telegram_remote/slack_stand_in.h"

namespace orrivel::channels {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct SendAnswer {
  int exit_code = -1;
  json out;
};

SendAnswer dispatch_send(const std::string& net_file, const std::string& channel, const std::string& text,
                         std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {ORRIVEL_DISPATCH_PATH, "--net", net_file};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"channels.send", json{{"channelId", channel}, {"text", text}}.dump()});
  auto r = testing::run_program(argv, {}, 60s);
  SendAnswer a{r.exit_code, json()};
  auto parsed = ::orrivel::json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  if (parsed) a.out = *parsed;
  return a;
}

json delivered(const std::string& channel, std::size_t chars) {
  return {{"channelId", channel}, {"chars", chars}, {"delivered", true}};
}
json refusal(std::string_view kind, std::string_view message) {
  return {{"kind", std::string(kind)}, {"message", std::string(message)}};
}

// ---- Authored adapters ----

class AdapterSend : public channel_adapters::endpoint_testing::AdapterEndpoint {
 protected:
  SendAnswer send(const std::string& channel, const std::string& text, std::vector<std::string> options = {}) {
    return dispatch_send(net_file(), channel, text, std::move(options));
  }
};

using channel_adapters::AdapterMethod;
using channel_adapters::endpoint_testing::kAdapterCredential;

TEST_F(AdapterSend, ATextReachesTheOwnerConversationWithTheCredentialAndIsCountedAsGiven) {
  seed_adapter(spec_of("send-chat"), "room-1");
  auto sent = send("send-chat", "héllo");
  EXPECT_EQ(sent.exit_code, 0);
  EXPECT_EQ(sent.out, delivered("send-chat", 5));

  // Outside values are escaped where they land: percent-encoded in the path, JSON in the body.
  seed_adapter(spec_of("send-chat"), "a/b?c\"d");
  EXPECT_EQ(send("send-chat", "hello").out, delivered("send-chat", 5));

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/send/room-1");
  EXPECT_EQ(header_values(seen[0], "authorization"), std::vector<std::string>{"Bearer " + kAdapterCredential});
  EXPECT_EQ(header_values(seen[0], "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen[0].body, R"({"chat":"room-1","text":"héllo"})");
  EXPECT_EQ(seen[1].target, "/send/a%2Fb%3Fc%22d");
  EXPECT_EQ(seen[1].body, R"({"chat":"a/b?c\"d","text":"hello"})");
}

TEST_F(AdapterSend, TheRequestFollowsItsMethodAndTheSendersRule) {
  seed_adapter(spec_of("send-get", AdapterMethod::GET), "room-1");
  seed_adapter(spec_of("send-put", AdapterMethod::PUT, {{"content-TYPE", "application/vnd.chat+json"}}), "room-1");
  seed_adapter(spec_of("send-post"), "room-1");
  EXPECT_EQ(send("send-get", "hello").out, delivered("send-get", 5));
  EXPECT_EQ(send("send-put", "hello").out, delivered("send-put", 5));
  // Only control markup: the placeholder goes out, the count is of what the agent gave.
  EXPECT_EQ(send("send-post", "<|end|>").out, delivered("send-post", 7));
  EXPECT_EQ(send("send-post", "  two <|x|>  words\n\n").out, delivered("send-post", 20));

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_TRUE(header_values(seen[0], "content-type").empty());
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(header_values(seen[1], "content-type"), std::vector<std::string>{"application/vnd.chat+json"});
  EXPECT_EQ(seen[2].body, R"x({"chat":"room-1","text":"(agent emitted only control markup; suppressed)"})x");
  EXPECT_EQ(seen[3].body, R"({"chat":"room-1","text":"two words"})");
}

TEST_F(AdapterSend, AnEndpointThatDoesNotAcceptTheTextIsUpstream) {
  seed_adapter(spec_of("send-fail"), "room-1");
  struct Case {
    std::string name;
    testing::HttpResponse response;
    std::string message;  // empty: the pinned client's own words
  };
  const std::vector<Case> cases = {
      {"redirect", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, ""},
      {"not found", {.status = 404, .body = "no such room"}, "adapter endpoint returned HTTP 404"},
      {"server error", {.status = 503}, "adapter endpoint returned HTTP 503"},
      {"2 MiB body", {.status = 200, .body = std::string(2 * 1024 * 1024, 'x')}, ""},
  };
  for (const auto& c : cases) {
    answer_with(c.response);
    auto sent = send("send-fail", "hello");
    EXPECT_EQ(sent.exit_code, 1) << c.name;
    EXPECT_EQ(sent.out["kind"], "upstream") << c.name << ": " << sent.out.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(sent.out["message"], c.message) << c.name;
    }
  }
  EXPECT_EQ(requests().size(), cases.size());  // one request each, the redirect not followed
}

TEST_F(AdapterSend, WhatCannotBeDeliveredNeverReachesTheEndpoint) {
  seed_adapter(spec_of("send-unbound"), std::nullopt);
  seed_adapter(spec_of("send-nokey"), "room-1", std::nullopt);
  const std::string known = "; known channels are telegram, slack, teams, email-in";
  struct Case {
    std::string channel;
    json answer;
  };
  const std::vector<Case> cases = {
      {"send-unbound", refusal("not_paired", "Chat Room has no owner conversation bound yet")},
      {"send-nokey", refusal("no_credential", "no stored credential for adapter send-nokey")},
      {"matrix", refusal("unknown_channel", "no channel named matrix" + known)},
  };
  for (const auto& c : cases) {
    auto sent = send(c.channel, "hello");
    EXPECT_EQ(sent.exit_code, 1) << c.channel;
    EXPECT_EQ(sent.out, c.answer) << c.channel;
  }
  EXPECT_TRUE(requests().empty());

  // Ids are compared byte for byte, so "Slack" is no built-in. The dispatcher's argument rule
  // admits only lower-case ids; the operation itself takes it for an adapter id, which the id
  // rule refuses before any file is read.
  auto capital = send_to_channel("Slack", "hello");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().kind, "invalid_spec");
  EXPECT_EQ(capital.error().message, "id may contain only lowercase letters, digits, and hyphens");
}

TEST_F(AdapterSend, AHaltWhileTheEndpointIsSlowIsTheHaltAtOnce) {
  seed_adapter(spec_of("send-slow"), "room-1");
  answer_with({.status = 200, .delay_before_headers = 10s});
  // The halt must come while the endpoint holds the request. How long the process takes to send it
  // (the keyring's turn among the other tests, its start) varies with the machine's load, so a
  // halt that came first is tried again later; each still lands well inside the endpoint's 10 s.
  for (const auto halt_after : {800ms, 2500ms, 6000ms}) {
    SCOPED_TRACE(halt_after.count());
    auto sent = send("send-slow", "hello", {"--halt-after", std::to_string(halt_after.count())});
    const auto ended = Clock::now();
    EXPECT_EQ(sent.exit_code, 1) << sent.out;
    const auto arrived = arrivals();
    if (arrived.empty()) continue;
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(sent.out, refusal("halted", "outbound operation cancelled by global halt"));
    // The halt's timer starts before the request goes out, so it struck at most `halt_after`
    // after the endpoint saw the request; the process has ended soon after, exit included, and
    // long before the endpoint would have answered.
    EXPECT_LT(ended - arrived[0], halt_after + 2s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended - arrived[0]).count() << " ms";
    return;
  }
  FAIL() << "every halt came before the request went out";
}

// A connect whose credential store is held while the adapter is removed and saved again at another
// endpoint (each in a `dispatch` process of its own): the credential given for the old endpoint is
// taken back, so once the new adapter is bound to an owner no send carries it.
TEST_F(AdapterSend, AConnectOverlappingARemovalAndANewSaveNeverSendsTheOldCredential) {
  testing::FakeSecretTool keyring;
  const std::string id = "send-swap";
  const std::string service = channel_adapters::adapter_credential_service(id);
  const std::string old_token = "OLD-ENDPOINT-TOKEN";
  channel_adapters::AdapterSpec old_spec = spec_of(id);
  old_spec.send.url = "https://old.example/send/{conversation}";
  const channel_adapters::AdapterSpec new_spec = spec_of(id);
  const auto dispatch_calls = [](const std::string& calls) {
    return testing::run_program({ORRIVEL_DISPATCH_PATH, "--session"}, calls, 60s);
  };
  const auto save_call = [](const channel_adapters::AdapterSpec& spec) {
    return "channels.adapter.save " + json{{"spec", channel_adapters::adapter_spec_value(spec)}}.dump() + "\n";
  };
  const auto saved = dispatch_calls(save_call(old_spec));
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;

  // Released by hand once both calls have answered; the limit only keeps a failed test short.
  keyring.hold("store", "service=" + service + ";", 60s);
  std::future<json> connected = std::async(std::launch::async, [&] {
    const auto ran = testing::run_program(
        {ORRIVEL_DISPATCH_PATH, "channels.connect", json{{"channelId", id}, {"secret", old_token}}.dump()}, {}, 120s);
    auto out = ::orrivel::json::parse_strict(ran.out);
    return out ? *out : json{{"unreadable", ran.out + ran.err}};
  });
  const auto storing = [&] {
    for (const auto& call : keyring.calls())
      if (call.verb == "store" && call.attributes.starts_with("service=" + service + ";")) return true;
    return false;
  };
  for (const auto until = Clock::now() + 60s; !storing() && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(storing());
  const auto replaced =
      dispatch_calls("channels.adapter.remove " + json{{"channelId", id}}.dump() + "\n" + save_call(new_spec));
  keyring.release("store");
  EXPECT_EQ(replaced.exit_code, 0) << replaced.out << replaced.err;
  EXPECT_NE(replaced.out.find(R"("removed":true)"), std::string::npos) << replaced.out;
  EXPECT_NE(replaced.out.find(R"("saved":true)"), std::string::npos) << replaced.out;

  EXPECT_EQ(connected.get(), refusal("unknown_channel", "no channel named " + id +
                                                            "; known channels are telegram, slack, teams, email-in"));
  EXPECT_EQ(keyring.entry(service, channel_adapters::kAdapterCredentialAccount), std::nullopt);
  const std::optional<channels::ChannelState> state = channels::next_step_hint(id);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->connected);
  EXPECT_FALSE(state->enabled);

  // Bound to an owner as pairing binds it, the adapter left as the connect left it.
  auto bound = channel_adapters::update_adapter_state(id, [](channel_adapters::AdapterState& bound_state) {
    bound_state.ownerConversation = "room-1";
    bound_state.ownerSender = "owner-sender";
  });
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_NE(send(id, "hello").out, delivered(id, 5));
  for (const auto& request : requests()) {
    EXPECT_EQ(request.body.find(old_token), std::string::npos) << request.body;
    for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(old_token), std::string::npos) << name;
  }
}

// ---- Telegram ----

using telegram_remote::send_testing::SendStandIn;

class TelegramSend : public SendStandIn {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  ~TelegramSend() override { telegram_remote::delete_telegram_bot_token(kBot); }

  void connect(telegram_remote::TelegramConfig config) {
    seed(config);
    ASSERT_TRUE(telegram_remote::store_telegram_bot_token(kBot, telegram_remote::send_testing::kSendToken));
  }

  static inline const std::string kBot = "channels_send_test_bot";
  testing::KeyringItemsLock keyring_lock{"channels-send-telegram"};
};

TEST_F(TelegramSend, ThePairedBotDeliversAndAnUnpairedOneAsksForAnOwnerFirst) {
  connect(paired_config(kBot));
  auto sent = dispatch_send(net_file(), "telegram", "héllo");
  EXPECT_EQ(sent.exit_code, 0);
  EXPECT_EQ(sent.out, delivered("telegram", 5));
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"héllo"});

  // Neither paired nor switched on: only the missing owner is named, with the list's next step.
  telegram_remote::TelegramConfig unpaired = paired_config(kBot);
  unpaired.ownerChatId.reset();
  unpaired.enabled = false;
  connect(unpaired);
  EXPECT_EQ(dispatch_send(net_file(), "telegram", "hello").out,
            refusal("not_paired",
                    "Telegram has no owner bound yet. Call channels.pair to mint a code, give it to the user to send "
                    "to the bot, then call channels.list to confirm pairing."));
  EXPECT_EQ(server().requests().size(), 1u);
}

// ---- Slack ----

using slack_remote::slack_testing::SlackStandIn;

class SlackSend : public SlackStandIn {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  ~SlackSend() override { static_cast<void>(keyring_delete("ai.orrivel.studio.slack.bot." + kTeam, kTeam)); }

  // The stand-in's paired workspace under a team id of this test's own, its token stored.
  void connect(const std::function<void(slack_remote::SlackConfig&)>& change = {}) {
    slack_remote::SlackConfig config = paired_slack_config();
    config.teamId = kTeam;
    if (change) change(config);
    seed_slack(config);
    ASSERT_TRUE(slack_remote::store_slack_bot_token(kTeam, slack_remote::slack_testing::kSlackToken));
  }

  static inline const std::string kTeam = "TCHANSEND";
  testing::KeyringItemsLock keyring_lock{"channels-send-slack"};
};

TEST_F(SlackSend, ThePairedWorkspaceDeliversToTheOwnerConversation) {
  connect();
  auto sent = dispatch_send(net_file(), "slack", "héllo <|end|>");
  EXPECT_EQ(sent.exit_code, 0);
  EXPECT_EQ(sent.out, delivered("slack", 13));
  EXPECT_EQ(posts(), (std::vector<std::pair<std::string, std::string>>{{"D07", "héllo"}}));
  const auto seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + slack_remote::slack_testing::kSlackToken);
}

TEST_F(SlackSend, APairedWorkspaceThatIsOffOrUnconnectedIsRefusedInOrder) {
  const std::vector<std::pair<std::function<void(slack_remote::SlackConfig&)>, std::string>> cases = {
      {[](slack_remote::SlackConfig& c) { c.enabled = false; },
       "Slack is disabled. Ask the user for the Bot User OAuth Token from their Slack app, call channels.connect "
       "for slack, then call channels.list to confirm it is enabled."},
      {[](slack_remote::SlackConfig& c) { c.enabled = false, c.teamId.reset(); },
       "Slack is disabled. Ask the user for the Bot User OAuth Token from their Slack app, call channels.connect "
       "for slack, then call channels.list to confirm it is enabled."},
      {[](slack_remote::SlackConfig& c) { c.teamId.reset(); },
       "Slack bot is not connected. Ask the user for the Bot User OAuth Token from their Slack app, call "
       "channels.connect for slack, then call channels.list to verify."},
  };
  for (const auto& [change, message] : cases) {
    connect(change);
    auto sent = dispatch_send(net_file(), "slack", "hello");
    EXPECT_EQ(sent.exit_code, 1) << message;
    EXPECT_EQ(sent.out, refusal("invalid", message));
  }
  EXPECT_TRUE(server().requests().empty());
}

// ---- Teams and e-mail-in ----

using teams_remote::teams_testing::TeamsStandIn;

class TeamsSend : public TeamsStandIn {};

TEST_F(TeamsSend, TheBoundSelfChatDeliversAndASwitchedOffOneIsRefused) {
  seed(bound_config());
  auto sent = dispatch_send(net_file(), "teams", "héllo");
  EXPECT_EQ(sent.exit_code, 0);
  EXPECT_EQ(sent.out, delivered("teams", 5));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, messages_target());
  EXPECT_EQ(::orrivel::json::parse_strict(seen[0].body).value_or(json()),
            (json{{"body", {{"contentType", "text"}, {"content", "héllo"}}}}));
  EXPECT_EQ(stored().sentLedger, std::vector<std::string>{"m1"});

  // Still paired (the self-chat is known), but off.
  teams_remote::TeamsConfig off = bound_config();
  off.enabled = false;
  seed(off);
  EXPECT_EQ(dispatch_send(net_file(), "teams", "hello").out,
            refusal("invalid", "Teams is disabled. Call channels.connect for teams, then call channels.list to "
                               "confirm it is enabled."));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(TeamsSend, EmailInOnlyReceivesAndWithoutAnOwnerSaysHowToGetOne) {
  auto unpaired = dispatch_send(net_file(), "email-in", "hello");
  EXPECT_EQ(unpaired.exit_code, 1);
  EXPECT_EQ(unpaired.out, refusal("not_paired",
                                  "Email has no owner bound yet. Call channels.connect to enable email-in and mint a "
                                  "subject token."));

  email_remote::EmailInConfig config;
  config.enabled = true;
  config.secretToken = "abcd2345";
  config.ownerAddress = "ada@example.org";
  ASSERT_TRUE(email_remote::save_email_in_config(config));
  auto paired = dispatch_send(net_file(), "email-in", "hello");
  EXPECT_EQ(paired.exit_code, 1);
  EXPECT_EQ(paired.out, refusal("send_not_supported", "email-in is inbound only; use mail.send to send email"));
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace orrivel::channels
