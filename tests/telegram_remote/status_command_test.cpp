// `telegram_status` as the page meets it, through the invoke driver in a temporary HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

namespace stdfs = std::filesystem;

// Each command runs in a process of its own, so these tests judge it by its exit code, its printed
// JSON and what it leaves in the config file. A test seeds raw bytes rather than a config object,
// which lets it plant files that do not parse or that lack a field.
class TelegramStatusCommand : public testing::TempHomeTest {
 protected:
  stdfs::path config_file() const { return home.state_dir() / "telegram" / "config.json"; }
  void seed(std::string_view bytes) const { testing::write_file(config_file(), bytes); }

  // The answer is parsed as ordered JSON, which keeps the keys as printed, so comparing two dumps
  // also compares key order.
  nlohmann::ordered_json status() const {
    auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "telegram_status"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return nlohmann::ordered_json::parse(r.out);
  }
};

// Absent values are spelled as null and flags as false, so the page finds the same ten keys
// whether or not a bot is connected.
const nlohmann::ordered_json kDisconnected = nlohmann::ordered_json::parse(
    R"({"botUsername":null,"botId":null,"ownerChatId":null,"enabled":false,"paired":false,
        "awaitingPairingCode":false,"disabledReason":null,"disabledAtSecs":null,
        "competingReaderDetected":false,"legacyTokenRejected":false})");

TEST_F(TelegramStatusCommand, AFreshHomeIsDisconnectedAndGetsNoFile) {
  EXPECT_EQ(status().dump(), kDisconnected.dump());  // the keys in their order too
  // Asking for the status is a read: with nothing to report it must not leave a default file
  // behind.
  EXPECT_FALSE(stdfs::exists(config_file()));
}

TEST_F(TelegramStatusCommand, ACorruptFileShowsAsTheDefault) {
  // The closing brace is missing, so nothing in the file counts, not even the readable
  // "enabled":true.
  seed(R"({"enabled":true,"createdAt":1)");
  EXPECT_EQ(status().dump(), kDisconnected.dump());
  // The broken bytes stay as they were; writing the default over them would destroy what could
  // still be recovered by hand.
  EXPECT_EQ(testing::read_file(config_file()), R"({"enabled":true,"createdAt":1)");
}

TEST_F(TelegramStatusCommand, TheRecordFollowsTheFile) {
  seed(R"({"enabled":false,"createdAt":1,"updatedAt":1,"legacyTokenRejectedSha256":"ab"})");
  EXPECT_TRUE(status()["legacyTokenRejected"].get<bool>());

  // The rejected hash is still in the file, yet with a bot connected the flag turns false. Times
  // and secrets reach the page in reduced form: competingReaderDetectedAt 5 becomes true, and the
  // pairing code shows up as awaitingPairingCode without its digits.
  seed(R"({"botUsername":"orri_bot","botId":9,"enabled":true,"createdAt":1,"updatedAt":1,"legacyTokenRejectedSha256":"ab",
           "pairingCode":"123456","disabledReason":"token rejected","disabledAt":77,"competingReaderDetectedAt":5})");
  const auto s = status();
  EXPECT_EQ(s.dump(), nlohmann::ordered_json::parse(
                          R"({"botUsername":"orri_bot","botId":9,"ownerChatId":null,"enabled":true,"paired":false,
                              "awaitingPairingCode":true,"disabledReason":"token rejected","disabledAtSecs":77,
                              "competingReaderDetected":true,"legacyTokenRejected":false})")
                          .dump());
}

TEST_F(TelegramStatusCommand, APairedFileGetsItsGenerationOnceAndStaysPrivate) {
  // An owner without a bindingGeneration: here the status command does write, adding one to the
  // file.
  seed(R"({"enabled":true,"createdAt":1,"updatedAt":1,"ownerChatId":-7,"ownerUserId":7})");
  const auto s = status();
  EXPECT_TRUE(s["paired"].get<bool>());
  EXPECT_EQ(s["ownerChatId"], -7);
  const auto first = nlohmann::json::parse(testing::read_file(config_file()));
  const std::string generation = first["bindingGeneration"].get<std::string>();
  EXPECT_EQ(generation.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly 0600
  // after the rewrite.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Run again for its effect on the file: a second status must find the stored generation and keep
  // it, not draw a new one.
  status();
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(config_file()))["bindingGeneration"], generation);
}

TEST_F(TelegramStatusCommand, MintingACodeNeedsABotAndUnbindsTheOwner) {
  // With no bot in the file a code would have nothing to pair with, so the refusal must come
  // before anything is written.
  auto refused = testing::run_program({ORRIVEL_INVOKE_PATH, "telegram_generate_pairing_code"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(refused.out)["kind"], "invalid") << refused.out;
  EXPECT_FALSE(stdfs::exists(config_file()));

  seed(R"({"botUsername":"orri_bot","botId":9,"enabled":true,"createdAt":1,"updatedAt":1,"ownerChatId":42,
           "ownerUserId":7,"bindingGeneration":"00112233445566778899aabbccddeeff","pairingFailedAttempts":3,
           "pairingAttempts":[{"sender":"99","wrong":3}]})");
  // The history key is built from ownerChatId 42 in the seed. The file is shown to exist first, so
  // its absence at the end can be put down to the command.
  const auto history = channel_routing::channel_history_path("telegram:42");
  ASSERT_TRUE(history);
  channel_routing::append_channel_history("telegram:42", "hi", "hello");
  ASSERT_TRUE(stdfs::exists(*history));

  // Read before the command starts, so the issue time can equal it within the same second but not
  // lie below it.
  const std::uint64_t before = now_secs();
  auto minted = testing::run_program({ORRIVEL_INVOKE_PATH, "telegram_generate_pairing_code"});
  ASSERT_EQ(minted.exit_code, 0) << minted.out << minted.err;
  const std::string code = nlohmann::json::parse(minted.out).get<std::string>();
  ASSERT_EQ(code.size(), 6u);
  // The code is text, not a number, so leading zeros survive and the length stays six.
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  const auto file = nlohmann::json::parse(testing::read_file(config_file()));
  EXPECT_EQ(file["pairingCode"], code);
  EXPECT_GE(file["pairingCodeIssuedAt"].get<std::uint64_t>(), before);
  for (const char* key : {"ownerChatId", "ownerUserId", "bindingGeneration"})
    EXPECT_TRUE(!file.contains(key) || file[key].is_null()) << key;
  // The three wrong tries in the seed were aimed at the previous code; carried over, they would
  // eat into the new code's budget.
  EXPECT_EQ(file["pairingFailedAttempts"], 0);
  EXPECT_EQ(file["pairingAttempts"], nlohmann::json::array());
  EXPECT_FALSE(stdfs::exists(*history));
}

TEST_F(TelegramStatusCommand, AMintedCodeThatCannotBeSavedKeepsTheOwnerAndTheirHistory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  const std::string before =
      R"({"botUsername":"orri_bot","botId":9,"enabled":true,"createdAt":1,"updatedAt":1,"ownerChatId":42,)"
      R"("ownerUserId":7,"bindingGeneration":"00112233445566778899aabbccddeeff"})";
  seed(before);
  channel_routing::append_channel_history("telegram:42", "hi", "hello");
  const auto history = channel_routing::channel_history_path("telegram:42");
  ASSERT_TRUE(history && stdfs::exists(*history));
  // Without write permission on the directory the config can still be read, but no new file can be
  // created or renamed there, so the command gets as far as saving and fails at that point.
  stdfs::permissions(config_file().parent_path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  auto minted = testing::run_program({ORRIVEL_INVOKE_PATH, "telegram_generate_pairing_code"});
  // Restored before the checks, so the directory is writable again whatever they find.
  stdfs::permissions(config_file().parent_path(), stdfs::perms::owner_all);
  EXPECT_NE(minted.exit_code, 0) << minted.out;
  EXPECT_EQ(nlohmann::json::parse(minted.out)["kind"], "io") << minted.out;
  // Owner and history must survive together. This holds only if the history is deleted after the
  // save has succeeded; the other order would lose it here.
  EXPECT_EQ(testing::read_file(config_file()), before);
  EXPECT_TRUE(stdfs::exists(*history));
}

}  // namespace
}  // namespace orrivel
