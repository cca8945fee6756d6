// The sharing settings, the source id and the reset, through the `invoke` driver as the pages
// call them.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "bridge/clock.h"
#include "bridge/skills.h"
#include "skill_fixtures.h"

namespace orrivel::skills {
namespace {

using namespace skill_authoring::testing_support;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;
using Json = nlohmann::json;
using orrivel::testing::write_file;

// Runs the skills commands in a separate driver process and checks both the compact JSON they
// answer and the files they leave under the temporary home. The answer view has five fields, but
// only four are stored in settings.json: `sourceIdMinted` turns true once source-id.json has been
// minted. Raw text is compared where field order and spacing matter, parsed values where only one
// field does. Tests write files between calls to stand for earlier runs, so state passes from call
// to call only through the disk. The last test needs no home and calls the time functions
// directly.
constexpr char kDefaultView[] =
    "{\"shareEnabled\":true,\"shareConsentedAt\":null,\"disclosureSeen\":false,\"lastProposalAt\":null,"
    "\"sourceIdMinted\":false}";

// Wraps the fields under `args`, the envelope these commands expect; an empty object gives
// {"args":{}}, a patch that changes nothing.
Json patch(Json fields) { return {{"args", std::move(fields)}}; }

// The paths are built from the base's `home`, which is constructed before these members. Nothing
// here creates the directory.
struct Sharing : TempHomeTest {
  stdfs::path skills = home.state_dir() / "skills";
  stdfs::path settings = skills / "settings.json";
  stdfs::path source_id = skills / "source-id.json";
};

TEST_F(Sharing, FreshAndEmptySettingsReadAsTheDefaults) {
  Answer a = invoke("skills_settings_get");
  EXPECT_EQ(a.raw, kDefaultView);
  EXPECT_TRUE(stdfs::is_directory(skills));
  // The mask drops the set-id and sticky bits, so the rest must be exactly 0700: any group or
  // other permission fails.
  EXPECT_EQ(stdfs::status(skills).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // Reading the defaults must not store them; only a set writes the file.
  EXPECT_FALSE(stdfs::exists(settings));

  // An empty object, and one with unknown keys, are the defaults too.
  for (const char* stored : {"{}", "{\"other\":[1,2],\"shareConsentedAt\":null}"}) {
    write_file(settings, stored);
    EXPECT_EQ(invoke("skills_settings_get").raw, kDefaultView) << stored;
  }
}

TEST_F(Sharing, SetAppliesThePatchAndAnswersTheStoredView) {
  // An empty patch still writes the file, pretty and without a final line feed.
  Answer a = invoke("skills_settings_set", patch(Json::object()));
  EXPECT_EQ(a.raw, kDefaultView);
  EXPECT_EQ(read_file(settings),
            "{\n  \"shareEnabled\": true,\n  \"shareConsentedAt\": null,\n  \"disclosureSeen\": false,\n"
            "  \"lastProposalAt\": null\n}");
  // The temporary name must be gone once the write has finished.
  EXPECT_FALSE(stdfs::exists(skills / "settings.json.tmp"));

  a = invoke("skills_settings_set", patch({{"shareEnabled", false}, {"disclosureSeen", true}, {"markConsented", true}}));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  // A copy, not a reference, because `a` is reassigned below. A missing key would read as null
  // here, so the string check has to come before the get, which would throw.
  const Json first = a.value["shareConsentedAt"];
  ASSERT_TRUE(first.is_string()) << a.raw;
  EXPECT_TRUE(std::regex_match(first.get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(a.value["shareEnabled"], false);
  EXPECT_EQ(a.value["disclosureSeen"], true);

  // Null leaves, a second consent keeps the first time, false consent changes nothing.
  Json stored = Json::parse(read_file(settings));
  // An old, fixed time makes a renewed consent visible; two calls within the same second would
  // give equal texts and hide an overwrite.
  stored["shareConsentedAt"] = "2020-01-01T00:00:00Z";
  write_file(settings, stored.dump());
  a = invoke("skills_settings_set", patch({{"shareEnabled", nullptr}, {"disclosureSeen", nullptr}, {"markConsented", true}}));
  EXPECT_EQ(a.raw,
            "{\"shareEnabled\":false,\"shareConsentedAt\":\"2020-01-01T00:00:00Z\",\"disclosureSeen\":true,"
            "\"lastProposalAt\":null,\"sourceIdMinted\":false}");
  a = invoke("skills_settings_set", patch({{"shareEnabled", true}, {"markConsented", false}}));
  EXPECT_EQ(a.value["shareEnabled"], true);
  EXPECT_EQ(a.value["shareConsentedAt"], "2020-01-01T00:00:00Z");

  // A wrong type is the command layer's refusal; nothing is written.
  const std::string before = read_file(settings);
  a = invoke("skills_settings_set", patch({{"shareEnabled", "yes"}}));
  EXPECT_EQ(a.value["kind"], "invalid_args") << a.raw;
  EXPECT_EQ(read_file(settings), before);
}

TEST_F(Sharing, ACorruptSettingsFileFailsAndIsKept) {
  // Only the start of each message is compared. A stored null is refused for `shareEnabled`,
  // although null in a patch means leave as is and a stored null `shareConsentedAt` is accepted.
  struct Case {
    const char* stored;
    const char* message_start;
  } cases[] = {
      {"not json", "parse: expected"},
      {"{\"shareEnabled\":true,\"shareEnabled\":false}", "parse: duplicate field `shareEnabled`"},
      {"{\"shareEnabled\":null}", "parse: invalid type: null, expected a boolean"},
      {"{\"lastProposalAt\":5}", "parse: invalid type: integer `5`"},
      {"[]", "parse: invalid type: sequence, expected struct SkillSettings"},
  };
  for (const Case& c : cases) {
    write_file(settings, c.stored);
    // The set has to fail as well: it must load the old settings before applying the patch, and
    // falling back to the defaults would overwrite the user's file.
    for (const auto& [name, args] : {std::pair{"skills_settings_get", Json::object()},
                                     std::pair{"skills_settings_set", patch({{"markConsented", true}})}}) {
      Answer a = invoke(name, args);
      EXPECT_EQ(a.value["kind"], "invalid") << name << " " << c.stored << " " << a.raw;
      EXPECT_TRUE(a.value["message"].get<std::string>().starts_with(c.message_start)) << a.raw;
    }
    EXPECT_EQ(read_file(settings), c.stored);
  }
}

TEST_F(Sharing, TheSourceIdIsMintedOnceAndAStoredOneIsKept) {
  Answer a = invoke("skills_ensure_source_id");
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  const std::string id = a.value["sourceUserId"];
  // 26 characters from a 32-letter alphabet, 5 bits each, hold 130 bits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[a-z2-7]{26}"))) << id;
  EXPECT_EQ(a.raw, "{\"sourceUserId\":\"" + id + "\",\"mintedAt\":" + a.value["mintedAt"].dump() + "}");
  EXPECT_EQ(read_file(source_id),
            "{\n  \"sourceUserId\": \"" + id + "\",\n  \"mintedAt\": " + a.value["mintedAt"].dump() + "\n}");
  // Equal raw text covers `mintedAt` too, so the second call neither mints a new id nor refreshes
  // the time.
  EXPECT_EQ(invoke("skills_ensure_source_id").raw, a.raw);
  EXPECT_EQ(invoke("skills_settings_get").value["sourceIdMinted"], true);

  // Whatever a stored record says is returned; one without a required field is refused and kept.
  write_file(source_id, "{\"mintedAt\":\"then\",\"sourceUserId\":\"not-base32\",\"x\":1}");
  EXPECT_EQ(invoke("skills_ensure_source_id").raw, "{\"sourceUserId\":\"not-base32\",\"mintedAt\":\"then\"}");
  // Minting afresh over a damaged record would silently change the id, so the command must report
  // the error instead.
  write_file(source_id, "{\"sourceUserId\":\"abc\"}");
  a = invoke("skills_ensure_source_id");
  EXPECT_EQ(a.raw, "{\"kind\":\"invalid\",\"message\":\"parse: missing field `mintedAt`\"}");
  EXPECT_EQ(read_file(source_id), "{\"sourceUserId\":\"abc\"}");
}

TEST_F(Sharing, ResetForgetsSharingAndAdaptationButKeepsSkills) {
  invoke("skills_settings_set", patch({{"markConsented", true}}));
  invoke("skills_ensure_source_id");
  // Stand for writes that were cut short; the reset has to remove these as well as the finished
  // files.
  write_file(skills / "settings.json.tmp", "half");
  write_file(skills / "source-id.json.tmp", "half");
  write_file(skills / "tidy" / "SKILL.md", "# tidy\n");
  put_skill(skills, "sk_0123456789ab");
  write_file(skills / "notes.json", "{}");
  const stdfs::path adaptation = home.state_dir() / "adaptation";
  write_file(adaptation / "turn-log.jsonl", "{}\n");
  write_file(adaptation / "seen-fingerprints.jsonl", "{}\n");
  write_file(adaptation / "miner-state.json", "{}");
  // A subdirectory marks the limit of the reset: the files directly in `adaptation` go, the
  // directory stays.
  write_file(adaptation / "nested" / "kept.txt", "x");

  Answer a = invoke("skills_reset_adaptation");
  EXPECT_EQ(a.raw, "null");
  EXPECT_EQ(a.err, "");
  for (const char* gone : {"settings.json", "source-id.json", "settings.json.tmp", "source-id.json.tmp"})
    EXPECT_FALSE(stdfs::exists(skills / gone)) << gone;
  EXPECT_TRUE(stdfs::exists(skills / "tidy" / "SKILL.md"));
  EXPECT_TRUE(stdfs::exists(skills / "sk_0123456789ab" / "state.json"));
  EXPECT_TRUE(stdfs::exists(skills / "notes.json"));
  std::vector<std::string> left;
  // Lists the top level only, in no set order, which is harmless while a single name is expected.
  for (const auto& entry : stdfs::directory_iterator(adaptation)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"nested"});
  EXPECT_EQ(invoke("skills_settings_get").raw, kDefaultView);
}

TEST_F(Sharing, WithoutAHomeEveryCommandSaysSo) {
  // Both variables must be unset, since either could supply a home. The driver is a child process
  // and sees this environment.
  ScopedEnv no_home{"HOME", std::nullopt}, no_profile{"USERPROFILE", std::nullopt};
  const Json candidate = patch({{"kind", "skill"}, {"name", "n"}, {"description", "d"}, {"content", "c"}});
  for (const auto& [name, args] : {std::pair{"skills_settings_get", Json::object()},
                                   std::pair{"skills_settings_set", patch(Json::object())},
                                   std::pair{"skills_ensure_source_id", Json::object()},
                                   std::pair{"skills_reset_adaptation", Json::object()},
                                   std::pair{"skills_propose_candidate", candidate}}) {
    // The kind is `io`, not `invalid_args`: the arguments are well formed and the missing home is
    // what stops each command.
    EXPECT_EQ(invoke(name, args).raw, "{\"kind\":\"io\",\"message\":\"neither HOME nor USERPROFILE is set\"}") << name;
  }
}

TEST(SharingTime, CivilDaysAndTheTimeText) {
  struct Case {
    std::int64_t year;
    std::uint32_t month, day;
    std::int64_t days;
  } cases[] = {{1970, 1, 1, 0}, {1969, 12, 31, -1}, {2000, 3, 1, 11'017}, {2000, 2, 29, 11'016}, {-1, 12, 31, -719'529}};
  for (const Case& c : cases) EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
  EXPECT_EQ(format_iso8601_secs(0), "1970-01-01T00:00:00Z");
  // 11,016 days from the table times 86,400 seconds is 951,782,400, so the two functions are
  // checked against the same leap day.
  EXPECT_EQ(format_iso8601_secs(951'782'400), "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace orrivel::skills
