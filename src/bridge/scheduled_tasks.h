// Scheduled tasks: the schedule expressions ("every 30 minutes", "daily at 09:00", a cron line)
// with the next moment each fires in local time, and the task files of the data directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::scheduled_tasks {

// ---- Schedule expressions ----

// The next-run value meaning that the schedule does not fire within its search window.
inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// One field of a cron line. Fields carry no bounds: a minute of 75 is accepted and never matches.
struct CronField {
  struct Any {
    bool operator==(const Any&) const = default;
  };
  struct Exact {
    uint32_t value = 0;
    bool operator==(const Exact&) const = default;
  };
  struct Range {
    uint32_t lo = 0, hi = 0;  // lo <= hi
    bool operator==(const Range&) const = default;
  };
  // Counts from zero: */2 among days of the month is 2, 4, ... 30.
  struct Step {
    uint32_t step = 1;  // >= 1
    bool operator==(const Step&) const = default;
  };
  struct List {
    std::vector<uint32_t> values;
    bool operator==(const List&) const = default;
  };
  std::variant<Any, Exact, Range, Step, List> value;
  bool operator==(const CronField&) const = default;
};

struct Schedule {
  struct EveryMinutes {
    uint32_t n = 1;
    bool operator==(const EveryMinutes&) const = default;
  };
  struct EveryHours {
    uint32_t n = 1;
    bool operator==(const EveryHours&) const = default;
  };
  struct EveryDays {
    uint32_t n = 1;
    bool operator==(const EveryDays&) const = default;
  };
  struct Daily {
    uint32_t hour = 0, minute = 0;
    bool operator==(const Daily&) const = default;
  };
  // Monday to Friday.
  struct Weekdays {
    uint32_t hour = 0, minute = 0;
    bool operator==(const Weekdays&) const = default;
  };
  struct Weekly {
    uint32_t weekday = 0;  // 0 = Sunday .. 6 = Saturday
    uint32_t hour = 0, minute = 0;
    bool operator==(const Weekly&) const = default;
  };
  struct Monthly {
    uint32_t day = 1;  // 1..31
    uint32_t hour = 0, minute = 0;
    bool operator==(const Monthly&) const = default;
  };
  // Day of month and day of week must both match, unlike classic cron's either-or.
  struct Cron {
    CronField minute, hour, day_of_month, month, day_of_week;
    bool operator==(const Cron&) const = default;
  };
  std::variant<EveryMinutes, EveryHours, EveryDays, Daily, Weekdays, Weekly, Monthly, Cron> form;
  bool operator==(const Schedule&) const = default;
};

struct HourMinute {
  uint32_t hour = 0, minute = 0;
  bool operator==(const HourMinute&) const = default;
};

// The calendar fields of a moment in the machine's local time zone.
struct CivilFields {
  uint32_t minute = 0;   // 0..59
  uint32_t hour = 0;     // 0..23
  uint32_t day = 1;      // day of month, 1..31
  uint32_t month = 1;    // 1..12
  uint32_t weekday = 0;  // 0 = Sunday .. 6 = Saturday
  bool operator==(const CivilFields&) const = default;
};

// The errors of this part are sentences for the person; callers wrap them.
template <class T>
using TextResult = std::expected<T, std::string>;

// Case-insensitive, trimmed of White_Space at both ends. Never reads the clock.
TextResult<Schedule> parse_schedule_expr(std::string_view text);
// "HH:MM" with optional leading zeros ("9:5" is 09:05).
TextResult<HourMinute> parse_hh_mm(std::string_view text);
TextResult<CronField> parse_cron_field(std::string_view text);
bool cron_field_matches(const CronField& field, uint32_t value);

// The first firing moment at or after `after` (whole seconds since the epoch), or kNever. The
// interval forms add to `after` itself; the calendar forms scan whole minutes in local time,
// 62 days for the named forms and 366 days for a cron line.
int64_t next_run_after(const Schedule& schedule, uint64_t after);

// Local time after re-reading TZ; nullopt when the moment is beyond what the C library converts.
std::optional<CivilFields> civil_from_epoch(int64_t secs);

// ---- The task store ----

struct ScheduledTask {
  std::string id;  // also the file name without ".json"
  std::string goal;
  std::string scheduleExpr;  // as the person typed it
  bool enabled = true;
  std::optional<int64_t> lastRunAt;
  std::optional<int64_t> nextRunAt;  // none: due at the next tick; kNever: never
  std::optional<uint32_t> maxRuns;   // none: unlimited
  uint32_t runCount = 0;
  std::optional<std::string> notes;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  bool operator==(const ScheduledTask&) const = default;
};

// `~/.orrivel-studio/scheduled-tasks`, created (owner-only) when missing. Errors (kind io):
// "HOME/USERPROFILE not set", "create_dir_all: <error>".
Result<std::filesystem::path> scheduled_tasks_dir();
std::filesystem::path scheduled_task_path(const std::filesystem::path& dir, std::string_view id);

// An id that could name a file directly inside the directory: not empty, "." or "..", and no
// "/", "\" or NUL.
bool names_task(std::string_view id);

// A fresh enabled task "st_" + 12 hex digits, created and updated now. Writes nothing.
ScheduledTask new_scheduled_task(std::string goal, std::string schedule_expr);

// The record with its eleven keys in order, absent optional values as null.
nlohmann::ordered_json scheduled_task_json(const ScheduledTask& task);
// Reads a record strictly (a repeated key, a wrong type, an out-of-range number, a missing
// required key, trailing text or an id that names no task refuse it; unknown keys are dropped).
// The error's message is the reader's, for callers to wrap.
Result<ScheduledTask> parse_scheduled_task(std::string_view bytes);

// Errors: not_found "task <id>", io "read: <error>", parse "parse: <reader's message>", parse
// "parse: id <record's id> does not match the file name".
Result<ScheduledTask> load_scheduled_task(const std::filesystem::path& dir, std::string_view id);
// Sets task.updatedAt to now, then writes the file named by task.id (durably, 0600). Errors:
// not_found "task <id>" for an id that names no task, parse "serialize: ", io "write tmp: ",
// io "rename: " (the temporary file stays).
Status save_scheduled_task(const std::filesystem::path& dir, ScheduledTask& task);
// Every loadable "<stem>.json", oldest createdAt first, equal ones in directory order; files that
// fail to load are skipped. A missing directory lists nothing; io "readdir: <error>".
Result<std::vector<ScheduledTask>> list_scheduled_tasks(const std::filesystem::path& dir);
// True when a task file was removed, false when there was none. io "remove: <error>".
Result<bool> remove_scheduled_task(const std::filesystem::path& dir, std::string_view id);

}  // namespace orrivel::scheduled_tasks
