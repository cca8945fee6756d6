// The store in process: concurrent changes of one skill, and a state writer killed mid-write.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/json_strict.h"
#include "bridge/skill_authoring.h"
#include "lib/core/commands.h"
#include "skill_fixtures.h"

namespace orrivel::skill_authoring {
namespace {

using namespace testing_support;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;

struct SkillStore : TempHomeTest {
  stdfs::path skills = home.state_dir() / "skills";
};

// Each change holds the lock from its load to its write, so no change is written over by one
// that loaded before it: whatever each writer's last change was, it is in the final state.
TEST_F(SkillStore, EightThreadsChangingOneSkillLoseNothing) {
  put_skill(skills, "sk_busy", 5);
  const auto& registry = commands::registry();
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const bool last_is_true = i % 2 == 1;  // the final round (odd) sets true
        json args = t % 2 ? json{{"skill_id", "sk_busy"}, {"share", last_is_true}}
                          : json{{"skill_id", "sk_busy"}, {"passed", last_is_true}, {"error", "t" + std::to_string(t)}};
        if (!registry.invoke(t % 2 ? "skills_set_share" : "skills_record_smoke", {{"args", args}})) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  json state = state_on_disk(skills, "sk_busy");
  EXPECT_EQ(state["shareWithCommunity"], true);
  EXPECT_EQ(state["smokePassed"], true);
  EXPECT_EQ(state["status"], "ready");
  EXPECT_FALSE(stdfs::exists(skills / "sk_busy" / "state.tmp"));
}

// Version n of a state: its counters and error text derive from n, so a torn or mixed file cannot
// pass for a whole version.
SkillState version(std::uint32_t n) {
  SkillState s;
  s.id = "sk_crash";
  s.status = n % 2 ? SkillStatus::ready : SkillStatus::failed;
  s.sourcePath = "source.py";
  s.smokePassed = n % 2 == 1;
  s.smokeError = std::string(100 + n % 900, static_cast<char>('a' + n % 26));
  s.runCount = n;
  s.successCount = n / 2;
  return s;
}

TEST_F(SkillStore, AKilledStateWriterLeavesTheOldOrTheNewState) {
  put_skill(skills, "sk_crash", 5);
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint32_t n = 1;; ++n) {
        SkillState s = version(n);
        if (!write_skill_state(skills, s)) ::_exit(3);
      }
    }
    ::usleep(std::uniform_int_distribution<int>(500, 30000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own in round " << round;
    auto text = read_file(skills / "sk_crash" / "state.json");
    auto state = parse_skill_state(text);
    ASSERT_TRUE(state) << round << ": " << state.error().message;
    if (state->runCount == 0) continue;  // the fixture, not yet replaced
    SkillState expected = version(state->runCount);
    expected.updatedAt = state->updatedAt;
    EXPECT_EQ(text, orrivel::json::dump_pretty(state_json(expected))) << round;
  }
  // The store goes on working over what the kills left.
  auto loaded = load_authored_skill(skills, "sk_crash");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(write_skill_state(skills, loaded->state));
}

}  // namespace
}  // namespace orrivel::skill_authoring
