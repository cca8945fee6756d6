// The built-in channel table as the agent reads it through `dispatch`, and the lookups the other
// channel operations make in it.
#include "bridge/channels.h"

#include "dispatcher/dispatcher_support.h"
#include "support/fake_program.h"

namespace orrivel::dispatch_testing {
namespace {

using nlohmann::json;

// Pins down the built-in channel table from two sides. The first test calls the lookups in
// process. The second runs channels.catalog in a separate dispatch process, checks the parsed
// output entry by entry, then uses it as the reference for a governed call and a direct executor
// call made in process. A last run, with an argument the tool does not take, must be refused.
TEST(ChannelCatalogue, LookupsCompareTheWholeIdByteForByte) {
  for (const char* id : {"telegram", "slack", "teams", "email-in"}) {
    const auto* entry = channels::find_built_in_channel(id);
    ASSERT_NE(entry, nullptr) << id;
    EXPECT_EQ(entry->id, id);
  }
  // These miss a real id by case, a space or some characters: "tele" is a prefix of telegram and
  // "email" of email-in, so neither trimming nor prefix matching may creep into the lookup.
  for (const char* id : {"Telegram", " telegram", "telegram ", "tele", "email", ""})
    EXPECT_EQ(channels::find_built_in_channel(id), nullptr) << '"' << id << '"';

  const auto* slack = channels::find_built_in_channel("slack");
  ASSERT_NE(channels::first_secret_field(*slack), nullptr);
  EXPECT_EQ(channels::first_secret_field(*slack)->key, "botToken");
  // A channel without a secret field yields null, so a caller has to test the result before
  // reading a prompt from it.
  EXPECT_EQ(channels::first_secret_field(*channels::find_built_in_channel("teams")), nullptr);

  EXPECT_EQ(channels::unknown_channel_error("discord"),
            (ErrorRecord{"unknown_channel", "no channel named discord; known channels are telegram, slack, teams, email-in"}));
}

using CatalogueDispatch = DispatchTest;

// The agent's own road: one governed call in a fresh HOME, printed by the driver.
TEST_F(CatalogueDispatch, TheCatalogueListsTheFourBuiltInChannelsInTableOrder) {
  const auto ran = testing::run_program({ORRIVEL_DISPATCH_PATH, "channels.catalog", "{}"}, {}, std::chrono::seconds(60));
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  const json out = *::orrivel::json::parse_strict(ran.out);
  const json& list = out["channels"];
  // Fatal on a mismatch, because the loop below indexes the const list by position and an index
  // past its end is undefined behaviour.
  ASSERT_EQ(list.size(), 4u) << out;
  struct Want {
    const char* id;
    const char* auth;
    bool pairing;
    std::size_t secret_fields;
  };
  const std::vector<Want> wants = {{"telegram", "bot-token", true, 1},
                                   {"slack", "bot-token", true, 1},
                                   {"teams", "delegated-oauth", false, 0},
                                   {"email-in", "delegated-oauth", false, 0}};
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const json& entry = list[i];
    EXPECT_EQ(entry.size(), 6u) << entry;
    EXPECT_EQ(entry["id"], wants[i].id);
    EXPECT_EQ(entry["authModel"], wants[i].auth);
    EXPECT_EQ(entry["requiresPairing"], wants[i].pairing);
    ASSERT_EQ(entry["fields"].size(), wants[i].secret_fields) << entry;
    for (const json& field : entry["fields"]) {
      // The prompt is copied from the field under test, so the comparison fixes the other two
      // members and rules out extra ones while leaving the wording free.
      EXPECT_EQ(field, (json{{"key", "botToken"}, {"prompt", field["prompt"]}, {"secret", true}}));
      EXPECT_TRUE(field["prompt"].is_string());
    }
    for (const json& step : entry["steps"]) EXPECT_EQ(step.size(), 2u) << step;
  }
  const std::string teams_last = list[2]["steps"].back()["detail"];
  EXPECT_NE(teams_last.find("channels.connect"), std::string::npos) << teams_last;
  EXPECT_EQ(list[2]["steps"].back()["actor"], "agent");
  EXPECT_TRUE(list[1]["fields"][0]["prompt"].get<std::string>().ends_with("it starts with xoxb-."));

  // In process, the same answer as the executor called alone, and a completed receipt.
  const json governed = completed("channels.catalog", json::object());
  auto alone = channels::channels_catalog_tool(prepare("channels.catalog").ctx.hostPin);
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(governed, out);
  EXPECT_EQ(*alone, out);

  const auto refused = testing::run_program({ORRIVEL_DISPATCH_PATH, "channels.catalog", R"({"x":1})"}, {},
                                            std::chrono::seconds(60));
  // The refusal is still JSON on standard output; the exit code tells it from an answer.
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_EQ((*::orrivel::json::parse_strict(refused.out))["kind"], "invalid_args") << refused.out;
}

}  // namespace
}  // namespace orrivel::dispatch_testing
