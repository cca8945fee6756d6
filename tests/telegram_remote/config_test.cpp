// The Telegram configuration file in process: the strict reader, the migration of a paired file,
// the written form, the owner-only modes and a failed write; the token shape and the token store.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/keyring.h"
#include "bridge/text.h"
#include "bridge/telegram_remote.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::telegram_remote {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Runs load_config and save_telegram_config against a config.json below home.state_dir(). seed
// plants raw bytes, so the reader can be given files that the writer would never produce; after a
// save, the tests read bytes and modes back from the same path.
class TelegramConfigFile : public testing::TempHomeTest {
 protected:
  // Spelled out here instead of asked of the code under test, so a configuration that moves
  // elsewhere makes these tests fail.
  stdfs::path config_file() const { return home.state_dir() / "telegram" / "config.json"; }
  void seed(std::string_view bytes) const { write_file(config_file(), bytes); }
};

// The mask drops the file-type bits, so the result compares directly with an octal such as 0600,
// yet keeps the set-id and sticky bits, so a stray one is noticed too. A failed stat is recorded
// as a test failure and the caller goes on.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Loads when it stands alone, so in the strict reader's table the appended ` x` is the only fault.
constexpr std::string_view kMinimal = R"({"enabled":true,"createdAt":5,"updatedAt":6})";

// An absent file is a success with default values, not a read error, and loading must not create
// the file as a side effect.
TEST_F(TelegramConfigFile, NoFileIsTheDefaultAndNothingIsWritten) {
  auto config = load_config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, TelegramConfig{});
  EXPECT_FALSE(stdfs::exists(config_file()));
}

// Only the start of the message after "parse config: " is compared, so text the parser adds behind
// it, such as a position, does not matter.
TEST_F(TelegramConfigFile, TheReaderIsStrictWhereTheFileMustBeRight) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: loads; else the start of the parse message after "parse config: "
  };
  // 4294967296 is 2^32, one more than 32 unsigned bits hold, and must be refused instead of
  // wrapping to 0. Likewise -1 is refused for the unsigned botId, while -100 loads as ownerChatId.
  // pairingFailedAttempts may be left out, which gives 0, but may not be null; botUsername may be
  // either. The byte \xff occurs in no valid UTF-8 text.
  const std::vector<Case> cases = {
      {R"({"createdAt":1,"updatedAt":1})", "missing field `enabled`"},
      {R"({"enabled":true,"updatedAt":1})", "missing field `createdAt`"},
      {R"({"enabled":null,"createdAt":1,"updatedAt":1})", "invalid type: null"},
      {R"({"enabled":true,"enabled":false,"createdAt":1,"updatedAt":1})", "duplicate field `enabled`"},
      {std::string(kMinimal) + " x", "trailing characters"},
      {"{\"enabled\":true,\"createdAt\":1,\"updatedAt\":1,\"botUsername\":\"b\xff\"}", "invalid unicode"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"botId":-1})", "invalid value: integer `-1`"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"ownerUserId":1.5})", "invalid type: floating point"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"pairingFailedAttempts":4294967296})", "invalid value"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"pairingFailedAttempts":null})", "invalid type: null"},
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"pairingAttempts":[{"sender":"7"}]})", "missing field `wrong`"},
      {R"([true])", "invalid type: sequence"},
      // Unknown keys are skipped; null is absent for the optional ones; signed ids may be negative.
      {R"({"enabled":true,"createdAt":1,"updatedAt":1,"future":{"a":[1]},"botUsername":null,"ownerChatId":-100})", ""},
  };
  for (const Case& c : cases) {
    seed(c.bytes);
    auto config = load_config();
    // The expectations in this branch fit the single loading row; a second row with an empty error
    // would have to give the same values.
    if (c.error.empty()) {
      ASSERT_TRUE(config) << c.bytes << ": " << config.error().message;
      EXPECT_FALSE(config->botUsername);
      EXPECT_EQ(config->ownerChatId, -100);
      EXPECT_EQ(config->pairingFailedAttempts, 0u);
      EXPECT_TRUE(config->pairingAttempts.empty());
      continue;
    }
    ASSERT_FALSE(config) << c.bytes;
    EXPECT_EQ(config.error().kind, "parse") << c.bytes;
    EXPECT_TRUE(config.error().message.starts_with("parse config: " + c.error)) << c.bytes << ": " << config.error().message;
  }
}

// Something exists at the path but cannot be read as a file. That must surface as an error: taking
// it for "no file" would hand out defaults in place of a real configuration.
TEST_F(TelegramConfigFile, ADirectoryAtThePathIsAReadFailure) {
  stdfs::create_directories(config_file());
  auto config = load_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind, "io");
  EXPECT_TRUE(config.error().message.starts_with("read config: ")) << config.error().message;
}

TEST_F(TelegramConfigFile, TheWrittenFormKeepsTheTableOrderAndDropsUnknownKeys) {
  // Unknown keys sit at both levels, `future` outside and `x` inside an attempt, and the known
  // keys come in another order than the written one, so the expected text cannot arise from
  // copying the input.
  seed(R"({"enabled":true,"createdAt":0,"updatedAt":0,"future":1,"pairingAttempts":[{"sender":"42","wrong":2,"x":0}],
          "pairingFailedAttempts":2,"lastUpdateId":-3,"legacyTokenRejectedAt":9})");
  auto config = load_config();
  ASSERT_TRUE(config) << config.error().message;
  // The save stamps the object passed to it: a createdAt of 0 counts as not yet set and is filled
  // in together with updatedAt. The expected text below therefore uses the values in config after
  // the call.
  ASSERT_TRUE(save_telegram_config(*config));
  EXPECT_NE(config->createdAt, 0u);
  EXPECT_EQ(config->createdAt, config->updatedAt);
  // The whole text is pinned: key order, two-space indent, null for unset optional fields and no
  // newline at the end. legacyTokenRejectedSha256 is the exception, since it is unset here and
  // gets no line at all.
  const std::string expected = "{\n"
                               "  \"botUsername\": null,\n"
                               "  \"botId\": null,\n"
                               "  \"ownerChatId\": null,\n"
                               "  \"ownerUserId\": null,\n"
                               "  \"bindingGeneration\": null,\n"
                               "  \"lastUpdateId\": -3,\n"
                               "  \"pairingCode\": null,\n"
                               "  \"pairingCodeIssuedAt\": null,\n"
                               "  \"pairingFailedAttempts\": 2,\n"
                               "  \"pairingAttempts\": [\n"
                               "    {\n"
                               "      \"sender\": \"42\",\n"
                               "      \"wrong\": 2\n"
                               "    }\n"
                               "  ],\n"
                               "  \"enabled\": true,\n"
                               "  \"legacyTokenRejectedAt\": 9,\n"
                               "  \"createdAt\": " + std::to_string(config->createdAt) + ",\n"
                               "  \"updatedAt\": " + std::to_string(config->updatedAt) + "\n"
                               "}";
  EXPECT_EQ(read_file(config_file()), expected);
  // What was stamped in memory must equal what a fresh load reads, so nothing is lost between the
  // two.
  EXPECT_EQ(*load_config(), *config);

  // createdAt stays; updatedAt moves with the clock.
  TelegramConfig again = *config;
  // Any value other than 0 counts as set, so the save must keep this 7.
  again.createdAt = 7;
  ASSERT_TRUE(save_telegram_config(again));
  EXPECT_EQ(again.createdAt, 7u);
  // Not strictly greater, because both saves can fall within the same tick of the clock.
  EXPECT_GE(again.updatedAt, config->updatedAt);
}

// Loading can write here: a file with both ownerChatId and ownerUserId but no bindingGeneration
// gets one, and load_config saves it before returning.
TEST_F(TelegramConfigFile, APairedFileWithoutGenerationGetsOneSavedAtLoad) {
  seed(R"({"enabled":true,"createdAt":3,"updatedAt":3,"ownerChatId":11,"ownerUserId":12})");
  auto first = load_config();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->bindingGeneration);
  EXPECT_EQ(first->bindingGeneration->size(), 32u);
  EXPECT_TRUE(text::is_hex_digits(*first->bindingGeneration));
  // is_hex_digits is paired with this comparison to pin lower case: 32 lower-case hex digits, the
  // text of 16 bytes.
  EXPECT_EQ(*first->bindingGeneration, text::ascii_lower(*first->bindingGeneration));
  // A value made afresh on each load would differ here; equality shows that the first load really
  // saved it.
  EXPECT_EQ(load_config()->bindingGeneration, first->bindingGeneration);
  EXPECT_EQ(mode_of(config_file()), 0600u);

  // Only a chat without a user is left alone.
  seed(R"({"enabled":true,"createdAt":3,"updatedAt":3,"ownerChatId":11})");
  EXPECT_FALSE(load_config()->bindingGeneration);
  // Byte equality shows that the file was not rewritten, not even with the same content in the
  // written form.
  EXPECT_EQ(read_file(config_file()), R"({"enabled":true,"createdAt":3,"updatedAt":3,"ownerChatId":11})");
}

TEST_F(TelegramConfigFile, TheFileIsOwnerOnlyWhateverTheUmask) {
  // A umask of 0 removes no permission bits, so the modes checked below must be set by the code
  // itself. The umask belongs to the whole process and is put back before the first assertion that
  // could leave the test.
  const mode_t old = ::umask(0);
  TelegramConfig config;
  auto saved = save_telegram_config(config);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(mode_of(config_file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(home.state_dir()), 0700u);
  EXPECT_FALSE(stdfs::exists(config_file().parent_path() / "config.tmp"));
}

// The directory loses its write bit while config.json keeps its own. A save that wrote in place
// would still succeed and change the file; one that goes through a temporary file fails at
// creating it.
TEST_F(TelegramConfigFile, AFailedWriteLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  TelegramConfig config;
  config.botUsername = "first_bot";
  ASSERT_TRUE(save_telegram_config(config));
  const std::string before = read_file(config_file());
  stdfs::permissions(config_file().parent_path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  config.botUsername = "second_bot";
  auto saved = save_telegram_config(config);
  // Restored before the assertions, so that a failing one does not leave a directory behind whose
  // entries cannot be removed.
  stdfs::permissions(config_file().parent_path(), stdfs::perms::owner_all);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, "io");
  EXPECT_TRUE(saved.error().message.starts_with("write tmp: ")) << saved.error().message;
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(TelegramConfigFile, TwoWritersAtOnceNeverMeetOnTheTemporaryFile) {
  // Each thread gets its own failure list, so the lists need no lock; they are read only after
  // both joins.
  auto writer = [](std::string bot, std::vector<std::string>* failures) {
    for (int i = 0; i < 40; ++i) {
      TelegramConfig config;
      config.botUsername = bot;
      config.lastUpdateId = i;
      if (auto saved = save_telegram_config(config); !saved) failures->push_back(saved.error().message);
    }
  };
  std::vector<std::string> first_failures, second_failures;
  std::thread first(writer, "first_bot", &first_failures);
  std::thread second(writer, "second_bot", &second_failures);
  first.join();
  second.join();
  // The streamed front() is evaluated only when the expectation fails, so it never touches an
  // empty vector.
  EXPECT_TRUE(first_failures.empty()) << first_failures.front();
  EXPECT_TRUE(second_failures.empty()) << second_failures.front();
  auto last = load_config();
  ASSERT_TRUE(last) << last.error().message;
  // Whichever thread saves last, that save is the thread's own final one, with i = 39. Which bot
  // name wins is left open.
  EXPECT_EQ(last->lastUpdateId, 39);
  EXPECT_FALSE(stdfs::exists(config_file().parent_path() / "config.tmp"));
}

TEST_F(TelegramConfigFile, NoHomeIsItsOwnError) {
  testing::ScopedEnv no_home("HOME", std::nullopt);
  TelegramConfig config;
  // Both entry points must give the same complete error, kind and message, instead of falling back
  // to some other directory.
  for (const TelegramError& error : {load_config().error(), save_telegram_config(config).error()})
    EXPECT_EQ(error, telegram_error("io", "HOME/USERPROFILE not set"));
}

TEST(TelegramToken, Shape) {
  const std::string letters30(30, 'a');
  struct Case {
    std::string token;
    bool shaped;
  };
  // The rule the rows mark out is digits, one colon, then at least 30 letters, digits, `_` or `-`.
  // 28 letters plus `_-` make 30 and pass; 29 fail. The rows with `.` and with a space are 30 and
  // 31 characters long after the colon, so only the character is at fault.
  const std::vector<Case> cases = {
      {"123456:" + letters30, true},
      {"1:" + std::string(28, 'Z') + "_-", true},
      {"123456:" + std::string(29, 'a'), false},
      {":" + letters30, false},
      {"1a2:" + letters30, false},
      {"123456:" + std::string(29, 'a') + ".", false},
      {"123456:" + std::string(15, 'a') + " " + std::string(15, 'a'), false},
      {"123456" + letters30, false},
      {"123456:" + letters30 + ":" + letters30, false},
  };
  for (const Case& c : cases) EXPECT_EQ(telegram_token_shape(c.token), c.shaped) << c.token;
}

TEST(TelegramToken, TheSessionKeyringKeepsItUnderTheBotsService) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  testing::KeyringItemsLock lock("telegram-bot-test");
  const std::string bot = "orrivel_test_bot";
  const std::string token = "123456:" + std::string(35, 'k');
  // Clears what an interrupted earlier run may have left, since the session keyring outlives the
  // test process; otherwise the "token not found" below might not hold.
  delete_telegram_bot_token(bot);
  EXPECT_EQ(load_telegram_bot_token(bot).error(), telegram_error("io", "token not found"));
  ASSERT_TRUE(store_telegram_bot_token(bot, token));
  EXPECT_EQ(load_telegram_bot_token(bot), token);
  // Looks the entry up without load_telegram_bot_token, which pins the service name and the
  // account. If store and load changed their naming together, the round trip above would still
  // pass.
  auto raw = secret_tool_lookup("ai.orrivel.studio.telegram.bot." + bot, bot);
  // The first test is for a lookup that worked, the second for an entry that was found.
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, token);
  delete_telegram_bot_token(bot);
  delete_telegram_bot_token(bot);  // a missing entry is no failure
  EXPECT_EQ(load_telegram_bot_token(bot).error().message, "token not found");
}

TEST(TelegramToken, AFailingKeyringIsAnIoErrorWithItsText) {
  testing::FakeProgram secret_tool("secret-tool", {.stderr_text = "no secret service\n", .exit_code = 1});
  auto stored = store_telegram_bot_token("b", "1:" + std::string(30, 'x'));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, "io");
  EXPECT_NE(stored.error().message.find("no secret service"), std::string::npos) << stored.error().message;
  auto loaded = load_telegram_bot_token("b");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, "io");
  // A broken keyring must stay distinguishable from an absent token, though both have the kind
  // "io".
  EXPECT_NE(loaded.error().message, "token not found");
  delete_telegram_bot_token("b");  // swallowed
  // One call each for store, load and delete. The delete reports nothing, so the count is the
  // proof that it reached the program.
  EXPECT_EQ(secret_tool.call_count(), 3u);
}

}  // namespace
}  // namespace orrivel::telegram_remote
