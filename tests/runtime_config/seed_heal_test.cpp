// The seed, the heal and the ownership rule, run as start-up runs them.
#include <regex>

#include "bridge/audit.h"
#include "bridge/profile.h"
#include "fixture.h"

namespace orrivel::agent::testing {
namespace {

using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;

// Expected seed text: the stored golden file with its home marker filled in by this test's own
// home directory, because the seed writes absolute paths.
std::string golden(const stdfs::path& home) {
  std::string text = read_file(stdfs::path(ORRIVEL_TEST_SOURCE_DIR) / "runtime_config" / "seed_golden.json");
  // The 6 is the length of the marker. Each search starts where the last replacement was made, and
  // the loop ends once no marker is found.
  for (size_t at = text.find("@HOME@"); at != std::string::npos; at = text.find("@HOME@", at))
    text.replace(at, 6, home.string());
  return text;
}

// Pins the whole first start byte for byte (messages, file text, mode, sidecar), then runs it
// again to show that a seeded home is left alone.
TEST_F(RuntimeConfigTest, AFirstStartSeedsTheGoldenFileAndASecondChangesNothing) {
  // The template depends on the environment, so these variables are unset first; a value left over
  // from the shell running the tests could make the seed differ from the golden file.
  ScopedEnv mode("ORRIVEL_CONTEXT_MODE", std::nullopt);
  ScopedEnv percent("ORRIVEL_CONTEXT_ROLLOUT_PERCENT", std::nullopt);
  ScopedEnv route("ORRIVEL_BRENIC_MODELS_ENABLED", std::nullopt);
  std::string err = seed();
  // Full equality, not a search: these two lines must be all the seed prints.
  EXPECT_EQ(err, "[runtime-config] writing fresh seed at " + file().string() +
                     "\n[runtime-config] seeded openclaw.json + sidecar\n");
  EXPECT_EQ(read_file(file()), golden(home.path()));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports, leaving the permissions, which must
  // be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The seed names a workspace path in the configuration but does not create the directory.
  EXPECT_FALSE(stdfs::exists(dir() / "workspace"));

  std::string sidecar = read_file(home.state_dir() / "openclaw-seed.json");
  // regex_match has to cover the whole text, so the key order, the two-space indent and the lack
  // of a final newline are all pinned. Only the shape of the time is checked, as its value changes
  // with each run.
  EXPECT_TRUE(std::regex_match(sidecar, std::regex("\\{\n  \"seededAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\n"
                                                   "  \"seededBy\": \"orrivel-studio\",\n  \"seededVersion\": \"0.2.76\"\n\\}")))
      << sidecar;

  // The second start finds its own seed with nothing missing, so it must print nothing and leave
  // the files as they were.
  auto before = files();
  EXPECT_EQ(seed(), "");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(curl->call_count(), 0u);
}

// Calls the template builder directly, changing one input at a time: the route variable, the
// stored profile, the workspace path and the context mode.
TEST_F(RuntimeConfigTest, TheTemplateFollowsTheProfileTheRouteSettingAndTheContextMode) {
  struct Case {
    std::optional<std::string> route;
    std::string primary;
  };
  // Only the word false, in any of the three letter cases tried, switches the model. A leading
  // space or "0" counts as not false and gives the same primary as an unset variable.
  for (const Case& c : {Case{"false", "openai/gpt-5.4-nano"}, Case{"FALSE", "openai/gpt-5.4-nano"},
                        Case{"False", "openai/gpt-5.4-nano"}, Case{" false", "openai/gpt-5.6-dunik"},
                        Case{"0", "openai/gpt-5.6-dunik"}, Case{std::nullopt, "openai/gpt-5.6-dunik"}}) {
    ScopedEnv route("ORRIVEL_BRENIC_MODELS_ENABLED", c.route);
    json t = runtime_config_template("/w/agent-runtime/workspace");
    EXPECT_EQ(t["agents"]["defaults"]["model"]["primary"], c.primary) << c.route.value_or("<unset>");
    // The first listed agent carries its own copy of the model settings, which has to equal the
    // defaults in each case.
    EXPECT_EQ(t["agents"]["list"][0]["model"], t["agents"]["defaults"]["model"]);
  }
  {
    ScopedEnv route("ORRIVEL_BRENIC_MODELS_ENABLED", "false");
    EXPECT_EQ(runtime_config_template("/w")["agents"]["defaults"]["model"]["fallbacks"],
              json({"openai/gpt-5.4-mini", "openai/gpt-5.4"}));
  }

  struct Person {
    std::string name;
    std::optional<bool> full_control;
    std::string display;
    bool workspace_only;
    std::string ask;
  };
  // A name of blanks falls back to the product name, but any other name is used untrimmed, so "
  // Ada" becomes " Ada (main)". Full control left unset acts like granted; only an explicit false
  // confines file tools to the workspace and turns asking on.
  for (const Person& p : {Person{"   ", std::nullopt, "Lumivane (main)", false, "off"},
                          Person{" Ada", true, " Ada (main)", false, "off"},
                          Person{"Ada", false, "Ada (main)", true, "on"}}) {
    Profile profile;
    profile.agent.name = p.name;
    profile.fullControlGranted = p.full_control;
    // The template takes only the workspace path as an argument, so the profile has to be on disk
    // before the call. A failed write stops the test, since the checks would then judge the
    // previous profile.
    ASSERT_TRUE(write_profile(profile));
    json t = runtime_config_template("/w/agent-runtime/workspace");
    EXPECT_EQ(t["agents"]["list"][0]["name"], p.display);
    EXPECT_EQ(t["tools"]["fs"]["workspaceOnly"], p.workspace_only);
    EXPECT_EQ(t["tools"]["exec"]["ask"], p.ask);
  }
  // The plugin directory is derived from the workspace's parent: /w/agent-runtime/workspace gives
  // /w/agent-runtime/plugins/brenic-context.
  EXPECT_EQ(runtime_config_template("/w/agent-runtime/workspace")["plugins"]["load"]["paths"],
            json({"/w/agent-runtime/plugins/brenic-context"}));

  for (const char* mode : {"shadow", "legacy"}) {
    ScopedEnv env("ORRIVEL_CONTEXT_MODE", mode);
    json t = runtime_config_template("/w");
    // Absence is tested with contains because operator[] on a non-const json object would insert a
    // null under the missing key.
    EXPECT_FALSE(t["agents"]["defaults"].contains("skipBootstrap")) << mode;
    EXPECT_FALSE(t["agents"]["defaults"].contains("skills")) << mode;
    EXPECT_FALSE(t["agents"]["list"][0].contains("skills")) << mode;
    EXPECT_EQ(t["plugins"]["entries"]["brenic-context"]["config"]["mode"], mode);
  }
}

// One heal followed from end to end: the snapshot, the repaired values, the values left alone, the
// log line and the single report sent out.
TEST_F(RuntimeConfigTest, AHealSnapshotsFirstAndRepairsOnlyWhatPointsAtTheLegacyRuntime) {
  const std::string legacy = (home.path() / ".openclaw-state" / "workspace").string();
  // The agent list mixes an entry that is not an object, a path below the legacy workspace and a
  // path of the user's own, so the walk has to skip, repair and leave in turn. The text is kept so
  // that the snapshot can be compared with it exactly.
  const std::string original = config_text(json{
      {"agents",
       {{"defaults", {{"workspace", legacy}}},
        {"list", json::array({"a string", {{"workspace", legacy + "/x"}}, {{"workspace", "/mine"}}})}}},
      {"tools", {{"exec", {{"host", "local"}}}}},
      {"secrets", {{"providers", {{"default", {{"allowlist", {"OTHER"}}}}}}}},
      {"session", {{"dmScope", "mine"}}}});
  write_config(original);
  std::string err = seed();

  auto pre_heal = snapshots("openclaw.json.pre-heal.");
  // An assertion rather than an expectation, because the next lines index the first element.
  ASSERT_EQ(pre_heal.size(), 1u);
  EXPECT_EQ(read_file(pre_heal[0]), original);
  // The time in the file name has dashes where the sidecar's timestamp has colons.
  EXPECT_TRUE(std::regex_match(stdfs::path(pre_heal[0]).filename().string(),
                               std::regex(R"(openclaw\.json\.pre-heal\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)")));
  json c = config();
  EXPECT_EQ(c["agents"]["defaults"]["workspace"], workspace());
  EXPECT_EQ(c["agents"]["list"][0], "a string");
  // The whole value is replaced, so the "/x" below the legacy workspace is not carried over to the
  // new one.
  EXPECT_EQ(c["agents"]["list"][1]["workspace"], workspace());
  EXPECT_EQ(c["agents"]["list"][2]["workspace"], "/mine");
  EXPECT_EQ(c["tools"]["exec"]["host"], "auto");
  // The key is appended to the user's list; the entry already there stays, and stays first.
  EXPECT_EQ(c["secrets"]["providers"]["default"]["allowlist"], json({"OTHER", "OPENAI_API_KEY"}));
  EXPECT_EQ(c["session"]["dmScope"], "mine");
  EXPECT_TRUE(stdfs::exists(home.state_dir() / "openclaw-seed.json"));
  EXPECT_NE(err.find("[agent-runtime] config workspace points at legacy openclaw-state; healing in place\n"),
            std::string::npos);
  // The index in agents.list[1] counts the string entry before it. The healed list is pinned in
  // full, while the added list is checked only up to its first path, so the rest of the template
  // can change without touching this text.
  EXPECT_NE(err.find("[runtime-config] heal: merged template into existing config; healed=[agents.defaults.workspace, "
                     "agents.list[1].workspace, tools.exec.host (was 'local'), secrets.providers.default.allowlist += "
                     "OPENAI_API_KEY], added_missing=[/agents/defaults/bootstrapMaxChars"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("]; pre-heal snapshot at " + pre_heal[0] + "\n"), std::string::npos) << err;

  ASSERT_EQ(curl->call_count(), 1u);
  auto args = curl->calls()[0].args;
  ASSERT_EQ(args.size(), 13u);
  // The request body is picked out by its position among the arguments, which is why their number
  // is asserted first.
  json body = json::parse(args[8]);
  EXPECT_EQ(body["kind"], "config_heal_executed");
  // The four are the default workspace, the second agent's workspace, the exec host and the
  // allowlist. The added count gets only a lower bound, because it depends on the size of the
  // template.
  EXPECT_EQ(body["diagnostics"]["healedCount"], 4);
  EXPECT_GT(body["diagnostics"]["addedCount"].get<int>(), 5);
}

// A home path that holds "openclaw-state" puts the words in the workspace too; the workspace
// itself is not the legacy runtime's, so the second start finds nothing to heal.
TEST_F(RuntimeConfigTest, AWorkspaceUnderAHomeNamedLikeTheLegacyStateIsNotHealed) {
  const stdfs::path named = home.path() / "openclaw-state-home";
  stdfs::create_directories(named);
  // HOME now points at the new directory, so the seed works there, and the checks below use paths
  // built from it by hand.
  orrivel::testing::ScopedEnv env("HOME", named.string());
  const stdfs::path runtime_dir = named / ".orrivel-studio" / "agent-runtime";
  EXPECT_NE(seed().find("seeded openclaw.json"), std::string::npos);
  const std::string seeded = read_file(runtime_dir / "openclaw.json");
  // Guards the premise: if the seeded text did not contain these words, the second start would
  // have nothing to mistake for the legacy path.
  ASSERT_NE(seeded.find("openclaw-state"), std::string::npos);

  const std::string err = seed();
  EXPECT_EQ(err.find("heal"), std::string::npos) << err;
  EXPECT_EQ(read_file(runtime_dir / "openclaw.json"), seeded);
  for (const auto& entry : stdfs::directory_iterator(runtime_dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with("openclaw.json.pre-heal.")) << entry.path();
  EXPECT_EQ(curl->call_count(), 0u);
}

// A configuration kept elsewhere and linked in (dotfiles): each fill and heal writes the file the
// link leads to, and the link stays a link.
TEST_F(RuntimeConfigTest, ALinkedConfigurationStaysALinkToTheUpdatedFile) {
  const stdfs::path kept = home.path() / "dotfiles" / "openclaw.json";
  struct Case {
    const char* name;
    json config;
    // Selects the route: with an owning sidecar the missing fields are filled in, and without one
    // the file is rewritten only because its host is "local".
    bool owned;
    const char* snapshot_prefix;
  };
  const Case cases[] = {
      {"fill", json{{"session", {{"dmScope", "mine"}}}}, true, "openclaw.json.pre-fill."},
      {"heal", json{{"tools", {{"exec", {{"host", "local"}}}}}}, false, "openclaw.json.pre-heal."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes the link itself and does not follow it. The sidecar goes too, as a heal
    // leaves one behind and the next case must start with its own ownership.
    stdfs::remove_all(dir());
    stdfs::remove(home.state_dir() / "openclaw-seed.json");
    stdfs::create_directories(dir());
    const std::string original = config_text(c.config);
    orrivel::testing::write_file(kept, original);
    stdfs::create_symlink(kept, file());
    if (c.owned) own();
    const std::string err = seed();

    EXPECT_TRUE(stdfs::is_symlink(file())) << err;
    EXPECT_EQ(stdfs::read_symlink(file()), kept);
    const json now = json::parse(read_file(kept));
    EXPECT_TRUE(now.contains("agents")) << err;  // the template's sections were added to the target
    // The fill case set this value and keeps it. The heal case had no session section, so the
    // template's value appears.
    EXPECT_EQ(now["session"]["dmScope"], c.owned ? "mine" : "per-channel-peer");
    // The prefix of the copy shows which route ran, and its text must be the file as it was before
    // the write.
    auto copies = snapshots(c.snapshot_prefix);
    ASSERT_EQ(copies.size(), 1u) << err;
    EXPECT_EQ(read_file(copies[0]), original);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing of the write is left beside the target.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(kept.parent_path()), stdfs::directory_iterator()), 1);
  }
}

// The cases have no sidecar, so a rewrite can come only from a heal trigger.
TEST_F(RuntimeConfigTest, WhatTriggersAHealAndWhatTheAllowlistWalkLeaves) {
  struct Case {
    const char* name;
    json config;
    bool heals;
    json allowlist_after;  // null: not looked at
  };
  // The host is compared exactly: "Local" triggers nothing, "local" does. An allowlist that is a
  // string is left as it is, while a configuration without secrets receives the template's section
  // with the key already in it.
  const Case cases[] = {
      {"host in capitals", {{"tools", {{"exec", {{"host", "Local"}}}}}}, false, nullptr},
      {"exact local", {{"tools", {{"exec", {{"host", "local"}}}}}}, true, json({"OPENAI_API_KEY"})},
      {"allowlist a string",
       {{"tools", {{"exec", {{"host", "local"}}}}}, {"secrets", {{"providers", {{"default", {{"allowlist", "OPENAI_API_KEY"}}}}}}}},
       true, "OPENAI_API_KEY"},
      {"no secrets at all, template adds them", {{"tools", {{"exec", {{"host", "local"}}}}}}, true,
       json({"OPENAI_API_KEY"})},
  };
  for (const Case& c : cases) {
    // Clears the state directory so that a sidecar left by the previous heal does not make this
    // case's file an owned one.
    stdfs::remove_all(home.state_dir());
    write_config(c.config);
    seed();
    EXPECT_EQ(snapshots("openclaw.json.pre-heal.").size(), c.heals ? 1u : 0u) << c.name;
    if (!c.allowlist_after.is_null()) {
      EXPECT_EQ(config()["secrets"]["providers"]["default"]["allowlist"], c.allowlist_after) << c.name;
    }
  }
}

TEST_F(RuntimeConfigTest, AHealWhoseSnapshotCannotBeWrittenTouchesNothing) {
  // Permission bits do not stop root, so the snapshot would succeed and the failure under test
  // would never happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  write_config(json{{"tools", {{"exec", {{"host", "local"}}}}}});
  ::chmod(dir().c_str(), 0500);
  // Taken after the directory became read-only: it can still be listed and read, but no file can
  // be created in it.
  auto before = files();
  std::string err = seed();
  ::chmod(dir().c_str(), 0700);
  EXPECT_EQ(files(), before);
  EXPECT_NE(err.find("; aborting heal to avoid data loss\n"), std::string::npos) << err;
  // The report belongs to a heal that was carried out, so an aborted one sends none.
  EXPECT_EQ(curl->call_count(), 0u);
}

TEST_F(RuntimeConfigTest, AFileNobodyOwnsOrThatDoesNotParseIsNeverRewritten) {
  struct Case {
    const char* name;
    std::string text;
    bool owned;
  };
  // The owner's name is matched with its letter case, so other capitals mean not owned. The torn
  // text contains the legacy path but cannot be parsed, and the array and the number parse but are
  // not objects; ownership does not make any of them writable.
  const Case cases[] = {
      {"not owned", R"({"tools":{}})", false},
      {"owned in other letters", R"({"tools":{}})", false},
      {"torn and owned", "{\"agents\": {\"defaults\": {\"workspace\": \"/x/openclaw-state", true},
      {"an array, owned", "[1, 2]", true},
      {"a number, owned", "7", true},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(home.state_dir());
    write_config(c.text);
    if (c.owned) own();
    // This case needs a sidecar that exists but names a different owner, so own() is not used and
    // the case stays marked as not owned.
    if (std::string(c.name) == "owned in other letters")
      orrivel::testing::write_file(home.state_dir() / "openclaw-seed.json", R"({"seededBy":"Orrivel-Studio"})");
    auto before = files();
    std::string err = seed();
    EXPECT_EQ(files(), before) << c.name;
    if (!c.owned) {
      EXPECT_EQ(err, "[runtime-config] " + file().string() +
                         " already exists and is not a Lumivane-owned seed \u2014 leaving as-is\n")
          << c.name;
    }
  }
  EXPECT_EQ(curl->call_count(), 0u);
}

// Checks the shared helpers without the fixture, then a start with no home at all.
TEST(RuntimeConfigShared, TimestampsMergeAndTheNoHomeLine) {
  EXPECT_TRUE(std::regex_match(snapshot_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // A colon is not allowed in file names on some systems, so the form meant for file names has
  // none.
  EXPECT_EQ(file_timestamp().find(':'), std::string::npos);

  // Each key meets the template differently: a string where the template has an object, an object
  // to descend into, an empty array against a filled one, and a session section that is missing.
  json target = {{"tools", "a string"}, {"agents", {{"defaults", {{"workspace", "/mine"}}}}}, {"list", json::array()}};
  json tmpl = {{"tools", {{"profile", "coding"}}},
               {"agents", {{"defaults", {{"workspace", "/w"}, {"model", {{"primary", "p"}}}}}}},
               {"session", {{"dmScope", "x"}, {"more", 1}}},
               {"list", json::array({1})}};
  std::vector<std::string> added;
  merge_missing_fields(target, tmpl, "", added);
  // A missing subtree is added whole and reported once by its top path, so /session appears
  // without /session/dmScope or /session/more. Present values stay, even where their type differs,
  // and arrays are not merged.
  EXPECT_EQ(added, (std::vector<std::string>{"/agents/defaults/model", "/session"}));
  EXPECT_EQ(target["tools"], "a string");
  EXPECT_EQ(target["list"], json::array());
  EXPECT_EQ(target["agents"]["defaults"]["workspace"], "/mine");

  orrivel::testing::ScopedEnv home("HOME", std::nullopt);
  orrivel::testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  ::testing::internal::CaptureStderr();
  // With both home variables unset the call must still return normally; the failure shows only on
  // stderr.
  seed_runtime_config();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only the first 70 characters are compared, which cuts the sentence in the middle of a word;
  // the code in brackets is looked for separately.
  EXPECT_EQ(err.substr(0, 70), "[runtime-config] resolve state dir failed: Lumivane couldn't finish se");
  EXPECT_NE(err.find(" (runtime_bootstrap_failed)\n"), std::string::npos);
}

}  // namespace
}  // namespace orrivel::agent::testing
