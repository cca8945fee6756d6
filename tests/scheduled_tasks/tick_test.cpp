// Scheduler passes through `scheduled_tasks_tick`, with the jobs they start read back through
// `jobs_list` and `jobs_get`, and the task files edited between passes as time would move them.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "task_fixtures.h"

namespace orrivel::scheduled_tasks {
namespace {

using namespace fixtures;
using orrivel::testing::TempHomeTest;

struct TickCommand : TempHomeTest {
  // The pass's answer, with what it wrote to standard error.
  Answer tick() {
    Answer a = invoke("scheduled_tasks_tick");
    EXPECT_EQ(a.exit_code, 0) << a.raw << a.err;
    return a;
  }

  // Makes the task due again, as if its next run had come.
  static void make_due(const std::string& id) {
    ScheduledTask t = stored_task(id);
    t.nextRunAt = std::nullopt;
    rewrite(t);
  }

  static nlohmann::ordered_json jobs() { return invoke("jobs_list").value; }
};

TEST_F(TickCommand, ATaskWithoutANextRunFiresOnceAndAnIntervalCountsFromThePassPlusOneSecond) {
  put_task("st_aaaaaaaaaaaa", "Check the feeds", "every 5 minutes");
  const int64_t before = static_cast<int64_t>(now_secs());
  EXPECT_EQ(tick().raw, "1");
  const ScheduledTask t = stored_task("st_aaaaaaaaaaaa");
  ASSERT_TRUE(t.lastRunAt && t.nextRunAt);
  EXPECT_GE(*t.lastRunAt, before);
  EXPECT_LE(*t.lastRunAt, static_cast<int64_t>(now_secs()));
  EXPECT_EQ(*t.nextRunAt, *t.lastRunAt + 301);
  EXPECT_EQ(t.runCount, 1u);
  EXPECT_TRUE(t.enabled);
  // Now it waits for its next run.
  EXPECT_EQ(tick().raw, "0");
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(TickCommand, ACapOfThreeFiresThreeTimesThenDisablesTheTask) {
  ScheduledTask t = put_task("st_aaaaaaaaaaaa", "Check the feeds", "every 5 minutes");
  t.maxRuns = 3;
  rewrite(t);
  for (int run = 1; run <= 3; ++run) {
    EXPECT_EQ(tick().raw, "1") << run;
    EXPECT_EQ(stored_task(t.id).enabled, run < 3) << run;
    make_due(t.id);
  }
  EXPECT_EQ(tick().raw, "0");
  const ScheduledTask after = stored_task(t.id);
  EXPECT_EQ(after.runCount, 3u);
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(jobs().size(), 3u);
}

TEST_F(TickCommand, TheJobCarriesTheTaskGoalAndItsFirstLineAsLabel) {
  const std::string hundred(100, 'a');
  // The 80th byte is the first of a two-byte character, which goes whole.
  const std::string split = std::string(79, 'b') + "\u00e9" + "cd";
  const struct {
    std::string id, goal, label;
  } cases[] = {
      {"st_aaaaaaaaaaa1", "Check the news\r\nthen summarise them", "Scheduled: Check the news"},
      {"st_aaaaaaaaaaa2", hundred, "Scheduled: " + std::string(80, 'a') + "\u2026"},
      {"st_aaaaaaaaaaa3", split, "Scheduled: " + std::string(79, 'b') + "\u2026"},
      {"st_aaaaaaaaaaa4", "\nWater the plants", "Scheduled: "},
      {"st_aaaaaaaaaaa5", "  Trailing blanks\t\r", "Scheduled: Trailing blanks"},
      {"st_aaaaaaaaaaa6", std::string(80, 'c') + "\nrest", "Scheduled: " + std::string(80, 'c')},
  };
  for (const auto& c : cases) put_task(c.id, c.goal, "daily at 09:00");
  EXPECT_EQ(tick().raw, std::to_string(std::size(cases)));
  const auto listed = jobs();
  ASSERT_EQ(listed.size(), std::size(cases)) << listed.dump();
  for (const auto& c : cases) {
    const std::string goal = "[scheduled task: " + c.id + "]\n\n" + c.goal;
    const auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& j) { return j["goal"] == goal; });
    ASSERT_NE(it, listed.end()) << c.id;
    const Answer got = invoke("jobs_get", {{"args", {{"job_id", (*it)["id"]}}}});
    ASSERT_EQ(got.exit_code, 0) << got.raw;
    const auto& job = got.value;
    EXPECT_EQ(job["label"], c.label) << c.id;
    EXPECT_EQ(job["status"], "pending");
    EXPECT_EQ(job["classification"], "multi_step_job");
    EXPECT_EQ(job["origin"], "scheduled_task");
    EXPECT_EQ(job["budget"], (nlohmann::ordered_json{{"tokensRemaining", 250000},
                                                     {"dollarsRemainingCents", 500},
                                                     {"iterationsRemaining", 100},
                                                     {"wallClockRemainingSecs", 14400},
                                                     {"initialTokens", 250000},
                                                     {"initialDollarsCents", 500},
                                                     {"initialIterations", 100},
                                                     {"initialWallClockSecs", 14400}}));
    EXPECT_TRUE(std::regex_match(job["id"].get<std::string>(), std::regex("job_[0-9a-f]{12}")));
  }
}

TEST_F(TickCommand, AJobStoreThatRefusesTheJobIsLoggedAndTheRunStillCounts) {
  orrivel::testing::write_file(home.state_dir() / "jobs", "a file where the jobs directory goes");
  put_task("st_aaaaaaaaaaaa", "a", "every 5 minutes");
  put_task("st_bbbbbbbbbbbb", "b", "every 5 minutes", static_cast<int64_t>(now_secs()) + 3600);
  const Answer a = tick();
  EXPECT_EQ(a.raw, "1");
  const std::string prefix = "[scheduled-tasks] spawn job failed for st_aaaaaaaaaaaa: io jobs store: io create_dir_all(" +
                             (home.state_dir() / "jobs").string() + "): ";
  EXPECT_TRUE(a.err.starts_with(prefix)) << a.err;
  EXPECT_EQ(std::count(a.err.begin(), a.err.end(), '\n'), 1) << a.err;
  const ScheduledTask t = stored_task("st_aaaaaaaaaaaa");
  EXPECT_EQ(t.runCount, 1u);
  ASSERT_TRUE(t.lastRunAt);
  EXPECT_EQ(t.nextRunAt, *t.lastRunAt + 301);
  EXPECT_EQ(stored_task("st_bbbbbbbbbbbb").runCount, 0u);
}

// Neither starts a job at every pass: an expression that no longer reads is moved to never with
// one line, and a file holding another task's id is not listed, so not run and not saved.
TEST_F(TickCommand, AnUnreadableExpressionAndAMisnamedFileStartNoJob) {
  put_task("st_cccccccccccc", "c", "daily at 9:00 pm", 1);
  ScheduledTask misnamed = put_task("st_aaaaaaaaaaaa", "a", "every 5 minutes", 1);
  misnamed.id = "st_bbbbbbbbbbbb";
  orrivel::testing::write_file(scheduled_task_path(tasks_dir(), "st_aaaaaaaaaaaa"),
                               orrivel::json::dump_pretty(scheduled_task_json(misnamed)));
  std::string err;
  for (int pass = 0; pass < 3; ++pass) {
    const Answer a = tick();
    EXPECT_EQ(a.raw, "0") << pass;
    err += a.err;
  }
  EXPECT_EQ(err, "[scheduled-tasks] skipped st_cccccccccccc: unreadable schedule expression: bad minute in `9:00 pm`\n");
  EXPECT_EQ(jobs().size(), 0u);
  const ScheduledTask c = stored_task("st_cccccccccccc");
  EXPECT_EQ(c.nextRunAt, kNever);
  EXPECT_EQ(c.runCount, 0u);
  EXPECT_FALSE(stdfs::exists(scheduled_task_path(tasks_dir(), "st_bbbbbbbbbbbb")));
  const Answer listed = invoke("scheduled_tasks_list");
  ASSERT_EQ(listed.value.size(), 1u) << listed.raw;
  EXPECT_EQ(listed.value[0]["id"], "st_cccccccccccc");
}

// Two processes on one home folder pass at the same moment (the application and a driver): each
// due task gets one job, whichever pass took it.
TEST_F(TickCommand, TwoPassesOfTwoProcessesAtOnceStartOneJobPerDueTask) {
  for (int i = 0; i < 20; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "st_%012d", i);
    put_task(id, "Task " + std::to_string(i), "every 5 minutes");
  }
  auto first = std::async(std::launch::async, [] { return invoke("scheduled_tasks_tick"); });
  auto second = std::async(std::launch::async, [] { return invoke("scheduled_tasks_tick"); });
  const Answer a = first.get(), b = second.get();
  ASSERT_EQ(a.exit_code, 0) << a.raw << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.raw << b.err;
  EXPECT_EQ(std::stoi(a.raw) + std::stoi(b.raw), 20) << a.raw << " " << b.raw;
  EXPECT_EQ(jobs().size(), 20u);
}

// A pass of one process over 100 due tasks while other processes delete 40 of them and give 40
// a new goal: every change that answered success holds afterwards (none is written back by the
// pass), and the pass's own run of each task that stays holds too (none is undone by a change).
TEST_F(TickCommand, DeletesAndUpdatesFromOtherProcessesDuringAPassHold) {
  constexpr int kTasks = 100, kChanged = 80, kSenders = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "st_%012d", i);
    ids.emplace_back(id);
    put_task(id, "old goal", "every 5 minutes", std::nullopt, 1765000000 + i);
  }
  // The pass goes oldest first; the changes go to the last tasks, latest first, so that they
  // reach each one before the pass does.
  struct Change {
    std::string id;
    bool remove;
    Answer answer;
  };
  std::vector<Change> changes;
  for (int i = kTasks - 1; i >= kTasks - kChanged; --i) changes.push_back({ids[i], i % 2 == 0, {}});

  auto pass = std::async(std::launch::async, [] { return invoke("scheduled_tasks_tick"); });
  const stdfs::path jobs_dir = home.state_dir() / "jobs";
  auto started = [&] {
    std::error_code ec;
    return stdfs::directory_iterator(jobs_dir, ec) != stdfs::directory_iterator();
  };
  while (!started() && pass.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  // Otherwise the pass ended before anything was sent and nothing raced it.
  const bool racing = pass.wait_for(std::chrono::seconds(0)) != std::future_status::ready;

  std::atomic<std::size_t> next{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&] {
      for (std::size_t i = next++; i < changes.size(); i = next++) {
        Change& c = changes[i];
        c.answer = c.remove ? invoke("scheduled_tasks_delete", task_args(c.id))
                            : invoke("scheduled_tasks_update", {{"args", {{"task_id", c.id}, {"goal", "new goal"}}}});
      }
    });
  for (std::thread& t : senders) t.join();
  const Answer passed = pass.get();
  ASSERT_EQ(passed.exit_code, 0) << passed.raw << passed.err;
  EXPECT_TRUE(racing) << "the pass ended before the changes were sent";

  // A change may also have waited out its 10 s for the lock on a loaded machine; that is its
  // answer, and nothing of it is looked for.
  const std::string lock_error = "lock " + (tasks_dir() / "tick.lock").string() + ": ";
  for (const Change& c : changes) {
    const bool answered = c.answer.exit_code == 0;
    if (!answered) {
      EXPECT_EQ(c.answer.value["kind"], "io") << c.id << " " << c.answer.raw << c.answer.err;
      EXPECT_TRUE(c.answer.value["message"].get<std::string>().starts_with(lock_error)) << c.answer.raw;
      continue;
    }
    if (c.remove) {
      EXPECT_EQ(c.answer.raw, "true") << c.id;
      EXPECT_FALSE(stdfs::exists(scheduled_task_path(tasks_dir(), c.id))) << c.id << " came back";
    } else {
      EXPECT_EQ(stored_task(c.id).goal, "new goal") << c.id;
    }
  }
  const auto left = list_scheduled_tasks(tasks_dir());
  ASSERT_TRUE(left);
  for (const ScheduledTask& t : *left) EXPECT_EQ(t.runCount, 1u) << t.id;
  EXPECT_EQ(jobs().size(), static_cast<std::size_t>(std::stoi(passed.raw)));
}

}  // namespace
}  // namespace orrivel::scheduled_tasks
