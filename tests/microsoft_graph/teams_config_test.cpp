// The Teams configuration file as its readers and writers meet it: the exact bytes, the strict
// loader with its migration, and concurrent changes through the one update.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "bridge/teams_remote.h"
#include "support/temp_home.h"

namespace orrivel::teams_remote {
namespace {

using TeamsConfigFile = testing::TempHomeTest;

// The same directory also holds config.lock, which the writers use.
std::filesystem::path teams_file(const testing::TempHome& home) {
  return home.state_dir() / "teams" / "config.json";
}

TEST_F(TeamsConfigFile, WrittenWithAllEightKeysInOrder) {
  TeamsConfig config;
  config.ownerUserId = "u-1";
  config.sentLedger = {"a", "b"};
  // A createdAt that is already set must survive the save, while updatedAt is stamped into the
  // caller's own object; that is why config can be compared with the loaded record below.
  config.createdAt = 7;
  ASSERT_TRUE(save_teams_config(config));
  EXPECT_EQ(config.createdAt, 7u);
  EXPECT_GE(config.updatedAt, 1'700'000'000u);
  EXPECT_EQ(testing::read_file(teams_file(home)),
            "{\n  \"enabled\": false,\n  \"selfChatId\": null,\n  \"ownerUserId\": \"u-1\",\n"
            "  \"bindingGeneration\": null,\n  \"lastSeen\": null,\n  \"sentLedger\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"createdAt\": 7,\n  \"updatedAt\": " +
                std::to_string(config.updatedAt) + "\n}");
  struct stat st{};
  ASSERT_EQ(::stat(teams_file(home).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the file is for its owner alone,
  // and so is the directory checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(teams_file(home).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(load_config().value(), config);
}

TEST_F(TeamsConfigFile, NoFileIsTheDefaultRecordAndWritesNothing) {
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, TeamsConfig{});
  // A load does create the directory, though not the file.
  EXPECT_TRUE(std::filesystem::is_directory(teams_file(home).parent_path()));
  EXPECT_FALSE(std::filesystem::exists(teams_file(home)));
}

TEST_F(TeamsConfigFile, TheLoaderReadsStrictly) {
  // Ends the object with both required times, so a case that uses it must stop after a comma.
  const std::string tail = R"("createdAt": 1, "updatedAt": 2})";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> error;  // the message; none: loads
    // Called for each case without an error, so such a case must set it: calling an empty
    // std::function throws.
    std::function<void(const TeamsConfig&)> check{};
  };
  // The positions in the messages count from 1. In the repeated key case the first pair and its
  // comma fill columns 1 to 18, a space is 19, and the second "enabled" runs from 20 to 28, so
  // column 28 is its closing quote. In "{ nope" column 3 is the n, where a quoted key had to
  // start.
  const std::vector<Case> cases = {
      {"missing sentLedger is empty", R"({"enabled": true, "selfChatId": null, )" + tail, std::nullopt,
       [](const TeamsConfig& c) {
         EXPECT_TRUE(c.enabled);
         EXPECT_TRUE(c.sentLedger.empty());
         EXPECT_EQ(c.updatedAt, 2u);
       }},
      {"unknown keys ignored", R"({"enabled": false, "extra": {"x": 1}, "lastSeen": "2026-01-01T00:00:00Z", )" + tail,
       std::nullopt, [](const TeamsConfig& c) { EXPECT_EQ(c.lastSeen, "2026-01-01T00:00:00Z"); }},
      {"missing createdAt", R"({"enabled": false, "updatedAt": 2})", "parse config: missing field `createdAt`"},
      {"missing enabled", R"({"createdAt": 1, "updatedAt": 2})", "parse config: missing field `enabled`"},
      {"sentLedger null", R"({"enabled": false, "sentLedger": null, )" + tail,
       "parse config: invalid type: null, expected a sequence"},
      {"sentLedger of numbers", R"({"enabled": false, "sentLedger": [1], )" + tail,
       "parse config: invalid type: integer `1`, expected a string"},
      {"repeated key", R"({"enabled": false, "enabled": true, )" + tail,
       "parse config: duplicate field `enabled` at line 1 column 28"},
      {"not JSON", "{ nope", "parse config: key must be a string at line 1 column 3"},
  };
  for (const Case& c : cases) {
    testing::write_file(teams_file(home), c.bytes);
    auto loaded = load_config();
    if (!c.error) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      c.check(*loaded);
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().kind, "io") << c.name;
      // Compared in full, so a change of wording or position in the loader's messages shows up
      // here.
      EXPECT_EQ(loaded.error().message, *c.error) << c.name;
    }
    // No load rewrites a file that needs no migration.
    EXPECT_EQ(testing::read_file(teams_file(home)), c.bytes) << c.name;
  }
}

TEST_F(TeamsConfigFile, ABoundFileWithoutAGenerationGetsOneSavedAtOnce) {
  // Has both a self-chat and an owner but no bindingGeneration, which is what triggers the
  // migration.
  const std::string before =
      R"({"enabled": true, "selfChatId": "chat", "ownerUserId": "user", "createdAt": 5, "updatedAt": 6})";
  testing::write_file(teams_file(home), before);
  const TeamsConfig migrated = load_config().value();
  ASSERT_TRUE(migrated.bindingGeneration);
  // regex_match covers the whole string, so the generation must be exactly 32 lower-case hex
  // digits.
  EXPECT_TRUE(std::regex_match(*migrated.bindingGeneration, std::regex("[0-9a-f]{32}"))) << *migrated.bindingGeneration;
  EXPECT_EQ(migrated.createdAt, 5u);
  // The migration goes through a save, which moves updatedAt from 6 to the present time but leaves
  // createdAt at 5.
  EXPECT_GT(migrated.updatedAt, 6u);
  // Saved: the next load keeps the same generation and writes nothing more.
  const std::string after = testing::read_file(teams_file(home));
  EXPECT_EQ(after, serialize_teams_config(migrated));
  EXPECT_EQ(load_config().value(), migrated);
  EXPECT_EQ(testing::read_file(teams_file(home)), after);

  // Only a self-chat and an owner together call for one.
  testing::write_file(teams_file(home), R"({"enabled": true, "ownerUserId": "user", "createdAt": 5, "updatedAt": 6})");
  EXPECT_FALSE(load_config().value().bindingGeneration);
}

TEST_F(TeamsConfigFile, AMigrationThatCannotBeSavedFailsTheLoad) {
  // Root is not held back by permission bits, so the write would succeed and there would be no
  // failure to test.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  const std::string before =
      R"({"enabled": true, "selfChatId": "chat", "ownerUserId": "user", "createdAt": 5, "updatedAt": 6})";
  testing::write_file(teams_file(home), before);
  // The lock file an earlier writer left: only the write itself is refused.
  testing::write_file(teams_file(home).parent_path() / "config.lock", "");
  // Read and execute let the loader open files that exist, but without write permission no new
  // file can be created in the directory, so the temporary file fails.
  std::filesystem::permissions(teams_file(home).parent_path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto loaded = load_config();
  // Restored before the first ASSERT, since a failing one returns at once and would leave the
  // directory read-only.
  std::filesystem::permissions(teams_file(home).parent_path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, "io");
  EXPECT_TRUE(loaded.error().message.starts_with("write tmp: ")) << loaded.error().message;
  // A failed migration leaves the old bytes, so a later load can try again.
  EXPECT_EQ(testing::read_file(teams_file(home)), before);
}

TEST_F(TeamsConfigFile, AnUpdateThatCannotLoadWritesNothing) {
  testing::write_file(teams_file(home), "{ broken");
  // Shows whether the change ran: it must not be handed a record when the file could not be
  // loaded.
  bool changed = false;
  auto updated = update_teams_config([&](TeamsConfig&) -> Status {
    changed = true;
    return {};
  });
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().message.starts_with("parse config: ")) << updated.error().message;
  EXPECT_FALSE(changed);
  EXPECT_EQ(testing::read_file(teams_file(home)), "{ broken");

  // A change that refuses writes nothing either.
  std::filesystem::remove(teams_file(home));
  auto refused = update_teams_config([](TeamsConfig&) -> Status { return fail(invalid_error("no")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), invalid_error("no"));
  EXPECT_FALSE(std::filesystem::exists(teams_file(home)));
}

TEST_F(TeamsConfigFile, ConcurrentUpdatesLoseNothing) {
  TeamsConfig start;
  start.selfChatId = "chat";
  start.ownerUserId = "user";
  // Set beforehand because chat and owner are both present: without it a load would migrate the
  // file and save a random generation, and the last check would have nothing to compare with.
  start.bindingGeneration = std::string(32, 'd');
  ASSERT_TRUE(save_teams_config(start));
  constexpr int kRounds = 50;
  // The two threads change different fields of one record. If an update could load before the
  // other's save and save after it, it would write back the other's old field, and an id or a time
  // would be lost.
  std::thread ledger([] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(update_teams_config([i](TeamsConfig& c) -> Status {
        c.sentLedger.push_back("id-" + std::to_string(i));
        return {};
      }));
  });
  std::thread watermark([] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(update_teams_config([i](TeamsConfig& c) -> Status {
        // Pads to two digits, so round 7 gives "07" and the last round, 49, gives the time
        // expected at the end.
        c.lastSeen = "2026-12-18T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
        return {};
      }));
  });
  // Plain loads meanwhile always see a whole file.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(load_config());
  ledger.join();
  watermark.join();
  const TeamsConfig end = load_config().value();
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) expected.push_back("id-" + std::to_string(i));
  // A single thread appends the ids, so their order is fixed as well as their number: a lost
  // update would leave a gap.
  EXPECT_EQ(end.sentLedger, expected);
  EXPECT_EQ(end.lastSeen, "2026-12-18T00:00:49Z");
  EXPECT_EQ(end.bindingGeneration, start.bindingGeneration);
}

}  // namespace
}  // namespace orrivel::teams_remote
