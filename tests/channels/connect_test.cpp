// channels.connect as the agent calls it through `dispatch`: the order of its refusals, the
// already-connected test, e-mail-in's subject token handed out once, an adapter's credential in
// the session keyring, the bot set-ups against the Bot API and Slack stand-ins, and the halt.
#include <filesystem>
#include <regex>

#include "bridge/channels.h"
#include "bridge/email_remote.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "bridge/microsoft_graph.h"
#include "bridge/slack_remote.h"
#include "bridge/telegram_remote.h"
#include "channels/channel_calls.h"
#include "microsoft_graph/email_in_fixture.h"
#include "support/fake_secret_tool.h"
#include "support/keyring.h"
#include "telegram_remote/send_fixture.h"
#include "telegram_remote/slack_stand_in.h"

namespace orrivel::channel_testing {
namespace {

using nlohmann::json;

const std::string kConnectTool = "channels.connect";
const std::string kPairNextStep =
    "Call channels.pair to mint a code, give it to the user to send to the bot, then call channels.list to confirm "
    "pairing.";
const std::string kSlackPairNextStep =
    "Call channels.pair to mint a code, give it to the user to DM to the app, then call channels.list to confirm "
    "pairing.";
// For an adapter the note and the state's nextStep are different sentences, whereas the bot
// set-ups repeat one sentence in both places.
const std::string kAdapterPairNote = "Credential stored. Call channels.pair next to bind an owner.";

// Without a secret the key is left out altogether rather than sent as null.
json connect_args(const std::string& id, std::optional<std::string> secret = std::nullopt) {
  json args = {{"channelId", id}};
  if (secret) args["secret"] = *secret;
  return args;
}

// The state a successful connect reports. The account and next step are JSON values so that a test
// can expect null: a channel that is already paired has no next step.
json connected_state(const std::string& id, const std::string& name, bool paired, bool enabled, json account,
                     json next) {
  return {{"channelId", id},     {"displayName", name},        {"connected", true},
          {"paired", paired},    {"enabled", enabled},         {"awaitingPairing", false},
          {"account", account},  {"nextStep", std::move(next)}};
}

class ChannelConnect : public ChannelCallTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
};

TEST_F(ChannelConnect, RefusalsComeInOrderBeforeAnyChannelIsTouched) {
  // Taken from the table, so that rewording the prompt there does not break the expected refusal
  // below.
  const std::string telegram_prompt(channels::first_secret_field(*channels::find_built_in_channel("telegram"))->prompt);
  struct Case {
    json args;
    json want;
  };
  const std::vector<Case> cases = {
      // The Teams refusal comes only after the secret rule.
      {connect_args("teams"),
       refusal("step_up_required",
               "Enabling Teams expands delegated Chat.ReadWrite access; use channels.enableTeams so exact-action "
               "owner approval is enforced.")},
      {connect_args("teams", "abc"),
       refusal("secret_not_accepted",
               "Microsoft Teams rides the Microsoft account already connected in Settings and has no separate "
               "credential. Complete OAuth there if needed, then call channels.connect for teams without a secret.")},
      {connect_args("email-in", "abc"),
       refusal("secret_not_accepted",
               "Email rides the Microsoft account already connected in Settings and has no separate credential. "
               "Complete OAuth there if needed, then call channels.connect for email-in without a secret.")},
      {connect_args("telegram"), refusal("secret_required", "Telegram needs a bot token. " + telegram_prompt)},
      {connect_args("nope", "abc"),
       refusal("unknown_channel", "no channel named nope; known channels are telegram, slack, teams, email-in")},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(tool_line(kConnectTool, c.args));
  // Five calls fit in one session under the limit of six a minute; two more cases would need a
  // second HOME.
  const Dispatched got = session(lines);
  // Answers are matched to cases by position. dispatch_calls pads a short result to the number of
  // calls, so the index stays valid even when the process stopped early.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got.answers[i], cases[i].want) << cases[i].args;
  // A refusal must come before any state is written, so neither channel may have left a trace on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "teams"));
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "telegram" / "config.json"));
}

TEST_F(ChannelConnect, AConnectedBotKeepsItsTokenWhenOfferedANewOne) {
  testing::KeyringItemsLock slot("channel-connect-bots");
  const std::string slack_service = slack_remote::slack_token_service("T0123");
  ASSERT_TRUE(keyring_store(slack_service, "T0123", "xoxb-old"));
  seed("slack/config.json", {{"teamId", "T0123"}, {"teamName", "Acme"}, {"enabled", true},
                             {"createdAt", 1797552000}, {"updatedAt", 1797552000}});
  // Telegram is seeded switched off, and this test stores no token for it, yet the answer below
  // must still treat it as connected.
  seed("telegram/config.json", {{"botUsername", "orrivel_bot"}, {"botId", 42}, {"enabled", false},
                                {"createdAt", 1797552000}, {"updatedAt", 1797552000}});
  // The files are kept as raw text, so even a rewrite with equal values but another layout or a
  // newer updatedAt would show up.
  const std::string slack_before = testing::read_file(home.state_dir() / "slack" / "config.json");
  const std::string telegram_before = testing::read_file(home.state_dir() / "telegram" / "config.json");

  // The offered Telegram token has the same shape as the one TelegramConnect gets accepted, so the
  // refusal is about replacement and not about a malformed token.
  const Dispatched got = session({tool_line(kConnectTool, connect_args("slack", "xoxb-new-1-abc")),
                                  tool_line(kConnectTool, connect_args("telegram", "123456:" + std::string(35, 'n')))});
  EXPECT_EQ(got.answers[0], refusal("credential_replacement_requires_step_up",
                                    "Slack is already connected. Replacing its credential is an account change and "
                                    "requires exact-action approval."));
  EXPECT_EQ(got.answers[1], refusal("credential_replacement_requires_step_up",
                                    "Telegram is already connected. Replacing its credential is an account change "
                                    "and requires exact-action approval."));
  EXPECT_EQ(keyring_entry(slack_service, "T0123"), "xoxb-old");
  EXPECT_EQ(testing::read_file(home.state_dir() / "slack" / "config.json"), slack_before);
  EXPECT_EQ(testing::read_file(home.state_dir() / "telegram" / "config.json"), telegram_before);
  static_cast<void>(keyring_delete(slack_service, "T0123"));
}

// Adds a connected Microsoft account to the keyring set-up, since e-mail-in has no credential of
// its own and takes its owner from that account.
class EmailInConnect : public ChannelConnect {
 protected:
  void SetUp() override {
    ChannelConnect::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function only, so without
    // this check the seeding would carry on and write to the keyring.
    if (IsSkipped() || HasFatalFailure()) return;
    // Taken here rather than at construction, so that a filled slot_ also tells TearDown that
    // there may be tokens to delete. TearDown runs even after a skipped SetUp.
    slot_.emplace("microsoft-tokens");
    ASSERT_TRUE(keyring_store(microsoft_graph::kTokensService, microsoft_graph::kTokensAccount,
                              microsoft_graph::encode_stored_tokens(
                                  {"at-fresh", "rt-1", 4'000'000'000, "ada@example.org", "Ada", 10, 20,
                                   std::vector<std::string>{"User.Read", "Mail.ReadWrite"}})));
    // The account is written with capitals while the stored tokens hold the lower-case address.
    // The tests expect the spelling given here to be the one reported.
    email_remote::email_testing::write_microsoft_account(kOwner);
  }
  void TearDown() override {
    if (slot_) static_cast<void>(keyring_delete(microsoft_graph::kTokensService, microsoft_graph::kTokensAccount));
  }
  // Every file of the HOME but e-mail-in's own configuration that holds `text`.
  std::vector<std::string> files_holding(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      // The configuration is the one place where the token belongs, so it is left out of the
      // search.
      if (!entry.is_regular_file() || entry.path() == home.state_dir() / "email-in" / "config.json") continue;
      if (testing::read_file(entry.path()).find(text) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  const std::string kOwner = "Ada@Example.org";
  std::optional<testing::KeyringItemsLock> slot_;
};

TEST_F(EmailInConnect, TheSubjectTokenIsHandedOutOnceAndOnlyInTheResult) {
  // Both the first set-up and the repeated call must report this same state; the two answers
  // differ in the secret and the note.
  const json ready = connected_state("email-in", "Email", true, true, kOwner, nullptr);
  const Dispatched first = session({tool_line(kConnectTool, connect_args("email-in"))});
  const json& set_up = first.answer();
  EXPECT_EQ(set_up["state"], ready) << set_up;
  EXPECT_EQ(set_up["note"],
            "Give the user this subject token — it cannot be shown again. They reach the agent by emailing "
            "themselves with it in the subject line.");
  ASSERT_TRUE(set_up["oneTimeSecret"].is_string()) << set_up;
  const std::string token = set_up["oneTimeSecret"].get<std::string>();
  // Eight characters from a to z and 2 to 9, so a token such as "k7m2abcd" passes and one holding
  // a 0 or a 1 does not.
  EXPECT_TRUE(std::regex_match(token, std::regex("[a-z2-9]{8}"))) << token;
  auto stored = email_remote::load_config();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->secretToken, token);
  // The ledger keeps a digest of the result, and nothing else writes the token down.
  EXPECT_EQ(first.err.find(token), std::string::npos) << first.err;
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // paths that hold the token.
  EXPECT_EQ(files_holding(token), std::vector<std::string>{});

  // This is a new process, so the knowledge that the channel is connected has to come from what
  // the first one stored.
  const Dispatched again = session({tool_line(kConnectTool, connect_args("email-in"))});
  EXPECT_EQ(again.answer(), (json{{"state", ready},
                                  {"oneTimeSecret", nullptr},
                                  {"note", "Already connected; no credential or owner binding changed."}}));

  // Switched off, but still holding its token: the set-up runs and refuses.
  stored->enabled = false;
  // Saved from the test process into the same HOME, where the next dispatch process reads it.
  ASSERT_TRUE(email_remote::save_email_in_config(*stored));
  const Dispatched off = session({tool_line(kConnectTool, connect_args("email-in"))});
  EXPECT_EQ(off.answer(), refusal("invalid",
                                  "Email-in is already configured. Token rotation or owner replacement requires the "
                                  "existing exact-action settings boundary."));
  // The refused set-up must not have rotated the token the user already holds.
  EXPECT_EQ(email_remote::load_config()->secretToken, token);
}

class AdapterConnect : public ChannelConnect {
 protected:
  void TearDown() override {
    for (const char* id : {"relay", "owned"})
      static_cast<void>(keyring_delete(channel_adapters::adapter_credential_service(id), "channel-adapter"));
  }
  // As a member the lock lives until the fixture is destroyed, which is after TearDown, so the
  // deletions above still happen while it is held.
  testing::KeyringItemsLock slot_{"channel-connect-adapters"};
};

TEST_F(AdapterConnect, TheCredentialIsStoredOverAnyEarlierOneAndTheAdapterSwitchedOn) {
  seed_adapter("relay", "Relay", true);
  // The opposite of relay in each respect that matters: it has an owner, a polling position and an
  // earlier credential, but is switched off.
  seed_adapter("owned", "Owned", true,
               json{{"enabled", false}, {"ownerSender", "u-7"}, {"ownerConversation", "c-7"}, {"cursor", "41"}});
  ASSERT_TRUE(keyring_store(channel_adapters::adapter_credential_service("owned"), "channel-adapter", "tok-old"));

  // The refused first call must not stand in the way of the second, which names the same adapter
  // with a secret.
  const Dispatched got = session({tool_line(kConnectTool, connect_args("relay")),
                                  tool_line(kConnectTool, connect_args("relay", "tok-relay")),
                                  tool_line(kConnectTool, connect_args("owned", "tok-new"))});
  EXPECT_EQ(got.answers[0],
            refusal("secret_required", "Relay needs the API token for its service. Ask the user for it."));
  EXPECT_EQ(got.answers[1],
            (json{{"state", connected_state("relay", "Relay", false, true, nullptr,
                                            "Call channels.pair and have the user send the code on that service.")},
                  {"oneTimeSecret", nullptr},
                  {"note", kAdapterPairNote}}));
  // An adapter with a stored owner comes back paired, with ownerSender as its account, so there is
  // nothing left to tell the user.
  EXPECT_EQ(got.answers[2], (json{{"state", connected_state("owned", "Owned", true, true, "u-7", nullptr)},
                                  {"oneTimeSecret", nullptr},
                                  {"note", nullptr}}));
  EXPECT_EQ(keyring_entry(channel_adapters::adapter_credential_service("relay"), "channel-adapter"), "tok-relay");
  EXPECT_EQ(keyring_entry(channel_adapters::adapter_credential_service("owned"), "channel-adapter"), "tok-new");
  EXPECT_EQ(adapter_state_file("relay")["enabled"], true);
  // Switching on has to keep the rest of the stored state. Losing the owner would undo the
  // pairing, and losing cursor 41 would lose the place from which polling goes on.
  const json owned = adapter_state_file("owned");
  EXPECT_EQ(owned["ownerSender"], "u-7");
  EXPECT_EQ(owned["cursor"], "41");
  // The old and both new credentials start with "tok-", so one search covers the three of them.
  EXPECT_EQ(got.err.find("tok-"), std::string::npos) << got.err;
}

// The dispatcher needs a working store, so a failing one meets the operation in process.
class AdapterConnectFailingStore : public ChannelCallTest {
 protected:
  // The base is the plain call fixture, not ChannelConnect, so this test does not require a
  // session keyring.
  testing::FakeSecretTool keyring;
};

TEST_F(AdapterConnectFailingStore, AStoreThatFailsIsKeychainFailedAndLeavesTheStateAlone) {
  seed_adapter("relay", "Relay", true);
  keyring.fail("store", "the keyring is locked");
  const auto got = channels::connect_channel("relay", "tok-relay");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "keychain_failed");
  // The store's own reason has to reach the caller, but the credential that was being stored must
  // not travel with it.
  EXPECT_NE(got.error().message.find("the keyring is locked"), std::string::npos) << got.error().message;
  EXPECT_EQ(got.error().message.find("tok-relay"), std::string::npos) << got.error().message;
  // The credential goes in before the state is written. The other order could leave an adapter
  // switched on with no credential behind it.
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / channel_adapters::kAdaptersDirName / "relay.state.json"));
}

// ---- The bot set-ups ----

const std::string kConnectBot = "connect_test_bot";

class TelegramConnect : public telegram_remote::send_testing::SendStandIn {
 protected:
  TelegramConnect() {
    answer_with([](std::size_t, const testing::HttpRequest& request) -> testing::HttpResponse {
      // Matched by its ending because the Bot API carries the token in the path before the method
      // name. The id 777 agrees with the number in front of the colon in the token the test
      // offers.
      if (request.target.ends_with("/getMe"))
        return {.status = 200,
                .body = json{{"ok", true}, {"result", {{"id", 777}, {"is_bot", true}, {"username", kConnectBot}}}}
                            .dump()};
      // The poller the set-up starts stays in its long poll while the process ends.
      return {.never_answer = true};
    });
  }
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  // The token is filed under the username that getMe answers, so the same name is needed to remove
  // it.
  void TearDown() override { telegram_remote::delete_telegram_bot_token(kConnectBot); }
  testing::KeyringItemsLock slot_{"channel-connect-telegram"};
};

TEST_F(TelegramConnect, ASetUpBotIsToldToPairNext) {
  const std::string token = "777:" + std::string(35, 'c');
  const Dispatched got = dispatch_calls(net_file(), {tool_line(kConnectTool, connect_args("telegram", token))});
  EXPECT_EQ(got.answer(),
            (json{{"state", connected_state("telegram", "Telegram", false, true, "@" + kConnectBot, kPairNextStep)},
                  {"oneTimeSecret", nullptr},
                  {"note", kPairNextStep}}));
  EXPECT_EQ(keyring_entry(telegram_remote::telegram_token_service(kConnectBot), kConnectBot), token);
  EXPECT_EQ(got.err.find(token), std::string::npos) << got.err;
}

class SlackConnect : public slack_remote::slack_testing::SlackStandIn {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  // T9 is the team id that the scripted auth.test answers with, and the token is filed under it.
  void TearDown() override { static_cast<void>(keyring_delete(slack_remote::slack_token_service("T9"), "T9")); }
  testing::KeyringItemsLock slot_{"channel-connect-slack"};
};

TEST_F(SlackConnect, SlacksRefusalKeepsItsKindAndASetUpWorkspaceIsToldToPairNext) {
  const std::string token = "xoxb-9-" + std::string(24, 'z');
  // Slack's error text becomes the message unchanged, while its kind is the broader "auth".
  script({{"auth.test", R"({"ok":false,"error":"invalid_auth"})"}});
  const Dispatched refused = dispatch_calls(net_file(), {tool_line(kConnectTool, connect_args("slack", token))});
  EXPECT_EQ(refused.answer(), refusal("auth", "invalid_auth"));

  script({{"auth.test", R"({"ok":true,"team_id":"T9","team":"Acme","user_id":"UB9"})"}});
  // The same token is offered again. Had the refused attempt left a configuration behind, this
  // call would be answered with the replacement refusal instead of a set-up.
  const Dispatched got = dispatch_calls(net_file(), {tool_line(kConnectTool, connect_args("slack", token))});
  // The account shown is the workspace name, Acme, whereas the keyring entry goes by the team id.
  EXPECT_EQ(got.answer(),
            (json{{"state", connected_state("slack", "Slack", false, true, "Acme", kSlackPairNextStep)},
                  {"oneTimeSecret", nullptr},
                  {"note", kSlackPairNextStep}}));
  EXPECT_EQ(keyring_entry(slack_remote::slack_token_service("T9"), "T9"), token);
}

// ---- The effect gate ----

// The dispatcher refuses a governed call under the halt before any executor runs, so the
// operation's own gate is met in process.
class ConnectUnderTheGate : public ChannelCallTest {
 protected:
  // The halt and the latch belong to the process, not to the fixture. Clearing them here also
  // covers a test that a fatal assertion ends early, so that later tests are not refused.
  void TearDown() override {
    release_halt();
    close_approval_input_latch();
  }
};

TEST_F(ConnectUnderTheGate, EveryCallIsRefusedWhateverItNamesAndNothingIsStored) {
  testing::FakeSecretTool keyring;
  seed_adapter("relay", "Relay", true);
  // The order of the cases matters: the second closes the latch that the first one opened before
  // it engages the halt.
  for (const channel_testing::EffectGateCase& gate : channel_testing::effect_gate_cases()) {
    gate.engage();
    // Read after engaging, since the gate holds an error only while something closes it. The whole
    // record then serves as the expected answer, message included.
    const ErrorRecord refused = effect_gate().error();
    ASSERT_EQ(refused.kind, gate.kind);
    // With the gate open these would end in different ways: an unknown channel, the Teams step-up,
    // a missing secret and a stored credential. One identical refusal for the four shows that the
    // gate is asked before any of those checks.
    for (const auto& [id, secret] : std::vector<std::pair<std::string, std::optional<std::string_view>>>{
             {"nope", "abc"}, {"teams", std::nullopt}, {"telegram", std::nullopt}, {"relay", "tok-gated"}}) {
      const auto got = channels::connect_channel(id, secret);
      ASSERT_FALSE(got) << id;
      EXPECT_EQ(got.error(), refused) << id;
    }
  }
  // Nothing may reach the secret tool while the gate is closed, even for relay, which came with a
  // usable secret.
  EXPECT_TRUE(keyring.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / channel_adapters::kAdaptersDirName / "relay.state.json"));
}

}  // namespace
}  // namespace orrivel::channel_testing
