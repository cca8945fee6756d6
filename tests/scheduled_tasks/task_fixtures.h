// Task files written the way a person's edits or an earlier version would leave them, the
// `invoke` driver's answers, and local-time readings for the scheduler and command tests.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/scheduled_tasks.h"
#include "jobs/store_fixtures.h"
#include "support/temp_home.h"

namespace orrivel::scheduled_tasks::fixtures {

namespace stdfs = std::filesystem;
using orrivel::jobs::fixtures::Answer;
using orrivel::jobs::fixtures::invoke;

inline stdfs::path tasks_dir() { return *scheduled_tasks_dir(); }

// A task record written as is (no save: the times stay as given).
inline ScheduledTask put_task(std::string id, std::string goal, std::string expr,
                              std::optional<int64_t> next_run_at = std::nullopt, int64_t created_at = 1765000000) {
  ScheduledTask t;
  t.id = std::move(id);
  t.goal = std::move(goal);
  t.scheduleExpr = std::move(expr);
  t.nextRunAt = next_run_at;
  t.createdAt = t.updatedAt = created_at;
  orrivel::testing::write_file(scheduled_task_path(tasks_dir(), t.id), orrivel::json::dump_pretty(scheduled_task_json(t)));
  return t;
}

inline void rewrite(const ScheduledTask& t) {
  orrivel::testing::write_file(scheduled_task_path(tasks_dir(), t.id), orrivel::json::dump_pretty(scheduled_task_json(t)));
}

inline ScheduledTask stored_task(const std::string& id) {
  auto t = load_scheduled_task(tasks_dir(), id);
  EXPECT_TRUE(t) << t.error().message;
  return t ? *t : ScheduledTask{};
}

inline nlohmann::json task_args(const std::string& id) { return {{"args", {{"task_id", id}}}}; }

// The local wall-clock fields of a moment under the process's TZ.
inline std::tm local(int64_t secs) {
  ::tzset();
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// True when `at` is the first moment from `from` on that reads hh:00:00 locally, found by
// walking the whole minutes in between.
inline bool is_next_local(int64_t at, int64_t from, int hour) {
  if (at < from || at - from > 26 * 3600) return false;
  for (int64_t m = (from + 59) / 60 * 60; m <= at; m += 60) {
    const std::tm tm = local(m);
    if (tm.tm_hour == hour && tm.tm_min == 0) return m == at;
  }
  return false;
}

}  // namespace orrivel::scheduled_tasks::fixtures
