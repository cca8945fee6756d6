// Connecting a workspace and the poller as the page and the application meet them: `invoke --net`
// with the Slack stand-in and the secret-tool stand-in (`test_slack_poll` runs the poller's own
// body with its pauses recorded), and the owner pass in process where the job road needs the
// bridges' credential seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "bridge/jobs.h"
#include "bridge/jobs/store.h"
#include "bridge/operator_authorization/device_identity.h"
#include "lib/core/commands.h"
#include "pairing_budget/pairing_message_cases.h"
#include "support/stderr_capture.h"
#include "support/fake_program.h"
#include "support/fake_secret_tool.h"
#include "telegram_remote/slack_stand_in.h"

namespace orrivel::slack_remote::slack_testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kCode = "482916";

// Without a user the key is absent rather than null, which is how the tests build a message that
// names no sender.
json slack_message(const std::string& ts, std::optional<std::string> user, const std::string& text) {
  json m = {{"type", "message"}, {"ts", ts}, {"text", text}};
  if (user) m["user"] = *user;
  return m;
}

// A history page as Slack sends it: newest first.
std::string slack_history(std::vector<json> oldest_first) {
  // The vector is taken by value, so the reversal stays local and callers can list messages in the
  // order they were sent.
  std::reverse(oldest_first.begin(), oldest_first.end());
  return json{{"ok", true}, {"messages", oldest_first}}.dump();
}

// The fraction is fixed, so two messages in the same second would share a ts; callers give each
// message a second of its own. For second 100 the result is 100.000100.
std::string ts_at(std::uint64_t second) { return std::to_string(second) + ".000100"; }

struct Invoked {
  int exit_code = -1;
  json answer;
  std::string err;
};

class SlackPoll : public SlackStandIn {
 protected:
  SlackPoll() { keyring.set_entry(slack_token_service("T01"), "T01", kSlackToken); }

  Invoked invoke(const std::string& name, const std::string& args = "{}") {
    const testing::ProgramResult run =
        testing::run_program({ORRIVEL_INVOKE_PATH, "--net", net_file(), name, args}, {}, 60s);
    // Parsing without exceptions turns unreadable output into a discarded value. The comparison in
    // the test then fails and can print stderr, instead of an exception ending the test.
    return {run.exit_code, json::parse(run.out, nullptr, false), run.err};
  }
  // The answer gives the cycles run, whether the poller ended by itself and the pause in seconds
  // after each cycle. Two idle cycles without a pairing code would give pauses of [5,5].
  Invoked poll(int cycles) { return invoke("test_slack_poll", R"({"cycles":)" + std::to_string(cycles) + "}"); }

  // A failed load is reported here and yields a default object, so callers can read fields without
  // dereferencing an empty result.
  static SlackConfig stored() {
    auto config = load_config();
    EXPECT_TRUE(config) << config.error().message;
    return config ? *config : SlackConfig{};
  }
  // Connected and switched on, waiting for the owner to send the code.
  static SlackConfig awaiting_code(std::uint64_t issued) {
    // Starts from the paired configuration to keep the workspace fields and removes what pairing
    // sets. bindingGeneration stays, so a test can see that pairing replaces it.
    SlackConfig config = paired_slack_config();
    config.ownerUserId.reset();
    config.ownerChannelId.reset();
    config.lastTs.reset();
    config.pairingCode = kCode;
    config.pairingCodeIssuedAt = issued;
    return config;
  }
  // No log file means that nothing was audited and gives an empty list. A line that is not valid
  // JSON throws and fails the test.
  std::vector<json> audit_lines() const {
    std::vector<json> lines;
    const auto path = home.state_dir() / "audit.log.jsonl";
    if (!stdfs::exists(path)) return lines;
    std::istringstream in(testing::read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& request : server().requests()) out.push_back(request.target);
    return out;
  }

  testing::FakeSecretTool keyring;

 private:
  testing::ScopedEnv test_commands_{"ORRIVEL_INVOKE_TEST_COMMANDS", "1"};
};

// ---- Connecting ----

TEST_F(SlackPoll, ConnectChecksTheTokenAndStoresItTrimmed) {
  // The team id comes from this answer, so the token has to be checked before it can be stored
  // under T9.
  script({{"auth.test", R"({"ok":true,"team_id":"T9","team":"Acme","user_id":"UB9"})"}});
  const Invoked got = invoke("slack_connect", R"({"args":{"bot_token":"  xoxb-1-abc  "}})");
  ASSERT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;
  // The whole answer is compared, so a token that slipped into it would fail here.
  EXPECT_EQ(got.answer, json::parse(R"({"teamId":"T9","teamName":"Acme","botUserId":"UB9","ownerUserId":null,)"
                                    R"("enabled":true,"paired":false,"awaitingPairingCode":false})"));
  const auto seen = server().requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth.test");
  EXPECT_EQ(seen[0].body, "{}");
  // The header already carries the trimmed token, so the spaces are removed before the request and
  // not just before storing.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer xoxb-1-abc");
  EXPECT_NE(seen[0].header("Content-Type").find("application/json"), std::string::npos);
  EXPECT_EQ(keyring.entry(slack_token_service("T9"), "T9"), "xoxb-1-abc");
  const SlackConfig config = stored();
  EXPECT_EQ(config.teamId, "T9");
  EXPECT_TRUE(config.enabled);
}

TEST_F(SlackPoll, ConnectRefusalsTouchNeitherSlackNorTheKeyring) {
  const std::string not_a_bot_token =
      "expected a BOT token starting with `xoxb-` (from your Slack app's OAuth & Permissions page after installing "
      "to the workspace). User tokens (xoxp-) and app tokens (xapp-) won't work here.";
  // A file that is merely switched on, with no workspace in it, already counts as configured and
  // blocks a connect.
  SlackConfig only_enabled;
  only_enabled.enabled = true;
  struct Case {
    std::optional<SlackConfig> seeded;
    std::string token;
    std::string message;
  };
  // The prefix is case sensitive, so XOXB- is refused. A token of nothing but whitespace gets the
  // message for an empty one, which shows that trimming comes before the prefix check.
  const std::vector<Case> cases = {
      {std::nullopt, "xoxp-1", not_a_bot_token},
      {std::nullopt, "XOXB-1-abc", not_a_bot_token},
      {std::nullopt, " \t\n ", "bot_token is empty"},
      {paired_slack_config(), "xoxb-2-def", std::string(kSlackAlreadyConfigured)},
      {only_enabled, "xoxb-2-def", std::string(kSlackAlreadyConfigured)},
  };
  for (const Case& c : cases) {
    // The previous row may have left a file, and a row without a seed has to start with none.
    std::filesystem::remove(*slack_config_path());
    if (c.seeded) seed_slack(*c.seeded);
    const std::string before = c.seeded ? testing::read_file(*slack_config_path()) : "";
    const Invoked got = invoke("slack_connect", json{{"args", {{"bot_token", c.token}}}}.dump());
    EXPECT_EQ(got.exit_code, 1) << c.token;
    EXPECT_EQ(got.answer, (json{{"kind", "invalid"}, {"message", c.message}})) << c.token;
    EXPECT_EQ(c.seeded ? testing::read_file(*slack_config_path()) : "", before) << c.token;
  }
  // Checked once after all rows: each refusal was decided before auth.test was called.
  EXPECT_TRUE(server().requests().empty());

  // Slack's refusal stores nothing.
  std::filesystem::remove(*slack_config_path());
  script({{"auth.test", R"({"ok":false,"error":"invalid_auth"})"}});
  const Invoked got = invoke("slack_connect", R"({"args":{"bot_token":"xoxb-3-ghi"}})");
  EXPECT_EQ(got.answer, (json{{"kind", "auth"}, {"message", "invalid_auth"}}));
  EXPECT_FALSE(stdfs::exists(*slack_config_path()));
  // Other keyring calls are allowed; what matters is that a token Slack refused is not stored.
  for (const auto& call : keyring.calls()) EXPECT_NE(call.verb, "store");
}

// ---- The pairing scan ----

TEST_F(SlackPoll, UnpairedWithoutACodeOnlyWaits) {
  SlackConfig config = awaiting_code(0);
  // Both code fields go, so the bridge is enabled and has a token but has nothing to look for.
  // Each of the three cycles then pauses 5 s without a request.
  config.pairingCode.reset();
  config.pairingCodeIssuedAt.reset();
  seed_slack(config);
  const Invoked got = poll(3);
  EXPECT_EQ(got.answer, json::parse(R"({"cycles":3,"ended":false,"pauses":[5,5,5]})")) << got.err;
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(SlackPoll, TheCodeBindsItsSenderAndOnlyItsSender) {
  // Thirty seconds back puts the messages at issued + 1 to issued + 4 after the code but still in
  // the past, and well inside its lifetime.
  const std::uint64_t issued = now_secs() - 30;
  const SlackConfig before = awaiting_code(issued);
  seed_slack(before);
  // D0 is scanned first and holds no code. In D1 two bot messages carry the right code before the
  // real one does. Had the second of them counted, the owner would be U5, and had the first
  // counted, the cursor would be issued + 2 instead of issued + 4.
  script({{"conversations.list", R"({"ok":true,"channels":[{"id":"D0","user":"U0"},{"id":"D1","user":"U1"}]})"},
          {"conversations.history?channel=D0", slack_history({slack_message(ts_at(issued + 1), "U0", "hello")})},
          {"conversations.history?channel=D1",
           slack_history({json{{"type", "message"}, {"ts", ts_at(issued + 2)}, {"bot_id", "B1"}, {"text", kCode}},
                          json{{"type", "message"}, {"ts", ts_at(issued + 3)}, {"subtype", "bot_message"},
                               {"user", "U5"}, {"text", kCode}},
                          // No user on the message: the conversation's own.
                          json{{"type", "message"}, {"ts", ts_at(issued + 4)}, {"text", "my code is " + kCode}}})}});
  const Invoked got = poll(1);
  EXPECT_EQ(got.answer, json::parse(R"({"cycles":1,"ended":false,"pauses":[5]})")) << got.err;
  const SlackConfig after = stored();
  EXPECT_EQ(after.ownerUserId, "U1");
  EXPECT_EQ(after.ownerChannelId, "D1");
  // The cursor starts at the pairing message itself, so the code is not read again as the owner's
  // first request.
  EXPECT_EQ(after.lastTs, ts_at(issued + 4));
  ASSERT_TRUE(after.bindingGeneration);
  EXPECT_EQ(after.bindingGeneration->size(), 32u);
  // Pairing makes a new generation even though the configuration already had one.
  EXPECT_NE(after.bindingGeneration, before.bindingGeneration);
  EXPECT_FALSE(after.pairingCode || after.pairingCodeIssuedAt);
  const auto sent = posts();
  // One post in all: the hello in D0 and the bot messages got no reply.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "D1");
  EXPECT_TRUE(sent[0].second.starts_with("✓ Paired. You're now the authorized user for this bot.")) << sent[0].second;
  EXPECT_EQ(targets()[0], "/api/conversations.list?types=im&limit=200");
  EXPECT_EQ(targets()[1], "/api/conversations.history?channel=D0&limit=50");
}

TEST_F(SlackPoll, AWrongCodeIsChargedOnceAndOldMessagesNever) {
  const std::uint64_t issued = now_secs() - 30;
  seed_slack(awaiting_code(issued));
  // Of the four messages only the last is charged: the first is older than the code, the second
  // comes from a bot and the third has a subtype. All three cycles are served the same page, so a
  // charge for each reading would show as 3.
  script({{"conversations.list", R"({"ok":true,"channels":[{"id":"D1","user":"U1"}]})"},
          {"conversations.history?channel=D1",
           slack_history({// Sent to an earlier code, before this one existed.
                          slack_message(ts_at(issued - 100), "U1", "222222"),
                          json{{"type", "message"}, {"ts", ts_at(issued + 1)}, {"bot_id", "B1"}, {"text", "111111"}},
                          json{{"type", "message"}, {"ts", ts_at(issued + 2)}, {"subtype", "me_message"},
                               {"user", "U1"}, {"text", "111111"}},
                          slack_message(ts_at(issued + 3), "U1", "is it 333333?")})}});
  const Invoked got = poll(3);
  EXPECT_EQ(got.answer, json::parse(R"({"cycles":3,"ended":false,"pauses":[5,5,5]})")) << got.err;
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "D1");
  EXPECT_TRUE(sent[0].second.starts_with("✗ That's not the current code.")) << sent[0].second;
  // One wrong code is used up and 4 tries are left, so a conversation has 5 for a code.
  EXPECT_TRUE(sent[0].second.ends_with("then send the code here. 4 more tries from this conversation."))
      << sent[0].second;
  const SlackConfig after = stored();
  // The same mistake is counted twice, once for its sender and once for the code as a whole, and
  // the code stays valid.
  EXPECT_EQ(after.pairingAttempts, (std::vector<PairingAttemptRecord>{{"U1", 1}}));
  EXPECT_EQ(after.pairingFailedAttempts, 1u);
  EXPECT_EQ(after.pairingCode, kCode);
}

TEST_F(SlackPoll, APairingMessageTriesNoMoreCodesThanItsSenderAndTheCodeHaveLeft) {
  const std::uint64_t issued = now_secs() - 30;
  // Raised before each message, so each case sends one with a newer ts than the case before.
  std::uint64_t second = issued;
  for (const auto& c : pairing_budget::testing::pairing_message_cases(kCode)) {
    SCOPED_TRACE(c.label);
    SlackConfig awaiting = awaiting_code(issued);
    // A count of 0 is seeded as no record at all, not as a record holding zero.
    if (c.sender_wrong) awaiting.pairingAttempts = {{"U1", c.sender_wrong}};
    awaiting.pairingFailedAttempts = c.code_wide;
    seed_slack(awaiting);
    // Posts from earlier cases are still in the list, so only those from this index on belong to
    // the current case.
    const std::size_t sent_before = posts().size();
    script({{"conversations.list", R"({"ok":true,"channels":[{"id":"D1","user":"U1"}]})"},
            {"conversations.history?channel=D1", slack_history({slack_message(ts_at(++second), "U1", c.text)})}});
    const Invoked got = poll(1);
    ASSERT_EQ(got.exit_code, 0) << got.err;
    const SlackConfig after = stored();
    const auto sent = posts();
    // Holds the counts from before and after the poll, so the shared check can judge the change as
    // well as the end state.
    pairing_budget::testing::PairingSeen seen{.replies = {},
                                              .owner_bound = after.ownerUserId.has_value(),
                                              .code_kept = after.pairingCode.has_value(),
                                              .attempts_before = awaiting.pairingAttempts,
                                              .attempts = after.pairingAttempts,
                                              .failed_total_before = awaiting.pairingFailedAttempts,
                                              .failed_total = after.pairingFailedAttempts};
    for (std::size_t i = sent_before; i < sent.size(); ++i) seen.replies.push_back(sent[i].second);
    // The three texts are the openings of the replies for a match, for a conversation out of tries
    // and for a code out of tries.
    expect_pairing_end(c, seen,
                       {"✓ Paired. ", "✗ Still not the current code, and this conversation has used all",
                        "✗ That code is wrong, and this code has been guessed at"});
  }
}

TEST_F(SlackPoll, ACodeExpiresOnlyPastTenMinutes) {
  // With no conversations to read, a scan shows as a request and cannot change the configuration.
  script({{"conversations.list", R"({"ok":true,"channels":[]})"}});
  // The limit is 600 s. An age of 590 leaves the child ten seconds to start, and 601 is past the
  // limit from the outset. With unsigned seconds, now minus a later issue time would wrap to a
  // huge age, so now + 3600 checks that such a code is kept.
  const std::uint64_t now = now_secs();
  struct Case {
    std::uint64_t issued;
    bool scanned;
  };
  // A clock behind the issue second counts as no age at all.
  for (const Case c : {Case{now - 590, true}, Case{now + 3600, true}, Case{now - 601, false}}) {
    SlackConfig config = awaiting_code(c.issued);
    config.pairingAttempts = {{"U1", 2}};
    config.pairingFailedAttempts = 2;
    seed_slack(config);
    const std::size_t requests_before = server().requests().size();
    const Invoked got = poll(1);
    EXPECT_EQ(got.answer["pauses"], json::parse("[5]")) << got.err;
    EXPECT_EQ(server().requests().size() > requests_before, c.scanned) << c.issued;
    const SlackConfig after = stored();
    EXPECT_EQ(after.pairingCode.has_value(), c.scanned) << c.issued;
    // Expiry clears the attempt records together with the code; a live code keeps the two seeded
    // failures.
    EXPECT_EQ(after.pairingAttempts.empty(), !c.scanned) << c.issued;
    if (!c.scanned) {
      EXPECT_FALSE(after.pairingCodeIssuedAt);
    }
  }
  EXPECT_TRUE(posts().empty());
}

TEST_F(SlackPoll, FailedCyclesWaitByTheirKind) {
  struct Case {
    std::string error;
    std::string line;
    int pause;
  };
  // The two kinds differ in their wait: rate limiting gets 60 s, while another upstream error is
  // retried after the usual 5 s.
  const std::vector<Case> cases = {
      {"ratelimited", "[slack] poller: rate_limited ratelimited; retrying in 60s\n", 60},
      {"fatal_error", "[slack] poller: upstream fatal_error; retrying in 5s\n", 5},
  };
  for (const Case& c : cases) {
    // A fresh code makes the cycle scan, so it lists the conversations first and then fails on the
    // history request.
    seed_slack(awaiting_code(now_secs()));
    script({{"conversations.list", R"({"ok":true,"channels":[{"id":"D1","user":"U1"}]})"},
            {"conversations.history", json{{"ok", false}, {"error", c.error}}.dump()}});
    const Invoked got = poll(1);
    EXPECT_EQ(got.answer["pauses"], json::array({c.pause})) << got.err;
    EXPECT_NE(got.err.find(c.line), std::string::npos) << got.err;
  }
}

// ---- The paired bridge ----

TEST_F(SlackPoll, TheOwnerPassIsSilentOnIgnoredMessagesAndMovesTheCursor) {
  seed_slack(paired_slack_config());
  // Blank text, an edit and the bot's own words are passed over without a log line. The message
  // without a user is the one drop that is logged and audited.
  script({{"conversations.history?channel=D07",
           slack_history({slack_message("1700000000.000200", "U07", "  \n\t "),
                          json{{"type", "message"}, {"ts", "1700000000.000300"}, {"subtype", "message_changed"},
                               {"user", "U07"}, {"text", "edited"}},
                          slack_message("1700000000.000400", "UBOT", "my own words"),
                          slack_message("1700000000.000500", std::nullopt, "who sent me?"),
                          slack_message("1700000000.000600", "U07", "HELP "),
                          slack_message("1700000000.000700", "U07", "do x")})}});
  const Invoked got = poll(1);
  EXPECT_EQ(got.answer, json::parse(R"({"cycles":1,"ended":false,"pauses":[3]})")) << got.err;
  // Comparing the whole list also proves that nothing was posted, not even for HELP or do x. The
  // oldest parameter is the stored cursor, so the request asks for what came after it.
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/conversations.history?channel=D07&limit=50&oldest=1700000000.000100"});
  EXPECT_NE(got.err.find("[slack] dropping message from non-owner user (from=None, expected=Some(\"U07\"))\n"),
            std::string::npos)
      << got.err;
  // Searching again from at + 1 counts each occurrence once, so an unexpected extra line raises
  // the count.
  std::size_t slack_lines = 0;
  for (std::size_t at = got.err.find("[slack]"); at != std::string::npos; at = got.err.find("[slack]", at + 1))
    ++slack_lines;
  EXPECT_EQ(slack_lines, 2u) << got.err;  // the start and the one drop
  const auto audits = audit_lines();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["kind"], "slack.dropped_non_owner_user");
  EXPECT_EQ(audits[0]["severity"], "warning");
  EXPECT_EQ(audits[0]["details"], json::parse(R"({"channel":"D07","from_user":null,"owner_user_id":"U07"})"));
  const auto jobs_root = home.state_dir() / "jobs";
  EXPECT_TRUE(!stdfs::exists(jobs_root) || stdfs::is_empty(jobs_root));
  // The cursor passes the ignored messages too; otherwise the next cycle would fetch and drop them
  // again.
  EXPECT_EQ(stored().lastTs, "1700000000.000700");
}

TEST_F(SlackPoll, ARejectedTokenSwitchesTheBridgeOffUntilItIsSwitchedOn) {
  seed_slack(paired_slack_config());
  // The rejection arrives with HTTP status 200, so it has to be recognised from the body.
  reply(200, R"({"ok":false,"error":"token_revoked"})");
  const Invoked got = poll(3);
  // Three cycles were allowed but the first ended the poller, so no pause was recorded.
  EXPECT_EQ(got.answer, json::parse(R"({"cycles":1,"ended":true,"pauses":[]})")) << got.err;
  EXPECT_NE(got.err.find("[slack] poller: auth error (token_revoked); stopping\n[slack] poller exited\n"),
            std::string::npos)
      << got.err;
  const std::string reason = "Slack rejected the token (token_revoked). Reconnect the workspace to issue a new one.";
  SlackConfig off = stored();
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.disabledReason, reason);
  EXPECT_TRUE(off.disabledAt);
  // Switching itself off keeps the owner and the stored token, so the bridge can be switched on
  // again without a new pairing.
  EXPECT_EQ(off.ownerUserId, "U07");
  EXPECT_EQ(keyring.entry(slack_token_service("T01"), "T01"), kSlackToken);
  const auto audits = audit_lines();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["kind"], "slack.poller_self_disabled");
  EXPECT_EQ(audits[0]["summary"], "Slack poller switched itself off: " + reason);
  EXPECT_EQ(audits[0]["surface"], "slack");

  // Switching on clears the reason and starts a poller, which polls the owner's conversation.
  script({{"conversations.history", slack_history({})}});
  // From here the command runs in this process, so the poller does too. The earlier request is
  // still in the log, and growth beyond this count shows that the new poller has asked Slack.
  const std::size_t before = server().requests().size();
  commands::CommandRegistry registry;
  register_slack_remote_commands(registry);
  auto answer = registry.invoke_text("slack_set_enabled", R"({"args":{"enabled":true}})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, true);
  const SlackConfig on = stored();
  EXPECT_TRUE(on.enabled);
  EXPECT_FALSE(on.disabledReason || on.disabledAt);
  // The first request comes from the poller's own thread, so the test waits for it up to a limit
  // on the steady clock, which changes to the system time do not affect.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server().requests().size() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(server().requests().size(), before);
  EXPECT_TRUE(slack_poller_running());
  // Switched off, the poller ends at its next cycle (after its 3 s pause).
  SlackConfig off_again = stored();
  // The switch is made in the file alone, without a command, which shows that a running poller
  // reads the configuration again between cycles.
  off_again.enabled = false;
  seed_slack(off_again);
  const auto end_deadline = std::chrono::steady_clock::now() + 30s;
  while (slack_poller_running() && std::chrono::steady_clock::now() < end_deadline) std::this_thread::sleep_for(50ms);
  // The poller has to be gone before the fixture is torn down, or its thread would go on against
  // another test's home and server.
  EXPECT_FALSE(slack_poller_running());
}

TEST_F(SlackPoll, DisconnectForgetsTheWorkspaceAndKeepsTheRest) {
  SlackConfig config = paired_slack_config();
  config.pairingAttempts = {{"U9", 1}};
  config.pairingFailedAttempts = 1;
  config.disabledReason = "earlier";
  seed_slack(config);
  // Creates the conversation's history first, so its absence at the end shows that disconnecting
  // removed it.
  channel_routing::append_channel_history("slack:D07", "hello", "hi");
  const Invoked got = invoke("slack_disconnect");
  EXPECT_EQ(got.answer, true) << got.err;
  const SlackConfig after = stored();
  EXPECT_FALSE(after.teamId || after.teamName || after.botUserId || after.ownerUserId || after.ownerChannelId ||
               after.lastTs || after.pairingCode);
  EXPECT_FALSE(after.enabled);
  // The generation, the attempt counts and the disabled reason outlive the workspace;
  // disconnecting clears chosen fields and does not write a default configuration.
  EXPECT_EQ(after.bindingGeneration, kSlackGeneration);
  EXPECT_EQ(after.pairingAttempts, config.pairingAttempts);
  EXPECT_EQ(after.pairingFailedAttempts, 1u);
  EXPECT_EQ(after.disabledReason, "earlier");
  EXPECT_FALSE(keyring.entry(slack_token_service("T01"), "T01"));
  EXPECT_FALSE(stdfs::exists(*channel_routing::channel_history_path("slack:D07")));
}

TEST_F(SlackPoll, SetEnabledLeavesAnUnreadableFileAndSwitchingOffStartsNothing) {
  // An unreadable file has to be refused. Falling back to the default here would overwrite what is
  // left of the configuration.
  testing::write_file(*slack_config_path(), "{ broken");
  const Invoked refused = invoke("slack_set_enabled", R"({"args":{"enabled":true}})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.answer["kind"], "parse");
  EXPECT_TRUE(refused.answer["message"].get<std::string>().starts_with("parse config: ")) << refused.answer.dump();
  EXPECT_EQ(testing::read_file(*slack_config_path()), "{ broken");

  SlackConfig config = paired_slack_config();
  config.disabledReason = "Slack rejected the token (x). Reconnect the workspace to issue a new one.";
  config.disabledAt = 5;
  seed_slack(config);
  // Switching off clears the reason and time of an earlier self-disable as well, so these fields
  // do not say who switched the bridge off last.
  const Invoked off = invoke("slack_set_enabled", R"({"args":{"enabled":false}})");
  EXPECT_EQ(off.answer, false) << off.err;
  // The start line would show a poller that was launched just to find the bridge disabled.
  EXPECT_EQ(off.err.find("[slack] poller starting"), std::string::npos) << off.err;
  const SlackConfig after = stored();
  EXPECT_FALSE(after.enabled || after.disabledReason || after.disabledAt);
  EXPECT_TRUE(server().requests().empty());
}

// ---- In process ----

using SlackCursor = SlackPoll;

TEST_F(SlackCursor, TheCursorIsComparedAsANumberAndNeverMovesBack) {
  struct Case {
    std::optional<std::string> cursor;
    std::string ts;
    std::optional<std::string> after;
  };
  // In the first row a text comparison would rank 1.50 above 1.5 and move the cursor; as numbers
  // they are equal, so the stored spelling stays.
  const std::vector<Case> cases = {
      {"1.5", "1.50", "1.5"},        // the same number written otherwise
      {"not a ts", "2.0", "2.0"},    // a cursor that is no number is replaced
      {"3.0", "2.5", "3.0"},         // never backwards
      {"1.0", "1.2x", "1.0"},        // a ts that is no number moves nothing
      {std::nullopt, "4.25", "4.25"},
  };
  for (const Case& c : cases) {
    SlackConfig config = paired_slack_config();
    config.lastTs = c.cursor;
    seed_slack(config);
    // The blank text is ignored by the owner pass, which leaves the cursor as the one thing that
    // can change.
    script({{"conversations.history", slack_history({slack_message(c.ts, "U07", "   ")})}});
    ASSERT_TRUE(handle_slack_message(kSlackToken, config)) << c.ts;
    EXPECT_EQ(stored().lastTs, c.after) << c.ts;
  }
  // A failed history request leaves everything as it was.
  SlackConfig config = paired_slack_config();
  seed_slack(config);
  reply(200, R"({"ok":false,"error":"ratelimited"})");
  // The pass returns the failure to its caller and leaves the cursor alone, so a later pass asks
  // for the same messages again.
  const Status failed = handle_slack_message(kSlackToken, config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "rate_limited");
  EXPECT_EQ(stored().lastTs, config.lastTs);
}

// Sets up the owner pass in this process with fixed credentials and a runner that records each job
// as one line of token, channel and job id. The runner is called away from the test's thread, so
// the mutex guards the list on both sides.
class SlackJobRoad : public SlackPoll {
 protected:
  SlackJobRoad() {
    // The receipts and the seal need the device's own identity.
    auto device = ensure_device_identity();
    EXPECT_TRUE(device) << device.error().message;
    channel_bridge::BridgeCredentialSources sources;
    sources.reply = [] { return std::expected<TenantCredential, WizardError>(TenantCredential{"tenant-9", "bearer-9"}); };
    sources.job_seal = sources.reply;
    channel_bridge::set_bridge_credential_sources_for_testing(sources);
    // The stored function keeps a pointer to this fixture, so it must not outlive it.
    set_slack_job_runner([this](const std::string& token, const std::string& channel, const std::string& job) {
      std::lock_guard hold(mutex_);
      runs_.push_back(token + " " + channel + " " + job);
    });
    seed_slack(paired_slack_config());
  }
  // Removes the runner before the mutex and the list it uses are destroyed.
  ~SlackJobRoad() override { set_slack_job_runner(nullptr); }

  // Returns a copy made under the lock, so the caller can read it while the runner adds more.
  std::vector<std::string> runs() {
    std::lock_guard hold(mutex_);
    return runs_;
  }
  static std::vector<jobs::Job> stored_jobs() {
    auto store = jobs::open_default();
    auto all = jobs::list_jobs(*store);
    return all ? *all : std::vector<jobs::Job>{};
  }

  // 58 letters and three two-byte ones: 61 scalar values.
  const std::string goal_ = std::string(58, 'x') + "ééé";

 private:
  std::mutex mutex_;
  std::vector<std::string> runs_;
};

TEST_F(SlackJobRoad, AnAcknowledgedJobIsHandedToTheRunner) {
  // The space after the goal must not reach the summary, where it would count as one more
  // character.
  script({{"conversations.history", slack_history({slack_message("1700000000.000900", "U07", goal_ + " ")})}});
  ASSERT_TRUE(handle_slack_message(kSlackToken, paired_slack_config()));
  const auto jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 1u) << (posts().empty() ? "nothing posted" : posts()[0].second);
  EXPECT_EQ(jobs[0].origin, jobs::JobOrigin::slack);
  EXPECT_EQ(jobs[0].chatId, "D07");
  // The limit is 60 scalar values: 58 letters and two é fit, and the third é, the 61st, gives way
  // to the ellipsis. Counted in bytes, the goal would be 64 long and would be cut earlier.
  EXPECT_EQ(jobs[0].summary, "Slack: " + std::string(58, 'x') + "éé…");
  EXPECT_EQ(jobs[0].status, jobs::JobStatus::pending);
  // The id is made during the pass, so the expected text can be built only after reading the job
  // from the store.
  const std::string ack = "▶ working on it (job " + jobs[0].id + "). I'll reply when it's done.";
  EXPECT_EQ(posts(), (std::vector<std::pair<std::string, std::string>>{{"D07", ack}}));
  // The pass returns before the runner is sure to have been called, so the test waits for the
  // first entry up to a limit.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runs().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs(), std::vector<std::string>{kSlackToken + " D07 " + jobs[0].id});
  const auto history = channel_routing::channel_history_path("slack:D07");
  ASSERT_TRUE(history && stdfs::exists(*history));
  // The acknowledgement is also recorded in the conversation's history, not just posted.
  EXPECT_NE(testing::read_file(*history).find(ack), std::string::npos);
  EXPECT_EQ(stored().lastTs, "1700000000.000900");
}

TEST_F(SlackJobRoad, ARefusedAckCancelsTheJobAndRunsNothing) {
  // The history request succeeds and anything else gets a 400, so the job is created and its
  // acknowledgement then fails.
  answer_with([](std::size_t, const testing::HttpRequest& request) {
    if (request.target.starts_with("/api/conversations.history"))
      return slack_ok(slack_history({slack_message("1700000000.000900", "U07", "do x")}));
    return testing::HttpResponse{.status = 400};
  });
  // A failed acknowledgement does not fail the pass; its effect is on the job, which ends as
  // cancelled.
  ASSERT_TRUE(handle_slack_message(kSlackToken, paired_slack_config()));
  const auto jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, jobs::JobStatus::cancelled);
  // There is no event to wait for when nothing should happen, so a short pause gives a wrongly
  // started runner time to record its call.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(stdfs::exists(*channel_routing::channel_history_path("slack:D07")));
}

// Without a runner of the test's own, the job goes to the channel job runner's Slack row.
TEST_F(SlackJobRoad, TheChannelRunnerTellsTheOwnerOfAMissingModelCredential) {
  // Clearing the runner set by the fixture selects the default one. The sources below are a new
  // object and replace the fixture's whole set, which is why reply and job_seal are filled in
  // again.
  set_slack_job_runner(nullptr);
  channel_bridge::BridgeCredentialSources sources;
  sources.reply = [] { return std::expected<TenantCredential, WizardError>(TenantCredential{"tenant-9", "bearer-9"}); };
  sources.job_seal = sources.reply;
  // The source succeeds but its credential has an empty second value. The runner must treat that
  // like having none and report it before doing any work.
  sources.model = [] { return std::expected<TenantCredential, WizardError>(TenantCredential{"tenant-9", ""}); };
  channel_bridge::set_bridge_credential_sources_for_testing(sources);
  script({{"conversations.history", slack_history({slack_message("1700000000.000900", "U07", "do x")})}});
  // Capturing starts before the pass, because the runner may write its line before
  // handle_slack_message returns.
  const orrivel::testing::StderrCapture captured;
  ASSERT_TRUE(handle_slack_message(kSlackToken, paired_slack_config()));
  const auto jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const std::string line =
      "[slack] job " + jobs[0].id + " failed: creds auth no Lumivane credentials saved (sign up first)\n";
  // The line comes from the runner's thread, so it is awaited rather than read at once.
  const std::string err = captured.wait_for(line);
  EXPECT_NE(err.find(line), std::string::npos) << err;
  const auto sent = posts();
  // The first post is the acknowledgement and the second the failure notice, so the owner is not
  // left waiting for a job that cannot run.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, "✗ Job needs Lumivane creds: auth no Lumivane credentials saved (sign up first)");
}

}  // namespace
}  // namespace orrivel::slack_remote::slack_testing
