// The scheduled-task app commands through the `invoke` driver: each answer and what it left in
// the task files (and the job store, for a manual run).
#include <cerrno>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/file_lock.h"
#include "bridge/jobs/store.h"
#include "bridge/scheduled_tasks/scheduler.h"
#include "task_fixtures.h"

namespace orrivel::scheduled_tasks {
namespace {

using namespace fixtures;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;

// Every test gets its own temporary home and runs in New York time, so `daily at 09:00` means nine
// o'clock there whatever zone the machine is in. The helpers wrap the driver's arguments in the
// `args` object that create and update expect.
struct TaskCommands : TempHomeTest {
  ScopedEnv zone{"TZ", "America/New_York"};

  // The whole error object is compared, so an additional member fails as surely as a wrong
  // message. The raw answer is printed with each failure.
  static void expect_error(const Answer& a, const std::string& kind, const std::string& message) {
    EXPECT_EQ(a.exit_code, 1) << a.raw;
    EXPECT_EQ(a.value, (nlohmann::ordered_json{{"kind", kind}, {"message", message}})) << a.raw << a.err;
  }

  // `extra` carries the optional members such as max_runs and notes. It is taken by value because
  // the goal and the expression are written into it, replacing members of the same names.
  Answer create(const std::string& goal, const std::string& expr, nlohmann::json extra = nlohmann::json::object()) {
    extra["goal"] = goal;
    extra["schedule_expr"] = expr;
    return invoke("scheduled_tasks_create", {{"args", extra}});
  }

  // The members must include task_id; the rest are the fields to change.
  Answer update(nlohmann::json members) { return invoke("scheduled_tasks_update", {{"args", std::move(members)}}); }

  // Returns the file's text as stored, so that a comparison also catches a rewrite that would
  // parse to the same task.
  std::string file_of(const std::string& id) { return read_file(scheduled_task_path(tasks_dir(), id)); }
};

TEST_F(TaskCommands, CreateTrimsTheGoalKeepsTheExpressionAndSchedulesTheFirstRun) {
  // Read before the command runs, so the expected nine o'clock is worked out from a moment no
  // later than the creation.
  const int64_t before = static_cast<int64_t>(now_secs());
  const Answer a = create(" Triage mail ", "daily at 09:00");
  ASSERT_EQ(a.exit_code, 0) << a.raw << a.err;
  const std::string id = a.value["id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("st_[0-9a-f]{12}"))) << id;
  const ScheduledTask t = stored_task(id);
  EXPECT_EQ(a.raw, orrivel::json::dump_compact(scheduled_task_json(t)));  // keys in the file's order
  EXPECT_EQ(t.goal, "Triage mail");
  EXPECT_EQ(t.scheduleExpr, "daily at 09:00");
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.runCount, 0u);
  EXPECT_EQ(t.lastRunAt, std::nullopt);
  EXPECT_EQ(t.maxRuns, std::nullopt);
  EXPECT_EQ(t.notes, std::nullopt);
  ASSERT_TRUE(t.nextRunAt);
  EXPECT_TRUE(is_next_local(*t.nextRunAt, before, 9)) << *t.nextRunAt;

  // An interval counts from the creation itself; the spaces of the expression stay.
  const Answer spaced = create("Stretch", " every 2 hours ", {{"max_runs", 4}, {"notes", "desk"}});
  ASSERT_EQ(spaced.exit_code, 0) << spaced.raw << spaced.err;
  const ScheduledTask s = stored_task(spaced.value["id"].get<std::string>());
  EXPECT_EQ(s.scheduleExpr, " every 2 hours ");
  // Two hours are 7200 s. Equality without tolerance means that the creation time and the start of
  // the interval must be the same second.
  EXPECT_EQ(s.nextRunAt, s.createdAt + 7200);
  EXPECT_EQ(s.maxRuns, 4u);
  EXPECT_EQ(s.notes, "desk");

  const Answer listed = invoke("scheduled_tasks_list");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  ASSERT_EQ(listed.value.size(), 2u) << listed.raw;
  // Both tasks may have been created within one second, so the test accepts the first task in
  // either position.
  EXPECT_TRUE(listed.value[0] == a.value || listed.value[1] == a.value) << listed.raw;
  EXPECT_EQ(invoke("scheduled_tasks_get", task_args(id)).value, a.value);
}

TEST_F(TaskCommands, CreateRefusalsWriteNothing) {
  // U+3000 is the ideographic space, so trimming a goal has to cover Unicode white space and not
  // just ASCII. The unit is reported without its plural s, and the time as plain numbers, which
  // turns 24:00 into 24:0.
  const struct {
    std::string goal, expr, kind, message;
  } cases[] = {
      // The goal is looked at before the expression.
      {"   ", "every 2 weeks", "invalid", "goal is empty"},
      {"\u3000\n", "daily at 09:00", "invalid", "goal is empty"},
      {"Water the plants", "every 2 weeks", "invalid", "unknown unit `week` (use minutes/hours/days)"},
      {"Water the plants", "daily at 24:00", "invalid", "HH:MM out of range: 24:0"},
  };
  for (const auto& c : cases) expect_error(create(c.goal, c.expr), c.kind, c.message);
  // Even the folder must be absent: a refusal comes before anything is created on disk.
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "scheduled-tasks"));
  // Arguments that do not decode answer `invalid_args`, while values that decode but are refused
  // answer `invalid`. Here schedule_expr is missing; in the next call a cap of -1 does not fit an
  // unsigned count.
  EXPECT_EQ(invoke("scheduled_tasks_create", {{"args", {{"goal", "x"}}}}).value["kind"], "invalid_args");
  EXPECT_EQ(invoke("scheduled_tasks_create", {{"args", {{"goal", "x"}, {"schedule_expr", "every 5 minutes"}, {"max_runs", -1}}}})
                .value["kind"],
            "invalid_args");
}

TEST_F(TaskCommands, ACapOfZeroIsKeptAndNeverFires) {
  // Zero is a real cap and must not be confused with an absent one, which is stored as no value
  // and sets no limit.
  const Answer a = create("Never", "every 1 minutes", {{"max_runs", 0}});
  ASSERT_EQ(a.exit_code, 0) << a.raw << a.err;
  const std::string id = a.value["id"].get<std::string>();
  ScheduledTask t = stored_task(id);
  EXPECT_EQ(t.maxRuns, 0u);
  // Creation put the next run 60 s ahead, and that alone would keep the tick at 0. With the moment
  // removed, a future date can no longer be the reason that nothing fires.
  t.nextRunAt = std::nullopt;
  rewrite(t);
  EXPECT_EQ(invoke("scheduled_tasks_tick").raw, "0");
  EXPECT_EQ(stored_task(id).runCount, 0u);
}

TEST_F(TaskCommands, UpdateChangesOnlyWhatItIsGiven) {
  const std::string id = create("Triage mail", "daily at 09:00").value["id"].get<std::string>();
  const ScheduledTask before = stored_task(id);

  // A null member means the same as a missing one: the goal and the notes stay as they are and
  // just the flag changes.
  const Answer paused = update({{"task_id", id}, {"enabled", false}, {"goal", nullptr}, {"notes", nullptr}});
  ASSERT_EQ(paused.exit_code, 0) << paused.raw << paused.err;
  ScheduledTask expected = before;
  expected.enabled = false;
  // The update stamps its own time, which the test cannot predict, so that field is copied from
  // the file. All the other fields are then compared against the task as it was before.
  expected.updatedAt = stored_task(id).updatedAt;
  EXPECT_EQ(stored_task(id), expected);
  EXPECT_EQ(paused.raw, orrivel::json::dump_compact(scheduled_task_json(expected)));

  // Refusals leave the file byte for byte.
  const std::string file = file_of(id);
  expect_error(update({{"task_id", id}, {"goal", " \t "}}), "invalid", "goal cannot be empty");
  // The goal is acceptable and the expression is not. The file must not change at all, so an
  // update has to check all its members before it stores one of them.
  expect_error(update({{"task_id", id}, {"goal", "New goal"}, {"schedule_expr", "every 5 min"}}), "invalid",
               "unknown unit `min` (use minutes/hours/days)");
  expect_error(update({{"task_id", "st_000000000000"}, {"enabled", true}}), "not_found", "task st_000000000000");
  // An id shaped like a path gets the same answer as an id that no task has.
  expect_error(update({{"task_id", "../x"}, {"enabled", true}}), "not_found", "task ../x");
  EXPECT_EQ(file_of(id), file);

  // A new expression moves the next run; a goal is trimmed; a cap and notes are set.
  const int64_t now = static_cast<int64_t>(now_secs());
  const Answer changed =
      update({{"task_id", id}, {"goal", " Sort mail "}, {"schedule_expr", "every 3 hours"}, {"max_runs", 2}, {"notes", "n"}});
  ASSERT_EQ(changed.exit_code, 0) << changed.raw;
  const ScheduledTask after = stored_task(id);
  EXPECT_EQ(after.goal, "Sort mail");
  EXPECT_EQ(after.scheduleExpr, "every 3 hours");
  ASSERT_TRUE(after.nextRunAt);
  // Three hours are 10800 s, counted from the update and not from the creation. The clock is read
  // on both sides of the command, so the bounds hold even if a second passes meanwhile.
  EXPECT_GE(*after.nextRunAt, now + 10800);
  EXPECT_LE(*after.nextRunAt, static_cast<int64_t>(now_secs()) + 10800);
  EXPECT_EQ(after.maxRuns, 2u);
  EXPECT_EQ(after.notes, "n");
  // The task was paused above, and a new schedule does not switch it back on.
  EXPECT_FALSE(after.enabled);
  // A cap once set stays: null leaves it.
  ASSERT_EQ(update({{"task_id", id}, {"max_runs", nullptr}}).exit_code, 0);
  EXPECT_EQ(stored_task(id).maxRuns, 2u);
}

TEST_F(TaskCommands, EnablingFillsAMissingNextRunAndKeepsAPastOne) {
  const int64_t now = static_cast<int64_t>(now_secs());
  // The tasks are written straight to disk, since create would fill in the next run and would
  // refuse the third expression.
  put_task("st_aaaaaaaaaaaa", "a", "every 10 minutes");
  put_task("st_bbbbbbbbbbbb", "b", "every 10 minutes", now - 3600);
  put_task("st_cccccccccccc", "c", "every fortnight");  // edited by hand: does not read
  for (const char* id : {"st_aaaaaaaaaaaa", "st_bbbbbbbbbbbb", "st_cccccccccccc"})
    ASSERT_EQ(update({{"task_id", id}, {"enabled", true}}).exit_code, 0) << id;
  const auto filled = stored_task("st_aaaaaaaaaaaa").nextRunAt;
  ASSERT_TRUE(filled);
  // Ten minutes are 600 s, counted from the moment of enabling.
  EXPECT_GE(*filled, now + 600);
  EXPECT_LE(*filled, static_cast<int64_t>(now_secs()) + 600);
  // The overdue moment is kept and not recomputed, so enabling does not push a missed run into the
  // future.
  EXPECT_EQ(stored_task("st_bbbbbbbbbbbb").nextRunAt, now - 3600);
  // An expression that cannot be read does not make the update fail; the task is enabled and
  // simply has no next run.
  EXPECT_EQ(stored_task("st_cccccccccccc").nextRunAt, std::nullopt);
}

TEST_F(TaskCommands, ACapAtTheRunCountStopsTheTickButNotTheFlag) {
  // A next run 100 s after the epoch is long past, so the cap alone can hold this task back.
  ScheduledTask t = put_task("st_aaaaaaaaaaaa", "a", "every 1 minutes", 100);
  t.runCount = 3;
  rewrite(t);
  // The task has run 3 times and the cap is now 3, so no run is left. The cap is weighed by the
  // tick; setting it does not clear the enabled flag.
  ASSERT_EQ(update({{"task_id", t.id}, {"max_runs", 3}}).exit_code, 0);
  EXPECT_TRUE(stored_task(t.id).enabled);
  EXPECT_EQ(invoke("scheduled_tasks_tick").raw, "0");
  // Re-enabling does not make it fire again; raising the cap does.
  ASSERT_EQ(update({{"task_id", t.id}, {"enabled", true}}).exit_code, 0);
  EXPECT_EQ(invoke("scheduled_tasks_tick").raw, "0");
  // With 3 runs used out of 4 the task may fire once more, and the tick answers 1.
  ASSERT_EQ(update({{"task_id", t.id}, {"max_runs", 4}}).exit_code, 0);
  EXPECT_EQ(invoke("scheduled_tasks_tick").raw, "1");
}

// The raw text is compared where the order of members matters, because looking members up in a
// parsed object would not show it.
TEST_F(TaskCommands, ValidateAnswersOkErrorAndNextRunInThatOrder) {
  EXPECT_EQ(invoke("scheduled_tasks_validate_expr", {{"expr", ""}}).raw,
            R"({"ok":false,"error":"could not parse schedule expression: ``","next_run_at":null})");
  // Minute 75 parses, as the parser does not check a cron number against its field's range, but no
  // minute matches it. The largest signed 64-bit number then stands for `no next run`, while null
  // is kept for expressions that do not parse.
  EXPECT_EQ(invoke("scheduled_tasks_validate_expr", {{"expr", "75 * * * *"}}).raw,
            R"({"ok":true,"error":null,"next_run_at":9223372036854775807})");
  const int64_t before = static_cast<int64_t>(now_secs());
  const Answer daily = invoke("scheduled_tasks_validate_expr", {{"expr", "DAILY AT 9:00"}});
  ASSERT_EQ(daily.exit_code, 0) << daily.raw;
  EXPECT_TRUE(daily.value["ok"].get<bool>());
  EXPECT_TRUE(is_next_local(daily.value["next_run_at"].get<int64_t>(), before, 9)) << daily.raw;
  // A number in place of the text is a decoding error, not an answer with ok set to false.
  EXPECT_EQ(invoke("scheduled_tasks_validate_expr", {{"expr", 5}}).value["kind"], "invalid_args");
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "scheduled-tasks"));
}

TEST_F(TaskCommands, DeleteAnswersWhetherAFileWasRemoved) {
  const std::string id = create("Triage mail", "daily at 09:00").value["id"].get<std::string>();
  EXPECT_EQ(invoke("scheduled_tasks_delete", task_args(id)).raw, "true");
  // Deleting a task that is already gone is not an error, so a repeated delete is harmless to the
  // caller. Getting it, further down, does answer not_found.
  EXPECT_EQ(invoke("scheduled_tasks_delete", task_args(id)).raw, "false");
  EXPECT_FALSE(stdfs::exists(scheduled_task_path(tasks_dir(), id)));
  EXPECT_EQ(invoke("scheduled_tasks_delete", task_args("../scheduled-tasks")).raw, "false");
  expect_error(invoke("scheduled_tasks_get", task_args(id)), "not_found", "task " + id);
}

TEST_F(TaskCommands, RunNowStartsAJobEvenForAPausedCappedTaskAndNeverDisablesIt) {
  // The next run is a day ahead, so nothing but the manual command can start this task.
  const int64_t next = static_cast<int64_t>(now_secs()) + 86400;
  ScheduledTask t = put_task("st_aaaaaaaaaaaa", "Back up the notes", "daily at 09:00", next);
  t.enabled = false;
  // One run out of one is used up: the scheduler would pass this task over for its cap as well as
  // for its pause.
  t.maxRuns = 1;
  t.runCount = 1;
  rewrite(t);
  const Answer a = invoke("scheduled_tasks_run_now", task_args(t.id));
  ASSERT_EQ(a.exit_code, 0) << a.raw << a.err;
  EXPECT_EQ(a.raw, "true");
  const ScheduledTask after = stored_task(t.id);
  EXPECT_FALSE(after.enabled);
  // A manual run is counted even beyond the cap, here 2 against a cap of 1, and it leaves the
  // scheduled moment untouched.
  EXPECT_EQ(after.runCount, 2u);
  EXPECT_EQ(after.nextRunAt, next);
  ASSERT_TRUE(after.lastRunAt);
  const Answer jobs = invoke("jobs_list");
  ASSERT_EQ(jobs.value.size(), 1u) << jobs.raw;
  // The job's goal opens with the id of its task, which ties the job back to what started it.
  EXPECT_EQ(jobs.value[0]["goal"], "[scheduled task: st_aaaaaaaaaaaa]\n\nBack up the notes");
  EXPECT_EQ(jobs.value[0]["origin"], "scheduled_task");

  // A job that cannot be made is the answer, and the task stays as it was.
  const std::string file = file_of(t.id);
  stdfs::remove_all(home.state_dir() / "jobs");
  // A plain file where the store's directory belongs makes creating that directory fail, whatever
  // the permissions of the user running the test.
  orrivel::testing::write_file(home.state_dir() / "jobs", "not a directory");
  const Answer failed = invoke("scheduled_tasks_run_now", task_args(t.id));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.value["kind"], "io");
  // Just the beginning is pinned, because the rest depends on the temporary path and the system's
  // error text.
  EXPECT_TRUE(failed.value["message"].get<std::string>().starts_with("jobs store: io create_dir_all(")) << failed.raw;
  // The run count and last run must not move when no job came into being.
  EXPECT_EQ(file_of(t.id), file);
  expect_error(invoke("scheduled_tasks_run_now", task_args("st_000000000000")), "not_found", "task st_000000000000");
}

TEST_F(TaskCommands, TickWithNothingDueAnswersZeroAndWritesNothing) {
  // This first tick runs before any task has been put in the folder.
  EXPECT_EQ(invoke("scheduled_tasks_tick").raw, "0");
  const int64_t later = static_cast<int64_t>(now_secs()) + 3600;
  put_task("st_aaaaaaaaaaaa", "a", "every 2 hours", later);
  // Of the two tasks, one is enabled but an hour early, and the other is disabled with no next
  // run. Each is held back for a different reason.
  ScheduledTask off = put_task("st_bbbbbbbbbbbb", "b", "every 2 hours");
  off.enabled = false;
  rewrite(off);
  const std::string a = file_of("st_aaaaaaaaaaaa"), b = file_of("st_bbbbbbbbbbbb");
  const Answer tick = invoke("scheduled_tasks_tick");
  EXPECT_EQ(tick.raw, "0");
  EXPECT_EQ(tick.err, "");
  EXPECT_EQ(file_of("st_aaaaaaaaaaaa"), a);
  EXPECT_EQ(file_of("st_bbbbbbbbbbbb"), b);
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "jobs"));
}

// A pass of another process holds the folder's tick lock for as long as it runs: every writer
// waits for it, and one that has not had it within its time answers so and changes nothing.
TEST_F(TaskCommands, EveryWriterWaitsForThePassesLockAndAnswersWhenItsTimeRunsOut) {
  // The task has to exist before the lock is taken, or this create would itself wait and time out.
  const std::string id = create("Triage mail", "daily at 09:00").value["id"].get<std::string>();
  const std::string file = file_of(id);
  const stdfs::path lock_path = tasks_dir() / "tick.lock";
  auto pass = fs::lock_file(lock_path);
  ASSERT_TRUE(pass) << pass.error().message;
  // The expected text is built with the same errno helper, so the test does not depend on the
  // platform's wording.
  const std::string message = "lock " + lock_path.string() + ": " + errno_text(EWOULDBLOCK);
  // All at once: each waits out the same 10 s.
  std::vector<std::future<Answer>> writers;
  // The async policy forces a thread for each writer. Deferred calls would run one after another
  // inside get(), each waiting its own 10 s, about 50 s in total instead of 10.
  writers.push_back(std::async(std::launch::async, [&] { return create("Stretch", "every 2 hours"); }));
  writers.push_back(std::async(std::launch::async, [&] { return update({{"task_id", id}, {"goal", "new goal"}}); }));
  writers.push_back(std::async(std::launch::async, [&] { return invoke("scheduled_tasks_delete", task_args(id)); }));
  writers.push_back(std::async(std::launch::async, [&] { return invoke("scheduled_tasks_run_now", task_args(id)); }));
  // This call runs in the very process that holds the lock, so the lock must exclude a second
  // holder there too. POSIX record locks taken with fcntl belong to the process and would let it
  // through.
  auto system = std::async(std::launch::async, [] { return ensure_system_task(); });
  for (auto& w : writers) expect_error(w.get(), "io", message);
  const auto ensured = system.get();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind, "io");
  EXPECT_EQ(ensured.error().message, message);
  EXPECT_EQ(file_of(id), file);
  // The lock is still held here, so listing does not need it. One task in the answer shows that
  // the create which timed out left nothing behind.
  const Answer listed = invoke("scheduled_tasks_list");
  EXPECT_EQ(listed.value.size(), 1u) << listed.raw;
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "jobs"));

  *pass = {};
  // Once the lock is released the same delete succeeds, which shows that the lock was what stopped
  // it.
  EXPECT_EQ(invoke("scheduled_tasks_delete", task_args(id)).raw, "true");
}

}  // namespace
}  // namespace orrivel::scheduled_tasks
