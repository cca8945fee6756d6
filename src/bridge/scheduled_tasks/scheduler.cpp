// The scheduler: the nightly system task, one pass over the task files, the job a due task
// starts, and the background loop.
#include "bridge/scheduled_tasks/scheduler.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "bridge/clock.h"
#include "bridge/file_lock.h"
#include "bridge/jobs/store.h"
#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel::scheduled_tasks {

const std::string_view kSystemTaskNotes =
    "system-managed; runs the sleep ritual at 3am local time. Disable via Settings if you don't want overnight "
    "self-heal.";

const std::string_view kSystemTaskGoal = R"goal(Run the nightly sleep cycle (system-scheduled, 3am local).

This is the DEEPER offline pass on top of continuous self-heal.
The agent already heals tools, channels, skills, and workflows
mid-conversation as drift is detected (see `tool-fidelity` and
`error-recovery` skills). Sleep handles what continuous heal
couldn't touch and what's inherently too expensive to run mid-turn.

Activate the `sleep-cycle` skill and run all phases in order:

1. **Transcript consolidation** — summarize completed sessions from
   the last 24h into ~/.orrivel-studio/memory/.
2. **Skill registry reconciliation** — diff the two skill registries
   and converge them per the user-data-preservation tiers.
3. **Skill candidate detection** — propose drafts for repeating
   tool-call fingerprints (≥ 3 occurrences).
4. **Jungian module updates** — append observations to persona /
   anima / shadow / self / preferences.

5. **Tool + channel validation** (v0.1.145 addition — founder
   directive 2026-06-03):
   - List every configured channel: Slack webhooks, Telegram bot,
     Discord webhooks, Teams webhooks, MCP servers.
   - For each, test that it's still reachable + authenticated.
     This is the EXHAUSTIVE walk; continuous heal already covers
     channels touched during the day. Sleep covers channels that
     went idle and might have rotted in the background.
   - If a token expired, an MCP server is unreachable, or a
     webhook URL has rotated, narrate what broke and try to
     self-heal (same playbooks tool-fidelity uses mid-turn):
       * For OAuth-style integrations: queue a re-auth request
         that surfaces in the user's next chat session.
       * For webhook URLs that 404: archive the dead config to
         ~/.orrivel-studio/memory/dead-channels/ so the user can
         recover, and disable the channel.
       * For MCP servers that won't start: clear stale lock
         files, attempt one restart, and if that fails surface
         the failure in the digest (don't silently disable).
   - Validate every user-defined skill / tool / workflow: open
     the SKILL.md, sanity-check the front-matter, ensure every
     referenced tool actually exists in the runtime. If a skill
     references a removed tool, mark it for review (don't
     auto-delete).

6. **Librarian re-index** (v0.1.145 addition):
   - Refresh the librarian index of the user's tools, skills,
     and workflows so the agent's next chat turn can find them
     via librarian.search. Stale skill references are the #1
     reported reason the agent "forgets" workflows.

7. **Tool consolidation** (v0.1.145 addition):
   - Dedup near-identical skills (same description, same trigger).
   - Archive skills with zero fires in the last 30 days to
     ~/.orrivel-studio/memory/skill-archive/ (don't delete).
   - Validate skill schemas — drop none, surface broken ones in
     the digest.

8. **Digest** — write a 5-10 line summary to
   ~/.orrivel-studio/memory/sleep-digests/<iso>.md and surface a
   one-line "✓ Sleep cycle complete" with counts in the user's
   next chat session.

Be honest: if a phase failed, say so in the digest. If a channel
is broken and you can't self-heal it, surface the user-facing
remediation step exactly once (not every night). Never spam.
Same destructive ceiling as continuous heal: archive, never
delete; never mutate user-authored files without a comment-marker
the user can grep for.
)goal";

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMostRuns = std::numeric_limits<uint32_t>::max();
constexpr std::size_t kTitleMostBytes = 80;


std::string kind_and_message(const ErrorRecord& e) { return e.kind + " " + e.message; }

Result<Schedule> system_schedule() {
  auto schedule = parse_schedule_expr(kSystemTaskExpr);
  if (!schedule) return fail(invalid_error(schedule.error()));
  return *schedule;
}

Result<EnsureOutcome> ensure_locked(const std::filesystem::path& dir) {
  const Schedule schedule = TRY(system_schedule());
  const uint64_t now = now_secs();
  auto loaded = load_scheduled_task(dir, kSystemTaskId);
  if (!loaded) {
    ScheduledTask task = new_scheduled_task(std::string(kSystemTaskGoal), std::string(kSystemTaskExpr));
    task.id = std::string(kSystemTaskId);
    task.enabled = true;
    task.nextRunAt = next_run_after(schedule, now);
    task.notes = std::string(kSystemTaskNotes);
    TRY(save_scheduled_task(dir, task));
    return EnsureOutcome::Created;
  }
  ScheduledTask& task = *loaded;
  if (task.scheduleExpr == kSystemTaskExpr && task.goal == kSystemTaskGoal) return EnsureOutcome::AlreadyCanonical;
  // The person's choices (paused, capped, notes) and the counters stay as they are.
  task.scheduleExpr = std::string(kSystemTaskExpr);
  task.goal = std::string(kSystemTaskGoal);
  task.nextRunAt = next_run_after(schedule, now);
  TRY(save_scheduled_task(dir, task));
  return EnsureOutcome::Updated;
}

bool is_due(const ScheduledTask& task, uint64_t now) {
  if (!task.enabled) return false;
  if (task.maxRuns && task.runCount >= *task.maxRuns) return false;
  return !task.nextRunAt || *task.nextRunAt <= static_cast<int64_t>(now);
}

// A task left at never would not fire again: a cron line whose next match lay past its year-long
// search window after a run (a Friday the 13th 427 days on, a 29 February), a monthly day whose
// local time fell in a skipped daylight-saving hour, a record from a shorter window. It is looked
// up afresh at each pass until a next run turns up; a cron line that finds none costs one full
// scan, tens of milliseconds. True when the task gained a next run and is to be saved; one whose
// expression does not read stays at never, unsaved, so it is neither logged nor written per pass.
bool repair_never(ScheduledTask& task, uint64_t now) {
  if (!task.enabled || task.nextRunAt != kNever) return false;
  if (task.maxRuns && task.runCount >= *task.maxRuns) return false;
  const auto schedule = parse_schedule_expr(task.scheduleExpr);
  if (!schedule) return false;
  const int64_t next = next_run_after(*schedule, now + 1);
  if (next == kNever) return false;
  task.nextRunAt = next;
  return true;
}

void count_run(ScheduledTask& task, uint64_t now) {
  task.lastRunAt = static_cast<int64_t>(now);
  if (task.runCount < kMostRuns) ++task.runCount;
}

// Never destroyed: a background pass may hold it while the process exits.
std::mutex& scheduler_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

// A pass over many files can take a while, so a waiting pool worker gives up its place.
Result<fs::WriterLock> hold_task_files(const std::filesystem::path& dir) {
  return runtime::run_blocking([&] { return fs::lock_writer(scheduler_mutex(), dir / "tick.lock"); });
}

std::string_view ensure_outcome_name(EnsureOutcome outcome) {
  switch (outcome) {
    case EnsureOutcome::Created: return "Created";
    case EnsureOutcome::Updated: return "Updated";
    case EnsureOutcome::AlreadyCanonical: return "AlreadyCanonical";
  }
  return "";
}

Result<EnsureOutcome> ensure_system_task() {
  const auto dir = TRY(scheduled_tasks_dir());
  const auto held = TRY(hold_task_files(dir));
  return ensure_locked(dir);
}

void ensure_system_task_logged() {
  const auto outcome = ensure_system_task();
  if (outcome)
    diagnostic_line(fmt::format("[sleep-scheduler] system task: {} (next fire: 3am local)", ensure_outcome_name(*outcome)));
  else
    diagnostic_line("[sleep-scheduler] failed to ensure system task: " + kind_and_message(outcome.error()) +
             " \u2014 agent will not run nightly self-heal until next boot");
}

std::string scheduled_job_label(std::string_view goal) {
  std::string_view line = goal.substr(0, goal.find('\n'));
  if (line.size() < goal.size() && line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view title = text::trim(line);
  if (title.size() <= kTitleMostBytes) return "Scheduled: " + std::string(title);
  return "Scheduled: " + std::string(text::cut_bytes(title, kTitleMostBytes)) + "\u2026";
}

Status run_scheduled_task_job(const ScheduledTask& task) {
  auto store = jobs::open_default();
  if (!store) return fail(io_error("jobs store: " + kind_and_message(store.error())));
  jobs::Job job = jobs::new_job("[scheduled task: " + task.id + "]\n\n" + task.goal, jobs::JobClass::multi_step_job,
                                jobs::JobOrigin::scheduled_task);
  job.label = scheduled_job_label(task.goal);
  if (auto created = jobs::create_job_dir(*store, std::move(job)); !created)
    return fail(io_error("jobs create: " + kind_and_message(created.error())));
  return {};
}

Result<uint32_t> tick_scheduled_tasks() { return tick_scheduled_tasks(now_secs()); }

Result<uint32_t> tick_scheduled_tasks(uint64_t now) {
  const auto dir = TRY(scheduled_tasks_dir());
  // A driver beside the application passes too: one pass at a time on the folder, or a due task
  // gets a job from each.
  const auto held = TRY(hold_task_files(dir));
  std::vector<ScheduledTask> tasks = TRY(list_scheduled_tasks(dir));
  uint32_t handled = 0;
  for (ScheduledTask& task : tasks) {
    if (repair_never(task, now)) {
      (void)save_scheduled_task(dir, task);
      continue;
    }
    if (!is_due(task, now)) continue;
    auto schedule = parse_schedule_expr(task.scheduleExpr);
    if (!schedule) {
      // Moved out of the way until a new expression is given; otherwise it would be due, and
      // start a job, at every pass.
      diagnostic_line("[scheduled-tasks] skipped " + task.id + ": unreadable schedule expression: " + schedule.error());
      task.nextRunAt = kNever;
      (void)save_scheduled_task(dir, task);
      continue;
    }
    if (auto job = run_scheduled_task_job(task); !job)
      diagnostic_line("[scheduled-tasks] spawn job failed for " + task.id + ": " + kind_and_message(job.error()));
    // Counted even without a job, so a failing job store does not make the task fire at every pass.
    count_run(task, now);
    if (task.maxRuns && task.runCount >= *task.maxRuns) task.enabled = false;
    task.nextRunAt = next_run_after(*schedule, now + 1);
    // Left as it was on disk, the task is due again at the next pass.
    (void)save_scheduled_task(dir, task);
    ++handled;
  }
  return handled;
}

void scheduler_pass_logged() {
  const auto fired = tick_scheduled_tasks();
  if (!fired) diagnostic_line("[scheduled-tasks] tick error: " + kind_and_message(fired.error()));
  else if (*fired > 0) diagnostic_line(fmt::format("[scheduled-tasks] tick fired {} job(s)", *fired));
}

void sleep_scheduler_task() {
  ensure_system_task_logged();
  (void)runtime::sleep_for(30s, runtime::CancelToken{});
  for (;;) {
    scheduler_pass_logged();
    (void)runtime::sleep_for(60s, runtime::CancelToken{});
  }
}

}  // namespace orrivel::scheduled_tasks
