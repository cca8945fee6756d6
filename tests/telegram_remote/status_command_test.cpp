// `telegram_status` as the page meets it, through the invoke driver in a temporary HOME.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

namespace stdfs = std::filesystem;

class TelegramStatusCommand : public testing::TempHomeTest {
 protected:
  stdfs::path config_file() const { return home.state_dir() / "telegram" / "config.json"; }
  void seed(std::string_view bytes) const { testing::write_file(config_file(), bytes); }

  nlohmann::ordered_json status() const {
    auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "telegram_status"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return nlohmann::ordered_json::parse(r.out);
  }
};

const nlohmann::ordered_json kDisconnected = nlohmann::ordered_json::parse(
    R"({"botUsername":null,"botId":null,"ownerChatId":null,"enabled":false,"paired":false,
        "awaitingPairingCode":false,"disabledReason":null,"disabledAtSecs":null,
        "competingReaderDetected":false,"legacyTokenRejected":false})");

TEST_F(TelegramStatusCommand, AFreshHomeIsDisconnectedAndGetsNoFile) {
  EXPECT_EQ(status().dump(), kDisconnected.dump());  // the keys in their order too
  EXPECT_FALSE(stdfs::exists(config_file()));
}

TEST_F(TelegramStatusCommand, ACorruptFileShowsAsTheDefault) {
  seed(R"({"enabled":true,"createdAt":1)");
  EXPECT_EQ(status().dump(), kDisconnected.dump());
  EXPECT_EQ(testing::read_file(config_file()), R"({"enabled":true,"createdAt":1)");
}

TEST_F(TelegramStatusCommand, TheRecordFollowsTheFile) {
  seed(R"({"enabled":false,"createdAt":1,"updatedAt":1,"legacyTokenRejectedSha256":"ab"})");
  EXPECT_TRUE(status()["legacyTokenRejected"].get<bool>());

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
  seed(R"({"enabled":true,"createdAt":1,"updatedAt":1,"ownerChatId":-7,"ownerUserId":7})");
  const auto s = status();
  EXPECT_TRUE(s["paired"].get<bool>());
  EXPECT_EQ(s["ownerChatId"], -7);
  const auto first = nlohmann::json::parse(testing::read_file(config_file()));
  const std::string generation = first["bindingGeneration"].get<std::string>();
  EXPECT_EQ(generation.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  status();
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(config_file()))["bindingGeneration"], generation);
}

}  // namespace
}  // namespace orrivel
