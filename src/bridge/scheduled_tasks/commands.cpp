// The scheduled-task app commands of the overlay. Each takes one record `args` with snake_case
// keys (an optional member may be absent or null), except the expression check, which takes
// `expr`; a task answers as its file's record.
#include <limits>
#include <optional>
#include <string>

#include "bridge/clock.h"
#include "bridge/scheduled_tasks/scheduler.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::scheduled_tasks {
namespace {

using commands::Answer;
using commands::ArgType;
using commands::CommandContext;

// The handlers index the required keys directly and read the optional ones, marked by the trailing
// true, through member(). A key made optional here must also move to member(), since operator[] on
// a const json needs the key to exist.
const commands::RecordSpec kCreateArgs{"CreateScheduledTaskArgs",
                                       {{"goal", ArgType::string},
                                        {"schedule_expr", ArgType::string},
                                        {"max_runs", ArgType::u32, true},
                                        {"notes", ArgType::string, true}}};
// Everything but the id is optional: a member that is absent or null leaves that field of the task
// unchanged.
const commands::RecordSpec kUpdateArgs{"UpdateScheduledTaskArgs",
                                       {{"task_id", ArgType::string},
                                        {"goal", ArgType::string, true},
                                        {"schedule_expr", ArgType::string, true},
                                        {"enabled", ArgType::boolean, true},
                                        {"max_runs", ArgType::u32, true},
                                        {"notes", ArgType::string, true}}};
const commands::RecordSpec kTaskIdArgs{"ScheduledTaskIdArgs", {{"task_id", ArgType::string}}};

// Folds an absent key and an explicit null into nullopt, so callers can't tell them apart. A
// present value must already have the type the record spec names, because get throws on a
// mismatched JSON type.
template <class T>
std::optional<T> member(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Takes the whole argument object with its outer "args" key, whereas create_task and update_task
// are handed the inner record.
std::string task_id_arg(const nlohmann::json& args) { return args["args"]["task_id"].get<std::string>(); }

// The parser's error is a bare sentence; wrapping it as an invalid error lets callers pass it on
// with TRY like their other failures.
Result<Schedule> read_expr(std::string_view expr) {
  auto schedule = parse_schedule_expr(expr);
  if (!schedule) return fail(invalid_error(schedule.error()));
  return *schedule;
}

// Goal and expression are checked before scheduled_tasks_dir, which creates the directory when
// missing, so refused input touches nothing on disk.
Result<Answer> create_task(const nlohmann::json& record) {
  const std::string goal(text::trim(record["goal"].get<std::string>()));
  if (goal.empty()) return fail(invalid_error("goal is empty"));
  const std::string expr = record["schedule_expr"].get<std::string>();
  const Schedule schedule = TRY(read_expr(expr));
  ScheduledTask task = new_scheduled_task(goal, expr);
  task.maxRuns = member<uint32_t>(record, "max_runs");
  task.notes = member<std::string>(record, "notes");
  // From the creation's own clock reading, so the first run is exactly one interval after it.
  task.nextRunAt = next_run_after(schedule, static_cast<uint64_t>(task.createdAt));
  const auto dir = TRY(scheduled_tasks_dir());
  // A named local keeps the hold until the function returns, past the save.
  const auto held = TRY(hold_task_files(dir));
  TRY(save_scheduled_task(dir, task));
  return scheduled_task_json(task);
}

// The hold comes before the load, so no pass can write the task between this read and the save.
// Edits stay in the local copy until then: a bad expression sent along with a good goal leaves the
// file as it was.
Result<Answer> update_task(const nlohmann::json& record) {
  const auto dir = TRY(scheduled_tasks_dir());
  const auto held = TRY(hold_task_files(dir));
  ScheduledTask task = TRY(load_scheduled_task(dir, record["task_id"].get<std::string>()));
  if (const auto goal = member<std::string>(record, "goal")) {
    const std::string_view trimmed = text::trim(*goal);
    if (trimmed.empty()) return fail(invalid_error("goal cannot be empty"));
    task.goal = std::string(trimmed);
  }
  // Any expression sent, even the same one again, restarts the schedule from now: "every 30
  // minutes" sent at 10:10 gives 10:40, whatever the last run was.
  if (const auto expr = member<std::string>(record, "schedule_expr")) {
    const Schedule schedule = TRY(read_expr(*expr));
    task.scheduleExpr = *expr;
    task.nextRunAt = next_run_after(schedule, now_secs());
  }
  // Comes after the expression, so a next run just computed from a new one is kept. A stored
  // expression that doesn't parse doesn't refuse the update; the next run just stays unset.
  if (const auto enabled = member<bool>(record, "enabled")) {
    task.enabled = *enabled;
    // A paused task keeps its next run, so one resumed past it fires at the next pass.
    if (*enabled && !task.nextRunAt)
      if (const auto schedule = parse_schedule_expr(task.scheduleExpr))
        task.nextRunAt = next_run_after(*schedule, now_secs());
  }
  // Null leaves the cap as it is: a cap once set stays.
  if (const auto max_runs = member<uint32_t>(record, "max_runs")) task.maxRuns = *max_runs;
  // An empty string replaces the notes, while null keeps them.
  if (auto notes = member<std::string>(record, "notes")) task.notes = std::move(notes);
  TRY(save_scheduled_task(dir, task));
  // Built after the save, which sets updatedAt, so the answer carries the new time.
  return scheduled_task_json(task);
}

// Answers true when a file was removed and false when there was none; a missing task is not an
// error here.
Result<Answer> delete_task(const std::string& id) {
  const auto dir = TRY(scheduled_tasks_dir());
  // Waits for a pass in progress, here or in another process, which would otherwise write the
  // task back.
  const auto held = TRY(hold_task_files(dir));
  return TRY(remove_scheduled_task(dir, id));
}

// The hold spans the job call, so other commands that change tasks wait for it. If the job fails,
// the function returns before the save and the file keeps its old run count and last run.
Result<Answer> run_task_now(const std::string& id) {
  const auto dir = TRY(scheduled_tasks_dir());
  const auto held = TRY(hold_task_files(dir));
  ScheduledTask task = TRY(load_scheduled_task(dir, id));
  TRY(run_scheduled_task_job(task));
  // Paused, capped or not yet due, it runs all the same; its schedule is left where it was.
  task.lastRunAt = static_cast<int64_t>(now_secs());
  // Stops at 4294967295, since wrapping to 0 would read as a task that has never run.
  if (task.runCount < std::numeric_limits<uint32_t>::max()) ++task.runCount;
  TRY(save_scheduled_task(dir, task));
  return true;
}

// A bad expression is a normal answer with ok false and the parser's sentence, not a command
// error. At 10:00 "every 30 minutes" gives ok true, error null and 10:30 in epoch seconds.
Answer validate_expr(std::string_view expr) {
  Answer out = Answer::object();
  const auto schedule = parse_schedule_expr(expr);
  out["ok"] = schedule.has_value();
  out["error"] = schedule ? Answer(nullptr) : Answer(schedule.error());
  // A valid expression that doesn't fire within the search window, such as a cron line for 31
  // February, still has ok true and carries kNever here.
  out["next_run_at"] = schedule ? Answer(next_run_after(*schedule, now_secs())) : Answer(nullptr);
  return out;
}

}  // namespace

// The argument specs point at the record specs above, which are namespace constants and so outlive
// this call.
void register_scheduled_tasks_commands(commands::CommandRegistry& registry) {
  const std::vector<commands::ArgSpec> task_id_args{{"args", ArgType::record, false, &kTaskIdArgs}};
  // Listing and getting take no hold. A save writes a temporary file and renames it, so a reader
  // sees the old record or the new one whole and needn't wait for a run.
  registry.add({"scheduled_tasks_list", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  const auto dir = TRY(scheduled_tasks_dir());
                  Answer out = Answer::array();
                  for (const ScheduledTask& task : TRY(list_scheduled_tasks(dir))) out.push_back(scheduled_task_json(task));
                  return out;
                }});
  // A file that the list skips because it fails to load comes back here as its load error.
  registry.add({"scheduled_tasks_get", task_id_args,
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  const auto dir = TRY(scheduled_tasks_dir());
                  return scheduled_task_json(TRY(load_scheduled_task(dir, task_id_arg(args))));
                }});
  registry.add({"scheduled_tasks_create",
                {{"args", ArgType::record, false, &kCreateArgs}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> { return create_task(args["args"]); }});
  registry.add({"scheduled_tasks_update",
                {{"args", ArgType::record, false, &kUpdateArgs}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> { return update_task(args["args"]); }});
  registry.add({"scheduled_tasks_delete", task_id_args,
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  return delete_task(task_id_arg(args));
                }});
  registry.add({"scheduled_tasks_run_now", task_id_args,
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  return run_task_now(task_id_arg(args));
                }});
  registry.add({"scheduled_tasks_validate_expr",
                {{"expr", ArgType::string}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  return validate_expr(args["expr"].get<std::string>());
                }});
  registry.add({"scheduled_tasks_tick", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return TRY(tick_scheduled_tasks());
                }});
}

}  // namespace orrivel::scheduled_tasks
