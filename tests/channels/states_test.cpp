// channels.list as the agent calls it through `dispatch`: the bridges' configuration files seeded
// as each bridge writes them, the Microsoft tokens and the adapter credentials in the session
// keyring (or a `secret-tool` stand-in where a failing one is the point).
#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/keyring.h"
#include "bridge/microsoft_graph.h"
#include "channels/channels_support.h"
#include "dispatcher/dispatcher_support.h"
#include "support/fake_program.h"
#include "support/fake_secret_tool.h"
#include "support/keyring.h"

namespace orrivel::dispatch_testing {
namespace {

using nlohmann::json;

// The expected hints are written out in full and compared exactly, so a change of wording in the
// bridge has to be repeated here. The Telegram and Slack texts serve more than the empty state:
// they are also expected when a configuration exists but names no bot or team.
const char* const kTelegramFirst =
    "Ask the user to create a bot with @BotFather and give you the token, then call channels.connect for telegram. "
    "Next call channels.pair, give the code to the user to send to the bot, and call channels.list to confirm "
    "pairing.";
const char* const kSlackFirst =
    "Ask the user to create a Slack app, install it, and give you the xoxb- token, then call channels.connect for "
    "slack. Next call channels.pair, give the code to the user to DM to the app, and call channels.list to confirm "
    "pairing.";
const char* const kTeamsFirst =
    "Teams needs a Microsoft account. Ask the user to connect one in Settings — the OAuth window cannot be driven "
    "from here. Once OAuth completes, call channels.connect for teams.";
const char* const kEmailFirst =
    "Email-in needs a Microsoft account. Ask the user to connect one in Settings — the OAuth window cannot be driven "
    "from here. Once OAuth completes, call channels.connect for email-in.";

// Builds one whole expected entry, and the tests compare entries as complete objects, so a missing
// or extra key fails as surely as a wrong value. The last two parameters are json so that nullptr
// becomes an explicit JSON null: a channel without an account must still carry the key.
json state(const char* id, const char* name, bool connected, bool paired, bool enabled, bool awaiting, json account,
           json next) {
  return {{"channelId", id},
          {"displayName", name},
          {"connected", connected},
          {"paired", paired},
          {"enabled", enabled},
          {"awaitingPairing", awaiting},
          {"account", std::move(account)},
          {"nextStep", std::move(next)}};
}

class ChannelList : public DispatchTest {
 protected:
  // One governed call in its own process, as the agent makes it.
  json list(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {ORRIVEL_DISPATCH_PATH};
    // Options go before the tool name: {"--halt-after", "0"} yields the program path,
    // --halt-after, 0, channels.list, {}.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"channels.list", "{}"});
    const auto ran = testing::run_program(argv, {}, std::chrono::seconds(60));
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    auto out = ::orrivel::json::parse_strict(ran.out);
    EXPECT_TRUE(out) << ran.out;
    // Unparsable output gives a null value instead of stopping here, since an ASSERT cannot be
    // used in a function that returns a value. The caller's comparison or size check then fails
    // too, because a null has size 0.
    return out ? (*out)["channels"] : json();
  }
  // Writes any JSON value, not just objects. A case can therefore seed a bare string, which parses
  // as JSON but is no configuration.
  void seed(const std::string& relative, const json& value) {
    testing::write_file(home.state_dir() / relative, value.dump(2));
  }
  // The file is named after the spec's own id. An adapter's state goes into the same directory as
  // id.state.json, so both kinds of file lie side by side there.
  void seed_adapter(const channel_adapters::AdapterSpec& spec) {
    testing::write_file(home.state_dir() / "channel-adapters" / (spec.id + ".json"),
                        channel_adapters::write_adapter_spec(spec));
  }
  // One record serves both the Teams and the email-in test, which is why its scope list names chat
  // and mail permissions together.
  static microsoft_graph::StoredTokens fresh_tokens() {
    return {"at-fresh",
            "rt-1",
            4'000'000'000,
            "ada@example.org",
            "Ada",
            10,
            20,
            std::vector<std::string>{"User.Read", "Chat.ReadWrite", "Mail.ReadWrite"}};
  }
};

TEST_F(ChannelList, NothingSetUpListsFourBuiltInsEachAtItsFirstStep) {
  // No Microsoft tokens either: other tests store them in the shared session keyring.
  testing::KeyringItemsLock slot("microsoft-tokens");
  const json channels = list();
  // Comparing the whole array also fixes the order. The other tests rely on it when they index 0
  // for Telegram, 1 for Slack, 2 for Teams and 3 for email-in, with adapters starting at 4.
  EXPECT_EQ(channels, (json{state("telegram", "Telegram", false, false, false, false, nullptr, kTelegramFirst),
                            state("slack", "Slack", false, false, false, false, nullptr, kSlackFirst),
                            state("teams", "Microsoft Teams", false, false, false, false, nullptr, kTeamsFirst),
                            state("email-in", "Email", false, false, false, false, nullptr, kEmailFirst)}));
}

TEST_F(ChannelList, TheBotBridgesStatesFollowTheirConfigurations) {
  // Each case carries two unrelated configurations, one per bridge, so that one dispatcher process
  // checks both. The rows pair them for economy; neither bridge's expectation depends on the
  // other's file.
  struct Case {
    const char* what;
    json telegram;
    json slack;
    json want_telegram;
    json want_slack;
  };
  const json base = {{"enabled", true}, {"createdAt", 1797552000}, {"updatedAt", 1797552000}};
  // Works on a copy of the base, and update overwrites keys that are already there. That is how
  // {"enabled", false} in the switched-off case replaces the base's true without affecting the
  // other cases.
  auto with = [&](json extra) {
    json c = base;
    c.update(extra);
    return c;
  };
  // Connected follows the bot's username or the team id, and paired follows the owner fields.
  // Slack's account is the team name when there is one and the team id otherwise: "Acme" against
  // "T0123". In the third case a code is outstanding without a bot, so awaitingPairing is true
  // while the hint still starts at the first step, because connecting comes before pairing. The
  // same case's Slack file is a JSON string and reads as an empty configuration, with enabled
  // false. A paired bridge that is switched off gets no hint.
  const std::vector<Case> cases = {
      {"code out, no owner",
       with({{"botUsername", "orrivel_bot"},
             {"botId", 42},
             {"pairingCode", "042042"},
             {"pairingCodeIssuedAt", 1797552000}}),
       with({{"teamId", "T0123"}, {"botUserId", "U9"}}),
       state("telegram", "Telegram", true, false, true, true, "@orrivel_bot",
             "A pairing code is already outstanding. Ask the user to send it to the bot in Telegram, then call "
             "channels.list to confirm pairing. Call channels.pair again if they need a fresh code."),
       state("slack", "Slack", true, false, true, false, "T0123",
             "Call channels.pair to mint a code, give it to the user to DM to the app, then call channels.list to "
             "confirm pairing.")},
      {"paired and switched off",
       with({{"botUsername", "orrivel_bot"},
             {"ownerChatId", 7},
             {"ownerUserId", 7},
             {"bindingGeneration", "0123456789abcdef0123456789abcdef"},
             {"enabled", false},
             {"disabledReason", "competing reader"}}),
       with(
           {{"teamId", "T0123"}, {"teamName", "Acme"}, {"pairingCode", "123456"}, {"pairingCodeIssuedAt", 1797552000}}),
       state("telegram", "Telegram", true, true, false, false, "@orrivel_bot", nullptr),
       state("slack", "Slack", true, false, true, true, "Acme",
             "A pairing code is already outstanding. Ask the user to DM it to the app in Slack, then call "
             "channels.list to confirm pairing. Call channels.pair again if they need a fresh code.")},
      {"no bot yet, corrupt slack", with({{"pairingCode", "042042"}}), json("not a configuration"),
       state("telegram", "Telegram", false, false, true, true, nullptr, kTelegramFirst),
       state("slack", "Slack", false, false, false, false, nullptr, kSlackFirst)},
      {"bot without a code, slack paired", with({{"botUsername", "b"}}),
       with({{"teamId", "T1"},
             {"ownerUserId", "U1"},
             {"ownerChannelId", "D1"},
             {"bindingGeneration", "0123456789abcdef0123456789abcdef"}}),
       state("telegram", "Telegram", true, false, true, false, "@b",
             "Call channels.pair to mint a code, give it to the user to send to the bot, then call channels.list to "
             "confirm pairing."),
       state("slack", "Slack", true, true, true, false, "T1", nullptr)},
  };
  for (const Case& c : cases) {
    // Both files are rewritten for each case, so nothing carries over from the case before.
    seed("telegram/config.json", c.telegram);
    seed("slack/config.json", c.slack);
    const json channels = list();
    // Must stop the test on a mismatch: indexing a const JSON array past its end is undefined.
    ASSERT_EQ(channels.size(), 4u) << c.what;
    EXPECT_EQ(channels[0], c.want_telegram) << c.what;
    EXPECT_EQ(channels[1], c.want_slack) << c.what;
  }
}

TEST_F(ChannelList, TeamsUnderTheHaltReadsAsNotConnected) {
  testing::FakeSecretTool keyring;
  keyring.set_entry(microsoft_graph::kTokensService, microsoft_graph::kTokensAccount,
                    microsoft_graph::encode_stored_tokens(fresh_tokens()));
  seed("teams/config.json", {{"enabled", true},
                             {"selfChatId", "48:notes"},
                             {"ownerUserId", "owner-1"},
                             {"bindingGeneration", "0123456789abcdef0123456789abcdef"},
                             {"createdAt", 1797552000},
                             {"updatedAt", 1797552000}});
  // The tokens are good: without the halt the self-chat is ready.
  EXPECT_EQ(list()[2], state("teams", "Microsoft Teams", true, true, true, false, nullptr, nullptr));
  // Only connected and the hint change under the halt. Paired and enabled come from the
  // configuration file and stay true, even though the hint asks for the account to be connected.
  EXPECT_EQ(list({"--halt-after", "0"})[2],
            state("teams", "Microsoft Teams", false, true, true, false, nullptr, kTeamsFirst));
}

// For tests that put real entries into the session keyring. A test calls hold() first, then
// store(); the entries are deleted in TearDown while the lock is still held, so another test
// process waiting for the same slot never sees them.
class ChannelListKeyring : public ChannelList {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  void store(std::string_view service, std::string_view account, std::string_view secret) {
    // A failed ASSERT leaves only this helper, not the test, and the entry is then not recorded
    // for deletion.
    ASSERT_TRUE(keyring_store(service, account, secret));
    stored_.emplace_back(service, account);
  }
  // Held until the entries are deleted again, after the test's own scope.
  void hold(const std::string& slot) { slot_.emplace(slot); }
  void TearDown() override {
    for (const auto& [service, account] : stored_) static_cast<void>(keyring_delete(service, account));
  }
  // Owns copies of the names, because callers pass views of temporaries such as service +
  // "mattermost", which are gone by the time TearDown runs.
  std::vector<std::pair<std::string, std::string>> stored_;
  // Destroyed with the fixture object, which happens after TearDown. A lock local to the test body
  // would be released before the entries are deleted.
  std::optional<testing::KeyringItemsLock> slot_;
};

TEST_F(ChannelListKeyring, EmailInFollowsItsConfigurationOnceMicrosoftIsConnected) {
  hold("microsoft-tokens");
  store(microsoft_graph::kTokensService, microsoft_graph::kTokensAccount,
        microsoft_graph::encode_stored_tokens(fresh_tokens()));
  struct Case {
    json config;
    json want;
  };
  const std::vector<Case> cases = {
      {{{"enabled", true},
        {"secretToken", nullptr},
        {"ownerAddress", "Ada@Example.org"},
        {"bindingGeneration", nullptr},
        {"createdAt", 1797552000},
        {"updatedAt", 1797552000}},
       state("email-in", "Email", true, false, true, false, "Ada@Example.org",
             "Call channels.connect to enable email-in and mint a subject token.")},
      {{{"enabled", true},
        {"secretToken", "abcd2345"},
        {"ownerAddress", "ada@example.org"},
        {"bindingGeneration", "0123456789abcdef0123456789abcdef"},
        {"createdAt", 1797552000},
        {"updatedAt", 1797552000}},
       state("email-in", "Email", true, true, true, false, "ada@example.org", nullptr)},
      {{{"enabled", false},
        {"secretToken", "abcd2345"},
        {"ownerAddress", "ada@example.org"},
        {"createdAt", 1},
        {"updatedAt", 1}},
       state("email-in", "Email", true, true, false, false, "ada@example.org",
             "Call channels.connect to enable email-in and mint a subject token.")},
  };
  for (const Case& c : cases) {
    seed("email-in/config.json", c.config);
    EXPECT_EQ(list()[3], c.want) << c.config;
  }
}

TEST_F(ChannelListKeyring, AdaptersFollowTheBuiltInsInIdOrderWhenTheirSpecsLoad) {
  hold("channel-adapter-list");
  const std::string service = std::string(channel_adapters::kAdapterCredentialServicePrefix);
  // Seeded out of order on purpose: zulip, mattermost, rocket, gotify must come back as gotify,
  // mattermost, rocket, zulip at positions 4 to 7. The last argument decides whether the spec can
  // receive; mattermost cannot, which leads to the send-only hint below.
  seed_adapter(channel_testing::sample_adapter_spec("zulip", "Zulip", true));
  seed_adapter(channel_testing::sample_adapter_spec("mattermost", "Mattermost", false));
  seed_adapter(channel_testing::sample_adapter_spec("rocket", "Rocket", true));
  seed_adapter(channel_testing::sample_adapter_spec("gotify", "Gotify", true));
  auto inner = channel_testing::sample_adapter_spec("inner", "Inner", true);
  // A well-formed spec whose send address lies in a private network range. It must be left out of
  // the list just like the truncated file below, so six spec files give four adapters.
  inner.send.url = "https://10.1.2.3/send";
  seed_adapter(inner);
  testing::write_file(home.state_dir() / "channel-adapters" / "broken.json", "{\"id\":");
  testing::write_file(home.state_dir() / "channel-adapters" / "rocket.state.json",
                      R"({"enabled": true, "ownerSender": "u-7", "ownerConversation": "c-7"})");
  // A truncated state file does not hide the adapter: gotify is still listed, with enabled false
  // and no pairing.
  testing::write_file(home.state_dir() / "channel-adapters" / "gotify.state.json", R"({"enabled": tru)");
  testing::write_file(home.state_dir() / "channel-adapters" / "zulip.state.json",
                      R"({"enabled": true, "pairingCode": "042042", "pairingCodeIssuedAt": 1797552000123})");
  // Gotify gets no credential, so it alone of the listed adapters reads as not connected.
  // Mattermost has a credential but no state file, hence connected and not enabled.
  store(service + "mattermost", "channel-adapter", "tok-m");
  store(service + "rocket", "channel-adapter", "tok-r");
  store(service + "zulip", "channel-adapter", "tok-z");

  const json channels = list();
  ASSERT_EQ(channels.size(), 8u) << channels;
  EXPECT_EQ(channels[4], state("gotify", "Gotify", false, false, false, false, nullptr,
                               "Ask the user for the Gotify credential and call channels.connect."));
  EXPECT_EQ(channels[5], state("mattermost", "Mattermost", true, false, false, false, nullptr,
                               "This adapter is send-only. Re-save it with a receive block, or set the owner "
                               "conversation when authoring."));
  EXPECT_EQ(channels[6], state("rocket", "Rocket", true, true, true, false, "u-7", nullptr));
  EXPECT_EQ(channels[7], state("zulip", "Zulip", true, false, true, true, nullptr,
                               "Call channels.pair and have the user send the code on that service."));

  // A credential store that cannot answer reads as no credential. (The dispatcher itself needs
  // the store, so this one is asked in process.)
  testing::FakeSecretTool failing;
  // Set up only now, after the real entries were stored and listed. It goes out of scope at the
  // end of the test body, so TearDown deletes from the session keyring again.
  failing.fail("lookup", "the keyring is locked");
  const std::vector<channels::ChannelState> unanswered = channels::list_channel_states();
  ASSERT_EQ(unanswered.size(), 8u);
  for (std::size_t i = 4; i < 8; ++i) EXPECT_FALSE(unanswered[i].connected) << unanswered[i].channelId;
  // Zulip still has its outstanding code, yet the hint falls back to asking for the credential,
  // because that step comes first.
  EXPECT_EQ(unanswered[7].nextStep, "Ask the user for the Zulip credential and call channels.connect.");
  // An id whose spec does not load has no hint at all. Rocket's account is still found while
  // lookups fail, since it comes from the state file.
  EXPECT_EQ(channels::next_step_hint("broken"), std::nullopt);
  EXPECT_EQ(channels::next_step_hint("rocket")->account, "u-7");
}

}  // namespace
}  // namespace orrivel::dispatch_testing
