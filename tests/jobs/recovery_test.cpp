// The start-up recovery of interrupted jobs, run in process with its clock given, and the job
// summary cap of the jobs tool.
#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/jobs/control.h"
#include "bridge/text.h"
#include "store_fixtures.h"

namespace orrivel::jobs {
namespace {

using namespace fixtures;
using nlohmann::json;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;

constexpr std::uint64_t kNow = 1765000000;

std::string recover_at(std::uint64_t now) {
  ::testing::internal::CaptureStderr();
  mark_crashed_jobs_paused_at(now);
  return ::testing::internal::GetCapturedStderr();
}

struct JobRecovery : TempHomeTest {
  JobStore store = *open_default();
};

TEST_F(JobRecovery, ActiveJobsWithAHeartbeatOlderThanAMinuteArePausedWithTheirAge) {
  const struct {
    JobStatus status;
    std::uint64_t heartbeat;
    bool paused;
  } cases[] = {
      {JobStatus::running, kNow - 61, true},   {JobStatus::running, kNow - 60, false},
      {JobStatus::pending, kNow - 3600, true}, {JobStatus::planning, kNow - 120, true},
      {JobStatus::running, kNow + 500, false},  // a heartbeat in the future is age 0
      {JobStatus::waiting_user, kNow - 3600, false}, {JobStatus::paused, kNow - 3600, false},
      {JobStatus::done, kNow - 3600, false},   {JobStatus::failed, kNow - 3600, false},
      {JobStatus::cancelled, kNow - 3600, false},
  };
  std::vector<Job> jobs;
  for (const auto& c : cases) jobs.push_back(put_job(store, c.status, c.heartbeat, c.heartbeat));
  std::vector<std::string> untouched;
  for (const Job& j : jobs) untouched.push_back(read_file(store.root / j.id / "state.json"));

  const std::string err = recover_at(kNow);
  EXPECT_EQ(err, "[jobs] recovered 3 crashed job(s) from previous run; surfacing in Active Jobs panel\n");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Job after = stored(store, jobs[i].id);
    if (!cases[i].paused) {
      EXPECT_EQ(read_file(store.root / jobs[i].id / "state.json"), untouched[i]) << i;
      EXPECT_EQ(transcript(store, jobs[i].id).size(), 1u) << i;
      continue;
    }
    EXPECT_EQ(after.status, JobStatus::paused) << i;
    // A pending job had not started: it was queued, not interrupted.
    const std::string age = std::to_string(kNow - cases[i].heartbeat);
    EXPECT_EQ(after.waitingReason, cases[i].status == JobStatus::pending
                                       ? "Lumivane restarted before this job started (queued " + age + "s ago)."
                                       : "Lumivane restarted while this job was running (" + age + "s ago).")
        << i;
    const auto events = transcript(store, jobs[i].id);
    ASSERT_EQ(events.size(), 2u) << i;
    EXPECT_EQ(events[1].payload, TranscriptPayload(event::Pause{"app_restart"}));
    EXPECT_EQ(after.transcriptCount, 2u);
  }
  // Nothing left to pause: nothing said.
  EXPECT_EQ(recover_at(kNow), "");
}

TEST_F(JobRecovery, TheFirstFailedSaveEndsTheRunWithItsLineAndAFailedEventIsPassedOver) {
  // Listed newest first within the group: the blocked job comes before the other.
  Job blocked = put_job(store, JobStatus::running, kNow - 100);
  Job later = put_job(store, JobStatus::running, kNow - 200);
  const std::string later_state = read_file(store.root / later.id / "state.json");
  stdfs::permissions(store.root / blocked.id, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  const std::string err = recover_at(kNow);
  stdfs::permissions(store.root / blocked.id, stdfs::perms::owner_all);
  EXPECT_TRUE(err.starts_with("[jobs] mark_crashed_jobs_paused failed: io write " +
                              (store.root / blocked.id / "state.tmp-").string()))
      << err;
  EXPECT_TRUE(err.ends_with(": Permission denied\n")) << err;
  // The pause event went in although its state could not follow; the later job was not examined.
  EXPECT_EQ(kinds(transcript(store, blocked.id)), (std::vector<std::string>{"user_prompt", "pause"}));
  EXPECT_EQ(read_file(store.root / later.id / "state.json"), later_state);

  // With the event failing (its file replaced by a directory) the save still goes through.
  stdfs::remove(store.root / blocked.id / "transcript.jsonl");
  stdfs::create_directories(store.root / blocked.id / "transcript.jsonl");
  EXPECT_EQ(recover_at(kNow), "[jobs] recovered 2 crashed job(s) from previous run; surfacing in Active Jobs panel\n");
  EXPECT_EQ(stored(store, blocked.id).status, JobStatus::paused);
  EXPECT_EQ(stored(store, later.id).status, JobStatus::paused);
}

TEST_F(JobRecovery, AnUnusableHomeOrRootIsOneLine) {
  {
    orrivel::testing::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(recover_at(kNow), "[jobs] open_default failed at boot: io HOME/USERPROFILE not set\n");
  }
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  stdfs::permissions(store.root, stdfs::perms::owner_write | stdfs::perms::owner_exec);
  EXPECT_EQ(recover_at(kNow), "[jobs] mark_crashed_jobs_paused failed: io readdir: Permission denied\n");
  stdfs::permissions(store.root, stdfs::perms::owner_all);
}

// ---- The summary cap ----

json summaries(std::size_t count, std::size_t bytes_each) {
  json jobs = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    json s = {{"goal", ""}, {"id", "job_" + std::to_string(100000000000 + i)}, {"status", "running"}};
    const std::size_t base = orrivel::json::dump_compact(s).size();
    s["goal"] = std::string(bytes_each - base, 'g');
    jobs.push_back(s);
  }
  return {{"jobs", jobs}};
}

TEST(JobSummaryCap, ManySummariesLoseTheirLastUntilTheTextFits) {
  json value = summaries(200, 300);
  ASSERT_EQ(orrivel::json::dump_compact(value["jobs"][0]).size(), 300u);
  json capped = cap_job_summary(value);
  const std::size_t size = orrivel::json::dump_compact(capped).size();
  EXPECT_LE(size, 30720u);
  EXPECT_GT(size + 301, 30720u);  // one more summary would not have fitted
  ASSERT_FALSE(capped["jobs"].empty());
  for (std::size_t i = 0; i < capped["jobs"].size(); ++i) EXPECT_EQ(capped["jobs"][i], value["jobs"][i]);
  // Small enough already, or not an object: as it is.
  EXPECT_EQ(cap_job_summary(summaries(3, 300)), summaries(3, 300));
  EXPECT_EQ(cap_job_summary(json::array({std::string(40000, 'x')})), json::array({std::string(40000, 'x')}));
  const json no_members = {{"other", std::string(40000, 'x')}};
  EXPECT_EQ(cap_job_summary(no_members), no_members);
}

TEST(JobSummaryCap, TheOneSummaryLeftIsShortenedBy32CharactersAPassNeverBelow16) {
  // After 512 passes a 100,000-character goal is still long: 512 × 32 characters shorter.
  json one = {{"job", {{"goal", std::string(100000, 'g')}, {"id", "job_1"}, {"status", "done"}}}};
  json capped = cap_job_summary(one);
  const std::string goal = capped["job"]["goal"];
  EXPECT_EQ(text::scalar_count(goal), 100000u - 512 * 32);
  EXPECT_TRUE(goal.ends_with("\u2026"));
  // The same through "jobs" with one element left.
  json list = {{"jobs", json::array({one["job"]})}};
  EXPECT_EQ(cap_job_summary(list)["jobs"][0]["goal"], goal);

  // A short goal in a summary too large for other reasons: 40 becomes 15 and "…", 16 stays.
  const struct {
    std::size_t goal_chars;
    std::string expected;
  } cases[] = {{40, std::string(15, 'g') + "\u2026"}, {16, std::string(16, 'g')}, {17, std::string(15, 'g') + "\u2026"}};
  for (const auto& c : cases) {
    json big = {{"job", {{"goal", std::string(c.goal_chars, 'g')}, {"label", "\u00e9" + std::string(49, 'l')}, {"id", std::string(40000, 'i')}}}};
    json out = cap_job_summary(big);
    EXPECT_EQ(out["job"]["goal"], c.expected) << c.goal_chars;
    EXPECT_EQ(out["job"]["label"], "\u00e9" + std::string(14, 'l') + "\u2026");
    EXPECT_EQ(out["job"]["id"], std::string(40000, 'i'));
  }
}

}  // namespace
}  // namespace orrivel::jobs
