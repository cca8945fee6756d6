// The Slack configuration file on real files: the strict reader, the default for a missing or
// non-regular path, the migration of a paired file, the compact written form and its stamps; the
// bot token in the keyring.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/keyring.h"
#include "bridge/slack_remote.h"
#include "bridge/text.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::slack_remote {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Tests of the configuration seed raw bytes or save an object below a temporary home, then judge
// the outcome by the loaded value, the bytes on disk or the error. Loading is not purely a read: a
// file with both owner ids and no bindingGeneration is completed and saved again by load_config.
// save_slack_config in turn puts its stamps into the object it is given, so later loads are
// compared with that same object. The token tests use no configuration file; they store and load
// through the keyring, once for real and once with a failing secret-tool.
class SlackConfigFile : public testing::TempHomeTest {
 protected:
  stdfs::path config_file() const { return home.state_dir() / "slack" / "config.json"; }
  void seed(std::string_view bytes) const { write_file(config_file(), bytes); }
};

// The mask drops the file type but keeps setuid, setgid and sticky, so comparing with 0600 fails
// on a stray special bit too. If stat fails, the zeroed struct makes the result 0.
mode_t slack_mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(SlackConfigFile, NoFileOrANonRegularOneIsTheDefaultAndNothingIsWritten) {
  auto config = load_config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, SlackConfig{});
  // Loading creates the slack directory even when there is no file to read; only config.json
  // itself must stay absent.
  EXPECT_TRUE(stdfs::is_directory(config_file().parent_path()));
  EXPECT_FALSE(stdfs::exists(config_file()));

  // A directory at the file's own path is the non-regular case. It must give the default rather
  // than a read error, and must still be there afterwards.
  stdfs::create_directories(config_file());
  config = load_config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, SlackConfig{});
  EXPECT_TRUE(stdfs::is_directory(config_file()));
}

TEST_F(SlackConfigFile, TheReaderIsStrictWhereTheFileMustBeRight) {
  struct Case {
    std::string bytes;
    std::string error;  // the start of the parse message after "parse config: "
  };
  // Each row breaks one rule and is otherwise complete, so the message shows which check refused
  // it. 4294967296 is 2^32: narrowed to 32 bits it would read as 0 failed attempts, so it has to
  // be refused instead.
  const std::vector<Case> cases = {
      {R"({"createdAt":1,"updatedAt":1})", "missing field `enabled`"},
      {R"({"enabled":true,"updatedAt":1})", "missing field `createdAt`"},
      {R"({"enabled":true,"createdAt":1})", "missing field `updatedAt`"},
      {R"({"enabled":null,"createdAt":1,"updatedAt":1})", "invalid type: null"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"teamId":"T1","teamId":"T2"})", "duplicate field `teamId`"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"teamId":7})", "invalid type: integer"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"pairingCodeIssuedAt":-1})", "invalid value: integer `-1`"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"pairingFailedAttempts":4294967296})", "invalid value"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"pairingAttempts":[{"wrong":1}]})", "missing field `sender`"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1} x)", "trailing characters"},
      {R"(["enabled"])", "invalid type: sequence"},
  };
  for (const Case& c : cases) {
    seed(c.bytes);
    auto config = load_config();
    ASSERT_FALSE(config) << c.bytes;
    EXPECT_EQ(config.error().kind, "parse") << c.bytes;
    EXPECT_TRUE(config.error().message.starts_with("parse config: " + c.error)) << c.bytes << ": " << config.error().message;
  }

  // Missing or null optional keys take their defaults; unknown keys are skipped.
  seed(R"({"enabled":true,"createdAt":1,"updatedAt":2,"teamId":null,"pairingCode":null,"pairingCodeIssuedAt":null,
           "pairingAttempts":null,"pairingFailedAttempts":null,"disabledAt":null,"future":{"a":[1]}})");
  auto config = load_config();
  ASSERT_TRUE(config) << config.error().message;
  // Starting from a default object makes the comparison cover the null keys too: a null list must
  // come back empty and a null counter as its default, not merely be accepted.
  SlackConfig expected;
  expected.enabled = true;
  expected.createdAt = 1;
  expected.updatedAt = 2;
  EXPECT_EQ(*config, expected);
}

TEST_F(SlackConfigFile, TheWrittenFormIsOneCompactLineInTheTableOrder) {
  // The seed has its keys in another order and unknown ones at both levels, `future` and `x`.
  // Saving must restore the fixed order and drop both unknown keys.
  seed(R"({"updatedAt":0,"createdAt":0,"enabled":false,"future":1,"teamId":"T1","pairingFailedAttempts":3,
           "pairingAttempts":[{"sender":"U9","wrong":3,"x":0}]})");
  auto config = load_config();
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_TRUE(save_slack_config(*config));
  // A createdAt of 0 counts as not yet stamped, so the first save fills it. Both stamps then hold
  // the same value, and one number is enough to build the expected text.
  EXPECT_NE(config->createdAt, 0u);
  EXPECT_EQ(config->createdAt, config->updatedAt);
  const std::string stamp = std::to_string(config->createdAt);
  // Unset keys are written as null, except disabledReason and disabledAt, which are left out
  // altogether while they are unset.
  EXPECT_EQ(read_file(config_file()),
            R"({"teamId":"T1","teamName":null,"botUserId":null,"ownerUserId":null,"ownerChannelId":null,)"
            R"("bindingGeneration":null,"lastTs":null,"pairingCode":null,"pairingCodeIssuedAt":null,)"
            R"("pairingAttempts":[{"sender":"U9","wrong":3}],"pairingFailedAttempts":3,"enabled":false,)"
            R"("createdAt":)" + stamp + R"(,"updatedAt":)" + stamp + "}");
  EXPECT_EQ(*load_config(), *config);

  // Every key once set, the two optional ones included; createdAt stays, updatedAt moves on.
  SlackConfig full = *config;
  full.teamName = "Orrivel";
  full.botUserId = "UB";
  full.ownerUserId = "U1";
  full.ownerChannelId = "D1";
  full.bindingGeneration = std::string(32, 'f');
  full.lastTs = "1.5";
  full.pairingCode = "012345";
  full.pairingCodeIssuedAt = 9;
  full.enabled = true;
  full.disabledReason = "token revoked";
  full.disabledAt = 11;
  // A createdAt other than 0 must survive the save; 7 is far from the current time, so a fresh
  // stamp would show.
  full.createdAt = 7;
  ASSERT_TRUE(save_slack_config(full));
  EXPECT_EQ(full.createdAt, 7u);
  // Two saves can fall within the same clock tick, so an equal updatedAt is accepted.
  EXPECT_GE(full.updatedAt, config->updatedAt);
  const std::string bytes = read_file(config_file());
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  // ordered_json keeps the keys in file order. The plain json type sorts them by name and would
  // hide a wrong order.
  auto doc = nlohmann::ordered_json::parse(bytes);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"teamId", "teamName", "botUserId", "ownerUserId", "ownerChannelId",
                                            "bindingGeneration", "lastTs", "pairingCode", "pairingCodeIssuedAt",
                                            "pairingAttempts", "pairingFailedAttempts", "enabled", "disabledReason",
                                            "disabledAt", "createdAt", "updatedAt"}));
  EXPECT_EQ(*load_config(), full);
  EXPECT_FALSE(stdfs::exists(config_file().parent_path() / "config.tmp"));
}

TEST_F(SlackConfigFile, TheFileIsOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 nothing is masked out, so the modes below are the ones the save asked for.
  // The umask belongs to the whole process and is put back before the first assertion that can
  // leave the test.
  const mode_t old = ::umask(0);
  SlackConfig config;
  auto saved = save_slack_config(config);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(slack_mode_of(config_file()), 0600u);
  EXPECT_EQ(slack_mode_of(config_file().parent_path()), 0700u);
}

TEST_F(SlackConfigFile, APairedFileWithoutGenerationGetsOneRewrittenAtLoad) {
  seed(R"({"enabled":true,"createdAt":3,"updatedAt":3,"teamId":"T1","ownerUserId":"U1","ownerChannelId":"D1"})");
  auto first = load_config();
  ASSERT_TRUE(first) << first.error().message;
  // Everything after this dereferences the optional, so a missing generation has to stop the test
  // here.
  ASSERT_TRUE(first->bindingGeneration);
  EXPECT_EQ(first->bindingGeneration->size(), 32u);
  EXPECT_TRUE(text::is_hex_digits(*first->bindingGeneration));
  EXPECT_EQ(*first->bindingGeneration, text::ascii_lower(*first->bindingGeneration));
  EXPECT_EQ(first->createdAt, 3u);
  // createdAt keeps its 3 while updatedAt moves, which shows that the migration went through a
  // normal save.
  EXPECT_NE(first->updatedAt, 3u);
  // Parsing the raw bytes bypasses the migration in load_config, so this proves that the
  // generation reached the disk and was not just returned. The second load must then find that
  // value instead of making another.
  EXPECT_EQ(*parse_slack_config(read_file(config_file())), *first);
  EXPECT_EQ(load_config()->bindingGeneration, first->bindingGeneration);

  // An owner user without a conversation, or the reverse, is left alone.
  for (const char* half : {R"({"enabled":true,"createdAt":3,"updatedAt":3,"ownerUserId":"U1"})",
                           R"({"enabled":true,"createdAt":3,"updatedAt":3,"ownerChannelId":"D1"})"}) {
    seed(half);
    EXPECT_FALSE(load_config()->bindingGeneration) << half;
    // Equal bytes mean that no save took place, since a save would have changed updatedAt at the
    // least.
    EXPECT_EQ(read_file(config_file()), half);
  }
}

TEST_F(SlackConfigFile, AMigrationThatCannotBeSavedFailsTheLoad) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  const std::string paired = R"({"enabled":true,"createdAt":3,"updatedAt":3,"ownerUserId":"U1","ownerChannelId":"D1"})";
  seed(paired);
  // Read and execute without write: the existing file can still be opened, but no temporary file
  // can be created beside it. The permissions are restored before the assertions, so a failure
  // does not leave a locked directory behind.
  stdfs::permissions(config_file().parent_path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  auto config = load_config();
  stdfs::permissions(config_file().parent_path(), stdfs::perms::owner_all);
  // The load fails as a whole instead of returning a generation that is not on disk, and the old
  // file stays byte for byte as it was.
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind, "io");
  EXPECT_TRUE(config.error().message.starts_with("write tmp: ")) << config.error().message;
  EXPECT_EQ(read_file(config_file()), paired);
}

TEST_F(SlackConfigFile, TwoWritersAtOnceNeverMeetOnTheTemporaryFile) {
  // Each thread collects its errors in a vector of its own, so no lock is needed, and the test
  // thread reads them after both joins.
  auto writer = [](std::string team, std::vector<std::string>* failures) {
    for (int i = 0; i < 40; ++i) {
      SlackConfig config;
      config.teamId = team;
      config.lastTs = std::to_string(i);
      if (auto saved = save_slack_config(config); !saved) failures->push_back(saved.error().message);
    }
  };
  std::vector<std::string> first_failures, second_failures;
  std::thread first(writer, "T1", &first_failures);
  std::thread second(writer, "T2", &second_failures);
  first.join();
  second.join();
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(first_failures.empty()) << first_failures.front();
  EXPECT_TRUE(second_failures.empty()) << second_failures.front();
  auto last = load_config();
  ASSERT_TRUE(last) << last.error().message;
  // The last save overall is also the last one of its own thread, so lastTs is 39 whichever thread
  // finished later. The team depends on timing and is not checked.
  EXPECT_EQ(last->lastTs, "39");
  EXPECT_FALSE(stdfs::exists(config_file().parent_path() / "config.tmp"));
}

TEST_F(SlackConfigFile, NoHomeIsItsOwnError) {
  testing::ScopedEnv no_home("HOME", std::nullopt);
  SlackConfig config;
  for (const ErrorRecord& error : {load_config().error(), save_slack_config(config).error()})
    EXPECT_EQ(error, (ErrorRecord{"io", "HOME/USERPROFILE not set"}));
}

TEST(SlackToken, TheSessionKeyringKeepsItUnderTheWorkspacesService) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  testing::KeyringItemsLock lock("slack-bot-test");
  const std::string team = "T0RRIVELTEST";
  const std::string token = "xoxb-" + std::string(40, 'k');
  (void)keyring_delete(slack_token_service(team), team);
  // The delete above clears an entry that an interrupted run may have left; its result is ignored
  // because having nothing to delete is fine.
  EXPECT_EQ(load_slack_bot_token(team).error(), (ErrorRecord{"not_found", "token not found"}));
  ASSERT_TRUE(store_slack_bot_token(team, token));
  EXPECT_EQ(load_slack_bot_token(team), token);
  // The service name is spelled out and read by another route than load_slack_bot_token. A changed
  // name would still pass a store and load round trip, but would lose sight of tokens already
  // stored.
  auto raw = secret_tool_lookup("ai.orrivel.studio.slack.bot." + team, team);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, token);
  (void)keyring_delete(slack_token_service(team), team);
  EXPECT_EQ(load_slack_bot_token(team).error(), (ErrorRecord{"not_found", "token not found"}));
}

TEST(SlackToken, AFailingKeyringIsAnIoErrorWithItsText) {
  testing::FakeProgram secret_tool("secret-tool", {.stderr_text = "no secret service\n", .exit_code = 1});
  auto stored = store_slack_bot_token("T1", "xoxb-1");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, "io");
  EXPECT_NE(stored.error().message.find("no secret service"), std::string::npos) << stored.error().message;
  auto loaded = load_slack_bot_token("T1");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, "io");
  EXPECT_NE(loaded.error().message.find("no secret service"), std::string::npos) << loaded.error().message;
}

}  // namespace
}  // namespace orrivel::slack_remote
