// Scheduled tasks turned into jobs: the scheduler pass, the nightly system task, the background
// loop that runs both, and the app commands of the overlay's scheduled-tasks page.
//
// Every writer of the task files (a pass, a creation, an update, a removal, a manual run, ensuring
// the system task) holds one process-wide scheduler lock and, inside it, a flock on
// `scheduled-tasks/tick.lock`, from the load to the save. So two passes never both start a job for
// the same due time, and a change or a removal made while a pass runs, in this process or in
// another on the same home folder (a driver beside the application), is applied after it instead
// of being overwritten by it. Only file work happens under them; the job store's own lock may be
// taken inside them, never the other way round.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/file_lock.h"
#include "bridge/scheduled_tasks.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::scheduled_tasks {

inline constexpr std::string_view kSystemTaskId = "sleep-cycle-system";
inline constexpr std::string_view kSystemTaskExpr = "daily at 03:00";
extern const std::string_view kSystemTaskNotes;
// Compared and stored byte for byte.
extern const std::string_view kSystemTaskGoal;

// Takes the locks described above on `dir`, the task folder: the mutex, then the flock, which
// a pass or a writer of another process may hold for a while; a pool worker gives up its place
// while it waits. Error: io "lock <dir>/tick.lock: <cause>" when the flock is not had within 10 s
// (the wait running out reads as the system's EWOULDBLOCK text); the mutex is then released.
Result<fs::WriterLock> hold_task_files(const std::filesystem::path& dir);

enum class EnsureOutcome { Created, Updated, AlreadyCanonical };
std::string_view ensure_outcome_name(EnsureOutcome outcome);

// Makes sure the system task exists with the canonical expression and goal. A task that does not
// load is written afresh (Created); another expression or goal is set back, with the next run from
// now, keeping everything else (Updated); otherwise nothing is written (AlreadyCanonical). Fails
// when the folder, its locks (see hold_task_files) or the save cannot be had.
Result<EnsureOutcome> ensure_system_task();
// The same with its one line on standard error: "[sleep-scheduler] system task: <outcome> (next
// fire: 3am local)", or the failure with the words "agent will not run nightly self-heal until
// next boot".
void ensure_system_task_logged();

// One pass: every task that is enabled, has runs left and whose next run is absent or not after
// now gets a job, its last run now, one more run (disabled on reaching its cap) and its next run
// from now + 1 s. Gives the number of due tasks handled, including those whose job failed
// (logged "[scheduled-tasks] spawn job failed for <id>: <kind> <message>"). A due task whose
// expression does not read gets no job and is not counted: its next run becomes never, with the
// line "[scheduled-tasks] skipped <id>: unreadable schedule expression: <parser's message>". An
// enabled task with runs left whose next run is never is looked up again from now + 1 s, and
// saved only when it has one; one whose expression does not read stays as it is, without a line.
// Fails only when the directory, its locks (see hold_task_files) or its listing cannot be had; a
// failed save is passed over.
Result<uint32_t> tick_scheduled_tasks();
// The same pass at the given moment (seconds since the epoch).
Result<uint32_t> tick_scheduled_tasks(uint64_t now);
// One pass of the loop with its line: "[scheduled-tasks] tick fired N job(s)" above zero,
// "[scheduled-tasks] tick error: <kind> <message>" on a failure, nothing otherwise.
void scheduler_pass_logged();

// Creates one pending multi-step job of origin scheduled_task for the task, labelled
// "Scheduled: " and the goal's first line. Errors, kind io: "jobs store: <kind> <message>",
// "jobs create: <kind> <message>". Does not change the task.
Status run_scheduled_task_job(const ScheduledTask& task);
// "Scheduled: " and the goal's first line (a CR before its LF dropped), trimmed, past 80 bytes cut
// on a character boundary and ended with "…".
std::string scheduled_job_label(std::string_view goal);

// The set-up's background task: ensures the system task, waits 30 s, then passes with 60 s between
// the end of one and the start of the next. Never returns.
void sleep_scheduler_task();

void register_scheduled_tasks_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::scheduled_tasks
