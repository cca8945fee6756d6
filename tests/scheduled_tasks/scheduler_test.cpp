// The scheduler in process: the nightly system task made canonical, the loop's lines, passes
// that overlap each other or a person's change, and counters at their limits.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/jobs/store.h"
#include "bridge/scheduled_tasks/scheduler.h"
#include "bridge/secure_random.h"
#include "lib/core/commands.h"
#include "task_fixtures.h"

namespace orrivel::scheduled_tasks {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;

// The tests write task records into a temporary home, run the step that ensures the system task or
// a scheduler pass in this process, and compare what is left on disk, in the job store and on
// stderr. Task files carry the state from one pass to the next, so a later pass in a test depends
// on what an earlier one stored. Some passes use the real clock and others are handed a moment,
// which lets one test step through years. The last tests run passes and commands on several
// threads against the same files.
template <class F>
std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  // The capture has to be open before the call and read after it, because it takes whatever the
  // process writes to stderr in between. An empty result therefore proves that the call logged
  // nothing.
  f();
  return ::testing::internal::GetCapturedStderr();
}

// A listing that fails counts as 0 jobs, so the polling loop in the pause and removal test takes
// it as "not started yet" and keeps waiting.
std::size_t job_count() {
  auto jobs = jobs::list_jobs(*jobs::open_default());
  return jobs ? jobs->size() : 0;
}

constexpr const char* kSystemFile = "sleep-cycle-system";

struct Scheduler : TempHomeTest {
  // Times such as 03:00 are local, so the zone is pinned; the fixed moments further down are right
  // for this zone alone. The base class is constructed first, so the temporary home exists before
  // this member is set.
  ScopedEnv zone{"TZ", "Europe/Berlin"};
  stdfs::path system_file() { return scheduled_task_path(tasks_dir(), kSystemFile); }
};

TEST(SystemTaskGoal, IsTheFixedTextByteForByte) {
  // Size and line count come before the hash because they fail with a number a reader can use. The
  // hash then catches an edit that keeps both the same.
  EXPECT_EQ(kSystemTaskGoal.size(), 3433u);
  EXPECT_EQ(std::count(kSystemTaskGoal.begin(), kSystemTaskGoal.end(), '\n'), 68);
  EXPECT_TRUE(kSystemTaskGoal.ends_with(".\n"));
  EXPECT_EQ(sha256_hex(kSystemTaskGoal), "bf131ab0e3f4ce7b36f4632b7b179a6a3dd5a68c153f14bfa1ecf0d798854378");
}

TEST_F(Scheduler, AMissingOrUnreadableSystemTaskIsCreatedForTheNextThreeOClock) {
  ScheduledTask other = new_scheduled_task("another task", "daily at 04:00");
  other.id = "st_cccccccccccc";
  // Nothing, a cut record, and a whole record whose id names another file.
  const std::string contents[] = {"", "{\"id\":", orrivel::json::dump_pretty(scheduled_task_json(other))};
  for (const std::string& content : contents) {
    // Empty content stands for no file at all, which holds in the first round because the home is
    // fresh. The later rounds overwrite the good record that the round before created.
    if (!content.empty()) write_file(system_file(), content);
    // Read before the call, so the stored next run is measured from a moment no later than the one
    // the scheduler used.
    const int64_t before = static_cast<int64_t>(now_secs());
    EXPECT_EQ(stderr_of(ensure_system_task_logged), "[sleep-scheduler] system task: Created (next fire: 3am local)\n");
    const ScheduledTask t = stored_task(kSystemFile);
    EXPECT_EQ(t.goal, kSystemTaskGoal);
    EXPECT_EQ(t.scheduleExpr, "daily at 03:00");
    EXPECT_EQ(t.notes, "system-managed; runs the sleep ritual at 3am local time. Disable via Settings if you don't "
                       "want overnight self-heal.");
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.runCount, 0u);
    EXPECT_EQ(t.maxRuns, std::nullopt);
    EXPECT_EQ(t.lastRunAt, std::nullopt);
    ASSERT_TRUE(t.nextRunAt);
    EXPECT_TRUE(is_next_local(*t.nextRunAt, before, 3)) << *t.nextRunAt;
  }
}

TEST_F(Scheduler, ADifferentExpressionOrGoalIsSetBackAndThePersonsChoicesStay) {
  const int64_t before = static_cast<int64_t>(now_secs());
  ScheduledTask mine = put_task(kSystemFile, std::string(kSystemTaskGoal), "daily at 04:00", 1, 1700000000);
  mine.enabled = false;
  mine.maxRuns = 9;
  mine.runCount = 4;
  mine.lastRunAt = 1700000500;
  mine.notes = "my own words";
  // Either difference is enough to cause an update, and the goal is compared exactly: one added
  // space in the last case counts as another goal.
  const struct {
    std::string goal, expr;
  } cases[] = {
      {std::string(kSystemTaskGoal), "daily at 04:00"},
      {"an older goal", "daily at 04:00"},
      {"an older goal", "daily at 03:00"},
      {std::string(kSystemTaskGoal) + " ", "daily at 03:00"},
  };
  for (const auto& c : cases) {
    mine.goal = c.goal;
    mine.scheduleExpr = c.expr;
    // The previous round left a canonical record, so the file is put back to the person's version
    // before the next case.
    rewrite(mine);
    EXPECT_EQ(ensure_system_task(), EnsureOutcome::Updated) << c.expr;
    // Starting from the person's record means that a field not replaced below has to survive: the
    // pause, the limit of 9, the count of 4, the last run and the notes.
    ScheduledTask expected = mine;
    expected.goal = std::string(kSystemTaskGoal);
    expected.scheduleExpr = "daily at 03:00";
    const ScheduledTask t = stored_task(kSystemFile);
    ASSERT_TRUE(t.nextRunAt);
    EXPECT_TRUE(is_next_local(*t.nextRunAt, before, 3)) << *t.nextRunAt;
    EXPECT_GE(t.updatedAt, before);
    // These two values depend on the clock. They are checked on their own above and copied here so
    // that the comparison of the whole record covers the rest.
    expected.nextRunAt = t.nextRunAt;
    expected.updatedAt = t.updatedAt;
    EXPECT_EQ(scheduled_task_json(t), scheduled_task_json(expected)) << c.expr;
  }
}

TEST_F(Scheduler, ACanonicalSystemTaskIsNotWrittenWhateverItsNextRun) {
  // No next run, one long past and never: the task counts as canonical by its goal and expression,
  // so none of these values, nor the pause, leads to a recalculation.
  for (std::optional<int64_t> next : {std::optional<int64_t>{}, std::optional<int64_t>{5}, std::optional<int64_t>{kNever}}) {
    ScheduledTask t = put_task(kSystemFile, std::string(kSystemTaskGoal), "daily at 03:00", next);
    t.enabled = false;
    rewrite(t);
    const std::string bytes = read_file(system_file());
    EXPECT_EQ(stderr_of(ensure_system_task_logged),
              "[sleep-scheduler] system task: AlreadyCanonical (next fire: 3am local)\n");
    EXPECT_EQ(read_file(system_file()), bytes);
  }
}

TEST_F(Scheduler, ASystemTaskThatCannotBeEnsuredIsOneLine) {
  // A plain file under the directory's name makes creating the directory fail, which is the
  // earliest of the three failures tried here.
  write_file(home.state_dir() / "scheduled-tasks", "a file where the directory goes");
  const std::string err = stderr_of(ensure_system_task_logged);
  EXPECT_TRUE(err.starts_with("[sleep-scheduler] failed to ensure system task: io create_dir_all: ")) << err;
  EXPECT_TRUE(err.ends_with(" \u2014 agent will not run nightly self-heal until next boot\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // A folder that cannot be written: its lock file cannot be made, and with the lock file an
  // earlier writer left, the save fails; each is the same line with its own cause.
  stdfs::remove(home.state_dir() / "scheduled-tasks");
  // Read and execute still allow names in the folder to be looked up, but no file to be created.
  // The rights are given back before returning, so the next step can write there. Root ignores
  // these bits, so the test needs an ordinary user.
  const auto read_only = [&] {
    stdfs::permissions(tasks_dir(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
    const std::string line = stderr_of(ensure_system_task_logged);
    stdfs::permissions(tasks_dir(), stdfs::perms::owner_all);
    return line;
  };
  const std::string lock = read_only();
  EXPECT_TRUE(lock.starts_with("[sleep-scheduler] failed to ensure system task: io lock " +
                               (tasks_dir() / "tick.lock").string() + ": "))
      << lock;
  // With the lock file in place, opening it no longer needs write access to the folder, so the
  // failure moves on from the lock to the temporary file of the save.
  write_file(tasks_dir() / "tick.lock", "");
  const std::string save = read_only();
  EXPECT_TRUE(save.starts_with("[sleep-scheduler] failed to ensure system task: io write tmp: ")) << save;
  EXPECT_FALSE(stdfs::exists(system_file()));
}

TEST_F(Scheduler, TheLoopsPassSaysHowManyJobsItStartedAndNothingForNone) {
  EXPECT_EQ(stderr_of(scheduler_pass_logged), "");
  // Of the three tasks, the first has no next run and counts as due, the second was due at second
  // 100, long past, and the third is an hour away. That gives the 2 jobs in the line below.
  put_task("st_aaaaaaaaaaaa", "a", "every 5 minutes");
  put_task("st_bbbbbbbbbbbb", "b", "every 5 minutes", 100);
  put_task("st_cccccccccccc", "c", "every 5 minutes", static_cast<int64_t>(now_secs()) + 3600);
  EXPECT_EQ(stderr_of(scheduler_pass_logged), "[scheduled-tasks] tick fired 2 job(s)\n");
  // The first pass moved both started tasks about five minutes ahead, so a pass straight after it
  // finds nothing due and stays silent.
  EXPECT_EQ(stderr_of(scheduler_pass_logged), "");
  stdfs::remove_all(tasks_dir());
  write_file(home.state_dir() / "scheduled-tasks", "a file where the directory goes");
  const std::string err = stderr_of(scheduler_pass_logged);
  EXPECT_TRUE(err.starts_with("[scheduled-tasks] tick error: io create_dir_all: ")) << err;
  EXPECT_TRUE(err.ends_with("\n") && std::count(err.begin(), err.end(), '\n') == 1) << err;
}

TEST_F(Scheduler, CountersStopAtTheirLimitAndAnUnreadableExpressionIsMovedToNever) {
  ScheduledTask full = put_task("st_aaaaaaaaaaaa", "a", "every 5 minutes");
  // This is the largest 32-bit count. One more run has to leave it there, since wrapping round to
  // 0 would make the task look as if it had not run.
  full.runCount = 4294967295u;
  rewrite(full);
  put_task("st_bbbbbbbbbbbb", "b", "every fortnight", 100);
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass starts the task with the full counter and moves the unreadable one to never
    // without a job. In the second, one is five minutes away and the other at never, so the count
    // is 0.
    EXPECT_EQ(tick_scheduled_tasks(), (pass == 0 ? 1u : 0u));
    EXPECT_EQ(stored_task("st_aaaaaaaaaaaa").runCount, 4294967295u);
    EXPECT_TRUE(stored_task("st_aaaaaaaaaaaa").enabled);
    EXPECT_EQ(stored_task("st_bbbbbbbbbbbb").nextRunAt, kNever);
    EXPECT_EQ(stored_task("st_bbbbbbbbbbbb").runCount, 0u);
  }
  // A new expression revives it.
  const auto updated = commands::registry().invoke(
      "scheduled_tasks_update", {{"args", {{"task_id", "st_bbbbbbbbbbbb"}, {"schedule_expr", "every 5 minutes"}}}});
  ASSERT_TRUE(updated) << updated.error().message;
  // The update works out a next run from the new expression; had it kept the stored one, the task
  // would still be at never.
  EXPECT_LT(*stored_task("st_bbbbbbbbbbbb").nextRunAt, kNever);
}

// Moments of 2027 in Europe/Berlin, the fixture's zone.
constexpr uint64_t kJan31_0850 = 1801381800, kJan31_0900 = 1801382400;
// This is 5094000 seconds after 31 January 09:00, or 59 days less one hour, because the clocks go
// forward on 28 March. Adding whole days of 86400 seconds would miss it.
constexpr int64_t kMar31_0900 = 1806476400;

TEST_F(Scheduler, AMonthlyThirtyFirstRunsOnPastFebruary) {
  put_task("st_aaaaaaaaaaaa", "month end", "monthly on day 31 at 09:00", static_cast<int64_t>(kJan31_0900));
  // One second past the due time is enough to start the job. The next run then skips February,
  // which has no day 31, instead of falling back to its last day.
  EXPECT_EQ(tick_scheduled_tasks(kJan31_0900 + 1), 1u);
  const ScheduledTask t = stored_task("st_aaaaaaaaaaaa");
  EXPECT_EQ(t.runCount, 1u);
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.nextRunAt, kMar31_0900);
}

// More moments in Europe/Berlin: Friday 13 August 2027 and the next Friday the 13th 427 days on,
// then the one after; 29 February 2028 and 2032, four years apart.
constexpr int64_t kAug13_2027_0900 = 1818140400, kOct12_2028_1200 = 1854957600, kOct13_2028_0900 = 1855033200,
                  kApr13_2029_0900 = 1870758000;
// The two noon moments lie on either side of the search window: from January 2029 the next 29
// February is over three years off, from June 2031 about 273 days.
constexpr int64_t kFeb29_2028_0900 = 1835424000, kJan01_2029_1200 = 1861959600, kJun01_2031_1200 = 1938074400,
                  kFeb29_2032_0900 = 1961654400;

// A stored never (a cron line whose next match lay past its year-long window after a run, or a
// record from a shorter window) is looked up again at each pass and fires when its day comes; a
// paused task, one without runs left, one that still finds nothing and one whose expression no
// longer reads are neither written nor logged.
TEST_F(Scheduler, ATaskStoredAtNeverGetsItsNextRunWhenOneComesInReach) {
  struct Case {
    const char* expr;
    std::optional<int64_t> stored;  // the next run as the file holds it
    bool enabled;
    std::optional<uint32_t> max_runs;
    // Moments handed to successive passes over the same record, so the list has to run forward in
    // time.
    std::vector<int64_t> passes;
    uint32_t runs;  // after the passes
    std::optional<int64_t> last;
    int64_t next;
  };
  const int64_t jan31_0850 = static_cast<int64_t>(kJan31_0850), jan31_0900 = static_cast<int64_t>(kJan31_0900);
  // In the Friday the 13th row, day and weekday must both match. Its run in August 2027 leaves it
  // at never, as the next match is 427 days off. The pass on 12 October 2028 finds the match 21
  // hours ahead, the one on the 13th runs it, and April 2029, 182 days on, is in reach. A limit of
  // 0 means no runs left, so that row stays at never. The five-minute row gets a moment 301
  // seconds after the pass and so does not run in it.
  const Case cases[] = {
      {"monthly on day 31 at 09:00", kNever, true, std::nullopt, {jan31_0850}, 0, std::nullopt, jan31_0900},
      {"monthly on day 31 at 09:00", kNever, true, 3, {jan31_0850}, 0, std::nullopt, jan31_0900},
      {"monthly on day 31 at 09:00", kNever, false, std::nullopt, {jan31_0850}, 0, std::nullopt, kNever},
      {"monthly on day 31 at 09:00", kNever, true, 0, {jan31_0850}, 0, std::nullopt, kNever},
      {"every 5 minutes", kNever, true, std::nullopt, {jan31_0850}, 0, std::nullopt, jan31_0850 + 301},
      // Left at never by their runs, found again once the next match comes within the window.
      {"0 9 13 * 5",
       kAug13_2027_0900,
       true,
       std::nullopt,
       {kAug13_2027_0900 + 30, kOct12_2028_1200, kOct13_2028_0900 + 30},
       2,
       kOct13_2028_0900 + 30,
       kApr13_2029_0900},
      {"0 9 29 2 *",
       kFeb29_2028_0900,
       true,
       std::nullopt,
       {kFeb29_2028_0900 + 30, kJan01_2029_1200, kJun01_2031_1200, kFeb29_2032_0900 + 30},
       2,
       kFeb29_2032_0900 + 30,
       kNever},
      // Created where its next match lay out of reach.
      {"0 9 29 2 *",
       kNever,
       true,
       std::nullopt,
       {kJan01_2029_1200, kJun01_2031_1200, kFeb29_2032_0900 + 30},
       1,
       kFeb29_2032_0900 + 30,
       kNever},
      {"0 9 31 2 *", kNever, true, std::nullopt, {kJan01_2029_1200, kJun01_2031_1200}, 0, std::nullopt, kNever},
      {"daily at 9:00 pm", kNever, true, std::nullopt, {jan31_0850, kJan01_2029_1200}, 0, std::nullopt, kNever},
  };
  for (const Case& c : cases) {
    // Tasks and jobs are both cleared, because the job count below has to belong to this row
    // alone.
    stdfs::remove_all(tasks_dir());
    stdfs::remove_all(home.state_dir() / "jobs");
    ScheduledTask put = put_task("st_aaaaaaaaaaaa", "g", c.expr, c.stored);
    put.enabled = c.enabled;
    put.maxRuns = c.max_runs;
    rewrite(put);
    const std::string bytes = read_file(scheduled_task_path(tasks_dir(), put.id));
    const std::string err = stderr_of([&] {
      // This checks that the pass returned without an error, not how many jobs it started; the run
      // and job counts below cover that.
      for (int64_t at : c.passes) EXPECT_TRUE(tick_scheduled_tasks(static_cast<uint64_t>(at))) << c.expr << " " << at;
    });
    EXPECT_EQ(err, "") << c.expr;
    const ScheduledTask t = stored_task(put.id);
    ScheduledTask expected = put;
    expected.runCount = c.runs;
    expected.lastRunAt = c.last;
    expected.nextRunAt = c.next;
    expected.updatedAt = t.updatedAt;
    EXPECT_EQ(scheduled_task_json(t), scheduled_task_json(expected)) << c.expr;
    EXPECT_EQ(job_count(), c.runs) << c.expr;
    // Nothing found, nothing written.
    if (c.runs == 0 && c.next == kNever) {
      // These are the rows that must not be saved: paused, without runs left, 31 February and the
      // unreadable expression. Comparing bytes would also show a save that changed nothing but the
      // time stamp.
      EXPECT_EQ(read_file(scheduled_task_path(tasks_dir(), put.id)), bytes) << c.expr;
    }
  }
}

TEST_F(Scheduler, TwoPassesAtOnceStartOneJobPerDueTask) {
  for (int i = 0; i < 10; ++i) put_task("st_00000000000" + std::to_string(i), "task " + std::to_string(i), "every 5 minutes");
  // Both threads wait on this promise, so neither gets a head start while the other is still being
  // created.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto pass = [start] {
    start.wait();
    return tick_scheduled_tasks();
  };
  // The async policy is needed: a deferred call would run inside get(), one pass after the other,
  // and nothing would overlap.
  auto first = std::async(std::launch::async, pass);
  auto second = std::async(std::launch::async, pass);
  go.set_value();
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  // How the ten tasks are split between the passes is left open; what matters is that the sum is
  // 10. A task taken by both would make it 11.
  EXPECT_EQ(*a + *b, 10u);
  EXPECT_EQ(job_count(), 10u);
  const auto tasks = list_scheduled_tasks(tasks_dir());
  ASSERT_TRUE(tasks && tasks->size() == 10);
  for (const ScheduledTask& t : *tasks) EXPECT_EQ(t.runCount, 1u) << t.id;
}

// A pass long enough to change and remove tasks while it runs: the last two due tasks are
// paused and deleted through the commands once the pass has started its first job.
TEST_F(Scheduler, APauseAndARemovalMadeDuringAPassSurviveIt) {
  constexpr int kTasks = 150;
  for (int i = 0; i < kTasks; ++i) {
    char id[32];
    // Padding to twelve digits gives ids such as st_000000000149, the same length as generated
    // ones.
    std::snprintf(id, sizeof id, "st_%012d", i);
    put_task(id, "task", "every 5 minutes", std::nullopt, 1765000000 + i);
  }
  char paused_id[32], deleted_id[32];
  std::snprintf(paused_id, sizeof paused_id, "st_%012d", kTasks - 1);
  std::snprintf(deleted_id, sizeof deleted_id, "st_%012d", kTasks - 2);
  auto pass = std::async(std::launch::async, [] { return tick_scheduled_tasks(); });
  // Waiting for the first job shows that the pass is under way. The second condition ends the loop
  // if the pass finishes early or fails, so the test cannot hang here.
  while (job_count() == 0 && pass.wait_for(1ms) != std::future_status::ready) {
  }
  // Otherwise the pass ended first and nothing raced it.
  const bool racing = job_count() < kTasks / 2;

  const commands::CommandRegistry& registry = commands::registry();
  // The two commands run on threads of their own, so they compete with each other as well as with
  // the pass.
  auto pause = std::async(std::launch::async, [&] {
    return registry.invoke("scheduled_tasks_update", {{"args", {{"task_id", paused_id}, {"enabled", false}}}});
  });
  auto remove = std::async(std::launch::async, [&] {
    return registry.invoke("scheduled_tasks_delete", {{"args", {{"task_id", deleted_id}}}});
  });
  const auto paused = pause.get();
  const auto removed = remove.get();
  ASSERT_TRUE(paused) << paused.error().message;
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, true);
  // The pass still counts all 150 tasks, including the two changed meanwhile. A change made during
  // a pass therefore holds for later passes and does not call back a start in this one.
  EXPECT_EQ(pass.get(), static_cast<uint32_t>(kTasks));
  // If the pass saved the copy it had read before the pause, the task would be enabled again. In
  // the same way, a late save would bring back the deleted file checked next.
  EXPECT_FALSE(stored_task(paused_id).enabled);
  EXPECT_FALSE(stdfs::exists(scheduled_task_path(tasks_dir(), deleted_id)));
  // Checked last, so that a machine too fast for the overlap is told apart from a lost change.
  // Fewer than 75 jobs after the first was seen counts as still racing.
  EXPECT_TRUE(racing) << "the pass ended before the changes were made";
}

}  // namespace
}  // namespace orrivel::scheduled_tasks
