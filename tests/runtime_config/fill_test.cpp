// The fill of an owned file: one case per change entry, and the rules that keep the person's own
// choices.
#include "bridge/instruction_retrieval.h"
#include "fixture.h"

namespace orrivel::agent::testing {
namespace {

using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;

// The seeder is run again over a configuration it has already written, to see which fields it
// fills in and which of the person's settings it leaves. SetUp seeds once, takes out what the
// containment would remove, and keeps the result as the baseline. Tests edit that baseline or the
// current file, call seed(), and compare the logged entries, the pre-fill snapshots, the file
// itself and the recorded curl calls. The ContextMode test stands apart and checks how two
// environment variables and a key select the context mode.
class Fill : public RuntimeConfigTest {
 protected:
  void SetUp() override {
    RuntimeConfigTest::SetUp();
    // A seeded file from which the start-up containment stripped the retired plug-in's entry.
    seed();
    json c = config();
    c["plugins"]["entries"].erase("brenic-context");
    c["plugins"]["load"]["paths"] = json::array();
    write_config(c);
    curl->answer({});
    baseline = c;
  }
  // Applies `edit` to the baseline, fills, and gives the entries logged ("" when nothing).
  std::string fill_after(const std::function<void(json&)>& edit) {
    // Starting from the baseline and not from the file on disk keeps the fill of one case out of
    // the next.
    json c = baseline;
    edit(c);
    write_config(c);
    // Snapshots of earlier fills are removed so that the caller can count those of this fill
    // alone.
    for (const auto& s : snapshots("openclaw.json.pre-fill.")) stdfs::remove(s);
    return seed();
  }
  json baseline;
};

std::string entries_of(const std::string& log) {
  auto at = log.find(" missing field(s): [");
  if (at == std::string::npos) return "";
  auto end = log.find("]; pre-fill snapshot at ", at);
  // 20 is the length of " missing field(s): [", so the result is just the list between the
  // brackets, for example "/session". The number has to change together with the searched text.
  return log.substr(at + 20, end - at - 20);
}

TEST_F(Fill, AnUnchangedFileAfterContainmentIsLeftQuiet) {
  // The comparison covers every file under the state directory, so a stray snapshot or a rewritten
  // sidecar would show as well. The removed plug-in entry and the emptied load paths must not
  // count as missing.
  auto before = files();
  EXPECT_EQ(seed(), "");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(curl->call_count(), 0u);
}

TEST_F(Fill, EachChangeIsOneEntry) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    // The exact text between the brackets of the log line. An empty string means that the edit is
    // accepted as the person's own choice and nothing is logged.
    const char* entries;
  };
  const Case cases[] = {
      {"session missing", [](json& c) { c.erase("session"); }, "/session"},
      {"bootstrap limit missing", [](json& c) { c["agents"]["defaults"].erase("bootstrapMaxChars"); },
       "/agents/defaults/bootstrapMaxChars"},
      {"allow list", [](json& c) { c["plugins"]["allow"] = {"openai"}; }, "plugins.allow += brenic-context"},
      {"deny list twice", [](json& c) { c["plugins"]["deny"] = {"brenic-context", "x", "brenic-context"}; },
       "plugins.deny -= brenic-context"},
      {"plug-in mode",
       [](json& c) { c["plugins"]["entries"]["brenic-context"] = {{"config", {{"mode", "shadow"}}}}; },
       "plugins.entries.brenic-context.config.mode"},
      {"plug-in config null", [](json& c) { c["plugins"]["entries"]["brenic-context"] = {{"config", nullptr}}; },
       "plugins.entries.brenic-context.config.mode"},
      {"plug-in config a scalar", [](json& c) { c["plugins"]["entries"]["brenic-context"] = {{"config", 5}}; },
       "plugins.entries.brenic-context.config.mode"},
      {"skip bootstrap", [](json& c) { c["agents"]["defaults"]["skipBootstrap"] = false; },
       "agents.defaults.skipBootstrap"},
      {"skills listed", [](json& c) { c["agents"]["defaults"]["skills"] = {"x"}; }, "agents.defaults.skills"},
      {"agent skills", [](json& c) { c["agents"]["list"][0]["skills"] = {"x"}; }, "agents.list[0].skills"},
      {"managed route moved",
       [](json& c) { c["agents"]["defaults"]["model"] = {{"primary", "openai/gpt-5.4"}, {"fallbacks", json::array()}}; },
       "agents.defaults.model (brenic)"},
      {"agent route moved",
       [](json& c) { c["agents"]["list"][0]["model"] = {{"primary", "openai/gpt-5.6-pryx"}}; },
       "agents.list[0].model (brenic)"},
      {"own model kept",
       [](json& c) { c["agents"]["defaults"]["model"] = {{"primary", "anthropic/claude"}, {"fallbacks", json::array()}}; },
       ""},
      {"image route with an extra fallback",
       [](json& c) { c["agents"]["defaults"]["imageGenerationModel"]["fallbacks"] = {"other"}; },
       "agents.defaults.imageGenerationModel (managed Reve route)"},
      {"media fallback", [](json& c) { c["agents"]["defaults"]["mediaGenerationAutoProviderFallback"] = true; },
       "agents.defaults.mediaGenerationAutoProviderFallback"},
  };
  for (const Case& c : cases) {
    std::string log = fill_after(c.edit);
    EXPECT_EQ(entries_of(log), c.entries) << c.name << "\n" << log;
    // `*c.entries` is the first character, zero for an empty string: a snapshot is expected
    // exactly when a change is.
    EXPECT_EQ(snapshots("openclaw.json.pre-fill.").size(), *c.entries ? 1u : 0u) << c.name;
  }
}

TEST_F(Fill, ASnapshotComesFirstAndTheEventCarriesTheCount) {
  json edited = baseline;
  edited.erase("session");
  edited["plugins"]["allow"] = {"openai"};
  const std::string text = config_text(edited);
  write_config(text);
  std::string log = seed();
  auto pre_fill = snapshots("openclaw.json.pre-fill.");
  ASSERT_EQ(pre_fill.size(), 1u);
  // The snapshot has to hold the bytes from before the fill, so it is compared with the text
  // written above and not with parsed JSON.
  EXPECT_EQ(read_file(pre_fill[0]), text);
  EXPECT_EQ(log, "[runtime-config] fill: added 2 missing field(s): [/session, plugins.allow += brenic-context]; "
                 "pre-fill snapshot at " + pre_fill[0] + "\n");
  // The missing name is appended, and the person's own entry stays in front.
  EXPECT_EQ(config()["plugins"]["allow"], json({"openai", "brenic-context"}));
  ASSERT_EQ(curl->call_count(), 1u);
  // Index 8 is the place of the request body in curl's argument list, so a change to the command
  // line moves it. The body carries the count, 2, and not the names of the fields.
  EXPECT_EQ(curl->calls()[0].args[8],
            R"({"appVersion":"0.2.76","category":"config_repair","diagnostics":{"addedCount":2},)"
            R"("kind":"config_fill_executed","schemaVersion":2})");
  // A second start right after finds nothing to do.
  EXPECT_EQ(seed(), "");
  EXPECT_EQ(curl->call_count(), 1u);
}

TEST_F(Fill, AChannelThePersonEnabledKeepsItsPlugin) {
  json c = baseline;
  c["channels"] = {{"telegram", {{"enabled", true}}}, {"slack", {{"enabled", false}}}};
  c["plugins"]["entries"].erase("telegram");
  // This entry is the control: its return shows that the fill did run, so the absence of telegram
  // is a decision and not a skipped fill.
  c["plugins"]["entries"].erase("microsoft");
  write_config(c);
  std::string log = seed();
  EXPECT_NE(log.find("[runtime-config] respecting user-enabled channels.telegram \u2192 dropping disabled-by-default "
                     "plugins.entries.telegram from template (v0.1.114 guardrail)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(entries_of(log), "/plugins/entries/microsoft");
  EXPECT_FALSE(config()["plugins"]["entries"].contains("telegram"));
}

TEST_F(Fill, RouteAndModeSettingsMoveTheManagedMembersBothWays) {
  {
    ScopedEnv route("ORRIVEL_BRENIC_MODELS_ENABLED", "false");
    // With the route switched off, the models the seeder manages are moved back, both in the
    // defaults and in the agent's own entry.
    EXPECT_EQ(entries_of(seed()), "agents.defaults.model (rollback), agents.list[0].model (rollback)");
    EXPECT_EQ(config()["agents"]["defaults"]["model"]["primary"], "openai/gpt-5.4-nano");
  }
  // The scope above has ended, so the route setting no longer applies and the same two members
  // move forward again.
  EXPECT_EQ(entries_of(seed()), "agents.defaults.model (brenic), agents.list[0].model (brenic)");
  {
    ScopedEnv mode("ORRIVEL_CONTEXT_MODE", "shadow");
    json c = config();
    // In the table above this same edit is reported as a change to agents.list[0].skills; in
    // shadow mode the agent's list has to survive.
    c["agents"]["list"][0]["skills"] = {"kept"};
    write_config(c);
    EXPECT_EQ(entries_of(seed()), "agents.defaults.skipBootstrap (rollback), agents.defaults.skills (rollback)");
    EXPECT_EQ(config()["agents"]["list"][0]["skills"], json({"kept"}));
  }
}

TEST(ContextMode, SettingAndRollout) {
  struct Case {
    // Only an exact value counts, and it wins over the percentage: "legacy" holds even at 0, while
    // "Shadow" and " legacy" are treated as if nothing were set.
    std::optional<std::string> mode;
    // The key falls in bucket 65, and a bucket below the percentage gets external retrieval: 65 <
    // 66 does, 65 < 65 does not and gives shadow. Values above 100 include everyone. Text that is
    // not an unsigned 32-bit number, such as "-5", " 5" or 4294967296, gives the same result as no
    // setting.
    std::optional<std::string> percent;
    // An empty key has no bucket of its own: it gets external retrieval at 100 and shadow at 99.
    std::string key;
    std::string expected;
  };
  // The first four bytes of sha256("k") are 0x8254c329, which is 65 modulo 100.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", "external-retrieval"},
      {"legacy", "0", "k", "legacy"},
      {"shadow", std::nullopt, "k", "shadow"},
      {"Shadow", std::nullopt, "k", "external-retrieval"},
      {" legacy", std::nullopt, "k", "external-retrieval"},
      {std::nullopt, "100", "", "external-retrieval"},
      {std::nullopt, "250", "k", "external-retrieval"},
      {std::nullopt, "0", "k", "shadow"},
      {std::nullopt, "99", "", "shadow"},
      {std::nullopt, "66", "k", "external-retrieval"},
      {std::nullopt, "+66", "k", "external-retrieval"},
      {std::nullopt, "65", "k", "shadow"},
      {std::nullopt, "-5", "k", "external-retrieval"},
      {std::nullopt, " 5", "k", "external-retrieval"},
      {std::nullopt, "4294967296", "k", "external-retrieval"},
      {std::nullopt, "+", "k", "external-retrieval"},
  };
  for (const Case& c : cases) {
    // Both variables are set or unset for each row, so values from the surrounding environment
    // cannot decide a result.
    ScopedEnv mode("ORRIVEL_CONTEXT_MODE", c.mode);
    ScopedEnv percent("ORRIVEL_CONTEXT_ROLLOUT_PERCENT", c.percent);
    EXPECT_EQ(instruction_retrieval::resolve_context_mode(c.key), c.expected)
        << c.mode.value_or("-") << " " << c.percent.value_or("-") << " '" << c.key << "'";
  }
}

}  // namespace
}  // namespace orrivel::agent::testing
