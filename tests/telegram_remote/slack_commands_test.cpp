// `slack_status` and `slack_generate_pairing_code` as the page meets them, through the invoke
// driver in a temporary HOME.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/channel_routing.h"
#include "bridge/slack_remote.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::slack_remote {
namespace {

namespace stdfs = std::filesystem;

// Runs each Slack command as a separate process, so the test and the command share nothing but the
// files under the temporary HOME. A test seeds config.json, invokes a command, then checks the
// exit code, the JSON on standard output and the files left behind. Status must only read, whereas
// generating a pairing code rewrites the configuration and removes the former owner's chat
// history, in an order that loses nothing when the save fails.
class SlackCommands : public testing::TempHomeTest {
 protected:
  stdfs::path slack_dir() const { return home.state_dir() / "slack"; }
  stdfs::path config_file() const { return slack_dir() / "config.json"; }
  void seed(std::string_view bytes) const { testing::write_file(config_file(), bytes); }

  static testing::ProgramResult invoke(const char* command) {
    return testing::run_program({ORRIVEL_INVOKE_PATH, command});
  }
  // The ordered JSON type keeps the keys as printed, so comparing dumps checks their order; the
  // plain type would sort them.
  nlohmann::ordered_json status() const {
    auto r = invoke("slack_status");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return nlohmann::ordered_json::parse(r.out);
  }
};

const std::string kSlackDisconnected =
    R"({"teamId":null,"teamName":null,"botUserId":null,"ownerUserId":null,"enabled":false,"paired":false,)"
    R"("awaitingPairingCode":false})";

// Holds a cursor, a wrong-attempt entry and a failure count so that pairing has something to
// clear. Tests compare it byte for byte, so spacing and key order matter.
const std::string kSlackPaired =
    R"({"teamId":"T01","teamName":"Orrivel","botUserId":"UB","ownerUserId":"U07","ownerChannelId":"D07",)"
    R"("bindingGeneration":"cccccccccccccccccccccccccccccccc","lastTs":"1700000000.000100","pairingCode":null,)"
    R"("pairingCodeIssuedAt":null,"pairingAttempts":[{"sender":"U9","wrong":2}],"pairingFailedAttempts":2,)"
    R"("enabled":true,"createdAt":5,"updatedAt":6})";

TEST_F(SlackCommands, StatusShowsTheDefaultForAFreshHomeAndAnyUnreadableFile) {
  EXPECT_EQ(status().dump(), kSlackDisconnected);  // the keys in their order too
  EXPECT_FALSE(stdfs::exists(config_file()));

  // The closing brace is missing, so this is not valid JSON although its fields look usable.
  seed(R"({"teamId":"T01","enabled":true,"createdAt":1)");
  EXPECT_EQ(status().dump(), kSlackDisconnected);
  // The damaged file is left as it was, not replaced by the default.
  EXPECT_EQ(testing::read_file(config_file()), R"({"teamId":"T01","enabled":true,"createdAt":1)");

  // The file must go first, since a directory cannot be created over it. Reading then fails on the
  // path itself, not on its content.
  stdfs::remove(config_file());
  stdfs::create_directories(config_file());
  EXPECT_EQ(status().dump(), kSlackDisconnected);
}

// The file has no "paired" key; status derives it from the binding and leaves out the channel,
// generation and attempts.
TEST_F(SlackCommands, StatusFollowsAPairedFile) {
  seed(kSlackPaired);
  EXPECT_EQ(status().dump(),
            R"({"teamId":"T01","teamName":"Orrivel","botUserId":"UB","ownerUserId":"U07","enabled":true,"paired":true,)"
            R"("awaitingPairingCode":false})");
}

TEST_F(SlackCommands, PairingNeedsAWorkspace) {
  auto r = invoke("slack_generate_pairing_code");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Errors arrive on standard output as JSON too, so the exit code is what separates them from an
  // answer.
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out).dump(),
            nlohmann::ordered_json({{"kind", "invalid"}, {"message", kSlackNotConnectedForPairing}}).dump());
  // The refused command still creates the directory, but writes no configuration.
  EXPECT_TRUE(stdfs::is_directory(slack_dir()));
  EXPECT_FALSE(stdfs::exists(config_file()));
}

TEST_F(SlackCommands, PairingOnAPairedBridgeMintsACodeAndUnbinds) {
  seed(kSlackPaired);
  // The key must name the seeded ownerChannelId, D07, because that is the history pairing removes.
  channel_routing::append_channel_history("slack:D07", "hello", "hi there");
  const auto history = channel_routing::channel_history_path("slack:D07");
  // Without this, the later check that the history is gone could pass for a file that never
  // existed.
  ASSERT_TRUE(history && stdfs::exists(*history));

  auto r = invoke("slack_generate_pairing_code");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto answer = nlohmann::json::parse(r.out);
  // A string and not a number, so a code with leading zeros keeps its six digits.
  ASSERT_TRUE(answer.is_string()) << r.out;
  const std::string code = answer.get<std::string>();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;

  const std::string bytes = testing::read_file(config_file());
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  const auto file = nlohmann::ordered_json::parse(bytes);
  // The two times differ on every run, so they are read back and spliced into the expected text,
  // which leaves every other byte fixed.
  const std::uint64_t issued = file["pairingCodeIssuedAt"].get<std::uint64_t>();
  const std::uint64_t updated = file["updatedAt"].get<std::uint64_t>();
  // Owner, channel, cursor and attempts are cleared, while workspace, generation, enabled and
  // createdAt stay.
  EXPECT_EQ(bytes,
            R"({"teamId":"T01","teamName":"Orrivel","botUserId":"UB","ownerUserId":null,"ownerChannelId":null,)"
            R"("bindingGeneration":"cccccccccccccccccccccccccccccccc","lastTs":null,"pairingCode":")" + code +
                R"(","pairingCodeIssuedAt":)" + std::to_string(issued) +
                R"(,"pairingAttempts":[],"pairingFailedAttempts":0,"enabled":true,"createdAt":5,"updatedAt":)" +
                std::to_string(updated) + "}");
  EXPECT_FALSE(stdfs::exists(*history));

  const auto s = status();
  EXPECT_FALSE(s["paired"].get<bool>());
  EXPECT_TRUE(s["awaitingPairingCode"].get<bool>());
}

TEST_F(SlackCommands, AMintedCodeThatCannotBeSavedKeepsTheOwnerAndTheirHistory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  seed(kSlackPaired);
  channel_routing::append_channel_history("slack:D07", "hello", "hi there");
  const auto history = channel_routing::channel_history_path("slack:D07");
  ASSERT_TRUE(history && stdfs::exists(*history));
  // Read and search rights let the command load the configuration, but without the write right no
  // entry can be created or replaced in the directory.
  stdfs::permissions(slack_dir(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  auto r = invoke("slack_generate_pairing_code");
  // Restored before the assertions, so a failing one cannot leave the directory locked.
  stdfs::permissions(slack_dir(), stdfs::perms::owner_all);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["kind"], "io") << r.out;
  EXPECT_EQ(testing::read_file(config_file()), kSlackPaired);
  // Holds only while the history is deleted after a successful save; deleting it first would lose
  // it here although the owner stays bound.
  EXPECT_TRUE(stdfs::exists(*history));
}

}  // namespace
}  // namespace orrivel::slack_remote
