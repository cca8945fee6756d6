// channels.pair as the agent calls it through `dispatch`: where there is no code to send, the
// codes the Telegram and Slack bridges mint and store, an adapter's fresh code and empty budget,
// and the effect gate.
#include <filesystem>
#include <regex>

#include "bridge/channels.h"
#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/slack_remote.h"
#include "bridge/telegram_remote.h"
#include "channels/channel_calls.h"
#include "support/keyring.h"

namespace orrivel::channel_testing {
namespace {

using nlohmann::json;

const std::string kPairTool = "channels.pair";

std::string pair_line(const std::string& id) { return tool_line(kPairTool, {{"channelId", id}}); }

// The type is checked first because get<std::string>() throws on any other type. regex_match needs
// the whole string to fit, so "004217" passes while the number 4217 and a seven-digit string do
// not.
bool is_pairing_code(const json& code) {
  return code.is_string() && std::regex_match(code.get<std::string>(), std::regex("[0-9]{6}"));
}

// The record as the tool prints it, keys in byte order.
std::string printed_pairing(const std::string& id, const std::string& code, const std::string& instruction) {
  // Comparing the whole printed line, not single fields, also catches an extra field, a missing
  // one or a changed lifetime of 600 seconds.
  return json{{"channelId", id}, {"expiresInSecs", 600}, {"instruction", instruction}, {"pairingCode", code}}.dump();
}

class ChannelPair : public ChannelCallTest {
 public:
  // A switched-on bridge with no owner; `extra` adds fields or replaces those given here. It is
  // public and static so that the gate fixture below, which does not derive from this class, can
  // use it too.
  static json bot_config(json extra) {
    json config = {{"enabled", true}, {"createdAt", 1797552000}, {"updatedAt", 1797552000}};
    config.update(extra);
    return config;
  }

 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  std::string config_text(const std::string& bridge) const {
    return testing::read_file(home.state_dir() / bridge / "config.json");
  }
};

TEST_F(ChannelPair, ChannelsWithNoCodeToSendOrAnOwnerAlreadyBoundAreRefused) {
  // The owner fields are what turn this call into a step-up refusal. The minting test below seeds
  // the bot without them and gets a code.
  seed("telegram/config.json", bot_config({{"botUsername", "orrivel_bot"},
                                           {"botId", 42},
                                           {"ownerChatId", 7},
                                           {"ownerUserId", 7},
                                           {"bindingGeneration", std::string(32, 'a')}}));
  seed_adapter("notify", "Notify", false);
  // Taken as raw text before the session, so that any rewrite of the file shows up, even one that
  // leaves the same values.
  const std::string telegram_before = config_text("telegram");

  const Dispatched got = session({pair_line("teams"), pair_line("email-in"), pair_line("telegram"),
                                  pair_line("slack"), pair_line("nope"), pair_line("notify")});
  const std::vector<json> want = {
      refusal("pairing_not_applicable",
              "Microsoft Teams binds its owner through the connected Microsoft account, so there is no code to send."),
      refusal("pairing_not_applicable",
              "Email binds its owner through the connected Microsoft account, so there is no code to send."),
      refusal("owner_change_requires_step_up",
              "Telegram is already paired. Replacing the owner binding requires exact-action approval."),
      refusal("invalid", std::string(slack_remote::kSlackNotConnectedForPairing)),
      refusal("unknown_channel", "no channel named nope; known channels are telegram, slack, teams, email-in"),
      refusal("pairing_not_applicable", "Notify is send-only, so it cannot receive a pairing code."),
  };
  // Answers are matched to calls by position, so `want` must keep the order of the lines in the
  // session.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got.answers[i], want[i]) << i;
  EXPECT_EQ(config_text("telegram"), telegram_before);
  // Refusing an unconnected Slack must not leave a config behind.
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "slack" / "config.json"));
  EXPECT_EQ(adapter_state_file("notify"), json());
}

TEST_F(ChannelPair, TheBotBridgesMintAndStoreTheCodeTheyAnswer) {
  seed("telegram/config.json", bot_config({{"botUsername", "orrivel_bot"}, {"botId", 42}}));
  seed("slack/config.json", bot_config({{"teamId", "T0123"}, {"teamName", "Acme"}}));
  // The bots store the issue time in seconds, while the adapter test below works in milliseconds.
  const std::uint64_t before = now_secs();
  const Dispatched got = session({pair_line("telegram"), pair_line("slack")});
  ASSERT_TRUE(is_pairing_code(got.answers[0]["pairingCode"])) << got.lines[0];
  ASSERT_TRUE(is_pairing_code(got.answers[1]["pairingCode"])) << got.lines[1];
  // The code cannot be known ahead, so it is taken from the parsed answer and then put into the
  // expected line and compared with the stored config.
  const std::string telegram_code = got.answers[0]["pairingCode"];
  const std::string slack_code = got.answers[1]["pairingCode"];
  EXPECT_EQ(got.lines[0], printed_pairing("telegram", telegram_code,
                                          "Ask the user to send this code to @orrivel_bot in a Telegram direct "
                                          "message, then call channels.list to confirm pairing."));
  EXPECT_EQ(got.lines[1], printed_pairing("slack", slack_code,
                                          "Ask the user to send this code to the app in a Slack direct message, then "
                                          "call channels.list to confirm pairing."));

  const auto telegram = telegram_remote::load_config();
  ASSERT_TRUE(telegram);
  EXPECT_EQ(telegram->pairingCode, telegram_code);
  // A missing issue time counts as 0, which is earlier than `before` and so fails.
  EXPECT_GE(telegram->pairingCodeIssuedAt.value_or(0), before);
  const auto slack = slack_remote::load_config();
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->pairingCode, slack_code);
  EXPECT_GE(slack->pairingCodeIssuedAt.value_or(0), before);
}

TEST_F(ChannelPair, AnAdapterGetsAFreshCodeAndAnEmptyBudgetAndKeepsEverythingElse) {
  const json spent = {{"sender", "s-1"}, {"wrong", 3}};
  // A state with every field filled: an owner, a cursor, an old code issued at 5 and three wrong
  // tries. Unlike a Telegram bot with an owner, an adapter that has one still gets a new code.
  json state = {{"enabled", false},      {"ownerSender", "u-7"},  {"ownerConversation", "c-7"},
                {"cursor", "41"},        {"pairingCode", "111111"}, {"pairingCodeIssuedAt", 5},
                {"pairingAttempts", {spent}}, {"pairingFailedTotal", 3}};
  seed_adapter("relay", "Relay", true, state);
  const std::string instruction =
      "Ask the user to send this code to the agent on Relay. The first sender with the right code becomes the owner.";

  // The second round starts from what the first one stored, with the budget spent again, so the
  // reset is shown to work on a code this call minted itself.
  for (int round = 0; round < 2; ++round) {
    const std::uint64_t before = now_ms();
    const Dispatched got = session({pair_line("relay")});
    const std::uint64_t after = now_ms();
    ASSERT_TRUE(is_pairing_code(got.answer()["pairingCode"])) << got.lines[0];
    const std::string code = got.answer()["pairingCode"];
    EXPECT_EQ(got.lines[0], printed_pairing("relay", code, instruction)) << round;

    const json stored = adapter_state_file("relay");
    EXPECT_EQ(stored["pairingCode"], code) << round;
    const std::uint64_t issued = stored["pairingCodeIssuedAt"];
    // The clock is read on both sides of the call, so the stored time must fall between the two
    // readings; the seeded 5 could not.
    EXPECT_GE(issued, before) << round;
    EXPECT_LE(issued, after) << round;
    EXPECT_EQ(stored["pairingAttempts"], json::array()) << round;
    EXPECT_EQ(stored["pairingFailedTotal"], 0) << round;
    // Compared with the state seeded for this round, so this must come before `state` is replaced
    // by what was stored.
    for (const char* kept : {"enabled", "ownerSender", "ownerConversation", "cursor"})
      EXPECT_EQ(stored[kept], state[kept]) << kept << " " << round;

    // Wrong tries against this code; the next call starts a fresh budget again.
    state = stored;
    state["pairingAttempts"] = json::array({spent});
    state["pairingFailedTotal"] = 3;
    seed_adapter("relay", "Relay", true, state);
  }
}

// The dispatcher refuses a governed call under the halt before any executor runs, so the
// operation's own gate is met in process.
class PairUnderTheGate : public ChannelCallTest {
 protected:
  // Undone here and not in the test body, because a failing ASSERT returns early and would leave
  // the halt or the latch in place.
  void TearDown() override {
    close_approval_input_latch();
    release_halt();
  }
};

TEST_F(PairUnderTheGate, NoCodeIsMintedForAnyChannel) {
  seed("telegram/config.json", ChannelPair::bot_config({{"botUsername", "orrivel_bot"}, {"botId", 42}}));
  seed_adapter("relay", "Relay", true);
  const std::string telegram_before = testing::read_file(home.state_dir() / "telegram" / "config.json");
  // Nothing releases one gate before the next is engaged, so a later case runs on top of the
  // earlier ones and effect_gate() must then report the later kind.
  for (const channel_testing::EffectGateCase& gate : channel_testing::effect_gate_cases()) {
    gate.engage();
    const ErrorRecord refused = effect_gate().error();
    ASSERT_EQ(refused.kind, gate.kind);
    // Without the gate these ids would part ways: "relay" and "telegram" would get a code, "teams"
    // would be not applicable and "nope" unknown. The gate's own error for all four shows that it
    // is asked before the channel is looked up.
    for (const char* id : {"relay", "telegram", "teams", "nope"}) {
      const auto got = channels::pair_channel(id);
      ASSERT_FALSE(got) << id;
      EXPECT_EQ(got.error(), refused) << id;
    }
  }
  EXPECT_EQ(testing::read_file(home.state_dir() / "telegram" / "config.json"), telegram_before);
  // The adapter was seeded without a state, so a state file here would mean that a refused call
  // had written one.
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / channel_adapters::kAdaptersDirName / "relay.state.json"));
}

}  // namespace
}  // namespace orrivel::channel_testing
