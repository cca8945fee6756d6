// The broker's small result records as pages and records read them, and the target digests.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/results.h"

namespace orrivel::local_tool_broker {
namespace {

using namespace std::chrono_literals;

// Pins the exact JSON text and digests that the small result records produce, so that a changed
// member name, key order or rounding fails here. The JSON cases go through dump_compact and
// compare whole strings, while the digest case checks order, length and dependence on the key. The
// tests share no state and can run in any order.
TEST(ResultsTest, RemovalOutcomeIsWrittenWithSortedKeys) {
  auto dir = serialize_removal_outcome({"/home/u/empty", RemovedKind::dir, 0});
  ASSERT_TRUE(dir);
  EXPECT_EQ(orrivel::json::dump_compact(*dir), R"({"entriesRemoved":0,"kind":"dir","path":"/home/u/empty"})");
  EXPECT_EQ(orrivel::json::dump_compact(*serialize_removal_outcome({"/l", RemovedKind::symlink, 1})),
            R"({"entriesRemoved":1,"kind":"symlink","path":"/l"})");
  // The byte 0xff can never occur in UTF-8, so this path cannot become JSON text and the
  // serializer has to return an error.
  auto bad = serialize_removal_outcome({"/tmp/\xff", RemovedKind::file, 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (ErrorRecord{"serialization_failed", "path contains invalid UTF-8 characters"}));
}

TEST(ResultsTest, EmbedStatsCarryWholeMilliseconds) {
  // 1'234'999 us is 1234.999 ms, and the expected 1234 shows that the fraction is cut off, since
  // rounding would give 1235.
  EmbedRunStats stats{10, 4, 3, 1, 1, 1, "embed-small", 1'234'999us};
  EXPECT_EQ(orrivel::json::dump_compact(embed_run_stats_json(stats)),
            R"({"elapsed_ms":1234,"files_considered":10,"files_embedded":4,"files_failed":1,)"
            R"("files_skipped_cached":3,"files_skipped_no_content":1,"files_skipped_too_large":1,"model":"embed-small"})");
}

TEST(ResultsTest, EffectAndFillCharsMembers) {
  const std::pair<BrowserEffect, const char*> names[] = {
      {BrowserEffect::routine, "routine"},         {BrowserEffect::submit, "submit"},
      {BrowserEffect::download, "download"},       {BrowserEffect::cross_origin, "cross_origin"},
      {BrowserEffect::sensitive_fill, "sensitive_fill"}, {BrowserEffect::password_fill, "password_fill"},
      {BrowserEffect::unknown, "unknown"},
  };
  for (auto [effect, name] : names) {
    // A fresh object for each effect, so a member left by the previous round cannot satisfy the
    // check.
    nlohmann::json o = nlohmann::json::object();
    add_effect_member(o, effect);
    EXPECT_EQ(o["effect"], name);
  }
  nlohmann::json o = nlohmann::json::object();
  add_fill_chars_member(o, std::nullopt);
  EXPECT_EQ(orrivel::json::dump_compact(o), R"({"fillChars":null})");  // not 0
  // Reuses the object that already holds null, so the second call must replace the member.
  add_fill_chars_member(o, 0);
  EXPECT_EQ(orrivel::json::dump_compact(o), R"({"fillChars":0})");
}

TEST(ResultsTest, TargetDigestsAreKeyedHmacsInOrder) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x0b);
  // The first and third targets are equal, which lets the test compare digests by position and see
  // that duplicates are kept.
  const std::vector<std::string> targets = {"Hi There", "/home/u/a", "Hi There"};
  auto digests = digest_each_target(targets, key);
  ASSERT_EQ(digests.size(), 3u);
  // openssl dgst -sha256 -mac HMAC -macopt hexkey:<32 bytes of 0b>
  EXPECT_EQ(digests[0], "198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7");
  EXPECT_EQ(digests[0], digests[2]);
  EXPECT_NE(digests[0], digests[1]);
  EXPECT_EQ(digests[0].size(), 64u);
  // Flips one bit of the key; digests[0] was computed before, so the same target must now give
  // another digest.
  key[0] ^= 1;
  EXPECT_NE(digest_each_target(targets, key)[0], digests[0]);
  EXPECT_TRUE(digest_each_target({}, key).empty());
  EXPECT_EQ(credential_provider_unsupported(),
            (ErrorRecord{"credential_provider_unsupported", "native local-tool credentials require macOS or Windows"}));
}

}  // namespace
}  // namespace orrivel::local_tool_broker
