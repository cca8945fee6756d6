// The application started on a HOME whose jobs the previous process left: the start-up task
// pauses the one that was interrupted and leaves the others.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bridge/clock.h"
#include "bridge/jobs.h"
#include "bridge/jobs/store.h"
#include "desktop/desktop_support.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;

// Creates the job through the store, then overwrites its state file directly, so that the status
// and both times are the test's own. The returned copy matches what was written.
jobs::Job stored_job(const jobs::JobStore& store, jobs::JobStatus status, std::uint64_t heartbeat) {
  auto created = jobs::create_job_dir(
      store, jobs::new_job("Sort the photos", jobs::JobClass::multi_step_job, jobs::JobOrigin::user_chat));
  EXPECT_TRUE(created);
  jobs::Job job = *created;
  job.status = status;
  job.updatedAt = job.lastHeartbeat = heartbeat;
  write_file(store.root / job.id / "state.json", jobs::write_job(job));
  return job;
}

TEST(JobsStartupTest, TheApplicationPausesTheJobItsLastRunLeftRunningAndNoOther) {
  ORRIVEL_REQUIRE_DISPLAY();
  const jobs::JobStore store = *jobs::open_default();
  const std::uint64_t now = now_secs();
  // The waiting job has the oldest heartbeat, 3600 seconds against 120, so a recovery that went by
  // age alone would change it and fail the test.
  const jobs::Job running = stored_job(store, jobs::JobStatus::running, now - 120);
  const jobs::Job pending = stored_job(store, jobs::JobStatus::pending, now - 10);
  const jobs::Job waiting = stored_job(store, jobs::JobStatus::waiting_user, now - 3600);
  // Kept as raw text: a rewrite that altered a single byte would show in the comparison at the
  // end.
  const std::string pending_state = read_file(store.root / pending.id / "state.json");
  const std::string waiting_state = read_file(store.root / waiting.id / "state.json");

  // Declared before the app and so destroyed after it: the child has ended by the time another
  // test process gets the lock.
  DesktopResourceLock lock;
  RunningApp app({}, {"ORRIVEL_DEMO=0"});
  ASSERT_GT(app.pid(), 0);
  const std::string line = "[jobs] recovered 1 crashed job(s) from previous run; surfacing in Active Jobs panel\n";
  // Up to 300 rounds of 100 ms, about 30 seconds, cut short when the line appears or the app ends.
  // The assertion below reads the file again, so a line written just before the exit still counts.
  for (int i = 0; i < 300 && app.err().find(line) == std::string::npos && !app.exited(); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(app.err().find(line), std::string::npos) << app.err();

  auto paused = jobs::load_job(store, running.id);
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_EQ(paused->status, jobs::JobStatus::paused);
  // The age is read when the task runs, between this test's clock reading and now.
  ASSERT_TRUE(paused->waitingReason);
  const std::string& reason = *paused->waitingReason;
  const std::string prefix = "Lumivane restarted while this job was running (";
  ASSERT_TRUE(reason.starts_with(prefix) && reason.ends_with("s ago).")) << reason;
  // stoull stops at the first character that is not a digit, so "120s ago)." gives 120.
  const std::uint64_t age = std::stoull(reason.substr(prefix.size()));
  EXPECT_GE(age, 120u) << reason;
  // The upper bound grows with the time the test has taken: after 3 seconds, ages from 120 to 123
  // pass.
  EXPECT_LE(age, 120 + (now_secs() - now)) << reason;
  const auto events = jobs::tail_transcript(store.root, running.id, 10);
  // Asks for up to 10 events so that a surplus one would break the count of two.
  ASSERT_TRUE(events && events->size() == 2);
  EXPECT_EQ(events->back().payload, jobs::TranscriptPayload(jobs::event::Pause{"app_restart"}));
  EXPECT_EQ(read_file(store.root / pending.id / "state.json"), pending_state);
  EXPECT_EQ(read_file(store.root / waiting.id / "state.json"), waiting_state);
}

}  // namespace
}  // namespace orrivel::testing
