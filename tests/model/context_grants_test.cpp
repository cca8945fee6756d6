#include "bridge/context_grants.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utime.h>

#include "bridge/clock.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempHomeTest;
using testing::write_file;

const std::string kHash(64, 'a');
using Kind = ContextGrantError::Kind;

class ContextGrants : public TempHomeTest {
 protected:
  stdfs::path dir() const { return home.state_dir() / "context-grants"; }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  static void age(const stdfs::path& p, std::uint64_t seconds_ago) {
    struct utimbuf times {};
    times.actime = times.modtime = static_cast<time_t>(now_secs() - seconds_ago);
    ::utime(p.c_str(), &times);
  }
};

TEST_F(ContextGrants, IssueWritesAnOwnerOnlyCompactGrant) {
  ::umask(0);  // even a loose umask must not let other users plant or read grants
  ASSERT_TRUE(issue_context_grant(kHash, "image.create"));
  ::umask(022);
  std::string text = read_file(dir() / (kHash + ".json"));
  auto grant = nlohmann::json::parse(text);
  EXPECT_EQ(text, R"({"contextHash":")" + kHash + R"(","action":"image.create","issuedAt":)" +
                      std::to_string(grant["issuedAt"].get<std::uint64_t>()) + R"(,"expiresAt":)" +
                      std::to_string(grant["issuedAt"].get<std::uint64_t>() + 300) + "}");
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / (kHash + ".json")), 0600u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir()), stdfs::directory_iterator()), 1);
}

TEST_F(ContextGrants, ConsumeOnceWithinItsLifetime) {
  struct Case {
    const char* name;
    const char* issued_for;
    const char* asked_for;
    std::int64_t after_issue;  // seconds
    bool authorised;
  };
  const Case cases[] = {
      {"fresh", "image.create", "image.create", 0, true},
      {"at 300 s", "image.create", "image.create", 300, true},
      {"at 301 s", "image.create", "image.create", 301, false},
      {"other action, spent anyway", "image.edit", "image.create", 0, false},
      {"before its issue", "image.remix", "image.remix", -10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(issue_context_grant(kHash, c.issued_for));
    const auto issued = nlohmann::json::parse(read_file(dir() / (kHash + ".json")))["issuedAt"].get<std::int64_t>();
    const auto at = static_cast<std::uint64_t>(issued + c.after_issue);
    auto result = consume_context_grant(kHash, c.asked_for, at);
    EXPECT_EQ(result.has_value(), c.authorised);
    if (!result) {
      EXPECT_EQ(result.error(), (ContextGrantError{Kind::not_authorized, c.asked_for}));
    }
    EXPECT_FALSE(stdfs::exists(dir() / (kHash + ".json")));
    EXPECT_FALSE(stdfs::exists(dir() / ("." + kHash + ".claimed")));
    // A replay finds nothing.
    EXPECT_FALSE(consume_context_grant(kHash, c.asked_for, at));
  }
  EXPECT_EQ(context_grant_error_text({Kind::not_authorized, "image.edit"}),
            "context grant is missing, expired, already used, or does not authorize image.edit");
}

TEST_F(ContextGrants, HashesAreCheckedAndEachCaseHasItsOwnFile) {
  for (std::string bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a'), std::string()}) {
    EXPECT_EQ(issue_context_grant(bad, "image.create").error().kind, Kind::invalid_hash) << bad;
    EXPECT_EQ(consume_context_grant(bad, "image.create").error().kind, Kind::invalid_hash) << bad;
  }
  const std::string upper(64, 'A');
  ASSERT_TRUE(issue_context_grant(upper, "image.create"));
  EXPECT_TRUE(stdfs::exists(dir() / (upper + ".json")));
  EXPECT_FALSE(consume_context_grant(kHash, "image.create"));
  EXPECT_TRUE(consume_context_grant(upper, "image.create"));
}

TEST_F(ContextGrants, ASecondGrantReplacesTheFirst) {
  ASSERT_TRUE(issue_context_grant(kHash, "image.create"));
  ASSERT_TRUE(issue_context_grant(kHash, "image.edit"));
  EXPECT_FALSE(consume_context_grant(kHash, "image.create"));
  ASSERT_TRUE(issue_context_grant(kHash, "image.edit"));
  EXPECT_TRUE(consume_context_grant(kHash, "image.edit"));
}

TEST_F(ContextGrants, AYoungClaimBlocksAndAStaleOneIsCleared) {
  ASSERT_TRUE(issue_context_grant(kHash, "image.create"));
  const stdfs::path claim = dir() / ("." + kHash + ".claimed");
  write_file(claim, "");
  age(claim, 10);
  EXPECT_FALSE(consume_context_grant(kHash, "image.create"));
  EXPECT_TRUE(stdfs::exists(dir() / (kHash + ".json")));  // not spent by the refused consumer
  age(claim, 400);
  EXPECT_TRUE(consume_context_grant(kHash, "image.create"));
  EXPECT_FALSE(stdfs::exists(claim));
}

// Consumers that all find the same stale claim each remove "it" and go on: whichever claims
// they then hold, one grant authorises at most one of them, and nothing is left behind.
TEST_F(ContextGrants, ConcurrentConsumersBehindAStaleClaimSpendTheGrantOnce) {
  constexpr int kConsumers = 20;
  constexpr int kRounds = 150;
  const stdfs::path claim = dir() / ("." + kHash + ".claimed");
  std::barrier start(kConsumers + 1), done(kConsumers + 1);
  std::atomic<int> authorised{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i)
    consumers.emplace_back([&] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        if (consume_context_grant(kHash, "image.create")) ++authorised;
        done.arrive_and_wait();
      }
    });
  int worst = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(issue_context_grant(kHash, "image.create"));
    write_file(claim, "");
    age(claim, 400);
    authorised = 0;
    start.arrive_and_wait();
    done.arrive_and_wait();
    worst = std::max(worst, authorised.load());
    stdfs::remove(claim);
    stdfs::remove(dir() / (kHash + ".json"));
  }
  stop = true;
  start.arrive_and_wait();
  for (auto& t : consumers) t.join();
  EXPECT_LE(worst, 1);
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(dir())) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(ContextGrants, RefusesASymlinkedDirectoryAndForeignContent) {
  stdfs::create_directories(home.path() / "elsewhere");
  stdfs::create_directories(home.state_dir());
  stdfs::create_directory_symlink(home.path() / "elsewhere", dir());
  auto refused = issue_context_grant(kHash, "image.create");
  ASSERT_FALSE(refused);
  EXPECT_EQ(context_grant_error_text(refused.error()),
            "context grant I/O failed: refusing symlinked context-grants directory");
  EXPECT_TRUE(stdfs::is_empty(home.path() / "elsewhere"));

  stdfs::remove(dir());
  ASSERT_TRUE(issue_context_grant(kHash, "image.create"));
  write_file(dir() / (kHash + ".json"), "not json");
  EXPECT_FALSE(consume_context_grant(kHash, "image.create"));
  EXPECT_FALSE(stdfs::exists(dir() / (kHash + ".json")));
}

TEST(ContextGrantsNoHome, DirectoryNeedsAHome) {
  testing::ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(context_grant_error_text(issue_context_grant(kHash, "image.create").error()),
            "context grant I/O failed: HOME and USERPROFILE are unset or blank");
}

}  // namespace
}  // namespace orrivel
