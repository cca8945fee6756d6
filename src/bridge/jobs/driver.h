// The job driver's side of an iteration: its outcome and reflection, where the evaluator's answer
// edits the plan, is recorded in the transcript, and ends the job as done or hands it to the person.
//
// The driver holds no lock across a wait: the evaluator runs with nothing held and each store write
// takes the store lock for itself. Every job write names the status the iteration last saw, so a
// pause or cancel that lands meanwhile is never overwritten: the iteration then writes nothing more
// and answers with the stored job's stop outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/jobs.h"
#include "bridge/jobs/planner.h"
#include "bridge/jobs/step_executor.h"
#include "bridge/jobs/store.h"
#include "bridge/wizard.h"

namespace orrivel::jobs {

// The result of one iteration, and as JSON (keys the field names, in this order) the answer of the
// job run command.
struct IterationOutcome {
  std::string job_id{};
  JobStatus status = JobStatus::pending;             // as the job stands when the iteration ends
  std::optional<std::string> step_id{};              // the step that finished in this iteration
  std::optional<PlanStepStatus> step_status{};       // set together with step_id
  bool did_reflect = false;
  bool goal_achieved = false;
  std::optional<std::string> paused_reason{};        // the reason word or message of a stop
  std::uint32_t turns_remaining = 0;                 // the budget's iterationsRemaining
  std::uint64_t dollars_remaining_cents = 0;
  bool operator==(const IterationOutcome&) const = default;
};

// The outcome as JSON: every key always written, an absent value as null, enumerations as their
// texts.
nlohmann::ordered_json iteration_outcome_json(const IterationOutcome& outcome);

// The outcome of an iteration that stops without running a step: the job's status and budget, the
// reason, nothing run and nothing reflected.
IterationOutcome stop_outcome(const Job& job, std::string reason);

// The stop outcome of a job found changed by someone else: "already_terminal" for a done, failed or
// cancelled job (goal reached exactly when done), "not_running" for any other.
IterationOutcome changed_job_outcome(const Job& stored);

// How many transcript events the evaluator is shown.
inline constexpr std::uint32_t kReflectionTailEvents = 20;

// Starts the diagnostics of a job that ended, without waiting for them.
using DiagnosticsLauncher = std::function<void(const std::string& job_id)>;
// The program's launcher: a detached task that prepares the job's diagnostics for this version.
void launch_job_diagnostics(const std::string& job_id);

// One reflection on the driver's in-memory job and plan, both changed in place:
//  1. the last 20 events; 2. the evaluator's outcome (a failure of either returns before anything
//     is written);
//  3. with changes: each applied in order to the plan as the earlier ones left it, the revision
//     raised by one (stopping at the 32-bit maximum), the plan saved and a plan_updated event with
//     the summary ("+id" added, "-id" removed, "~id" skipped, "@id" updated, joined by ","); a
//     change that matches no step still counts;
//  4. a reflection event;
//  5. when the goal is reached and the plan has steps, all done or skipped: the job done with the
//     notes as summary, a done event, the state saved and the diagnostics launched; the outcome
//     done with the goal reached;
//  6. otherwise, when the person must step in, waiting_user with the notes as waiting reason; the
//     state saved; `paused_reason` "user_intervention_needed" exactly when waiting_user.
// The outcome never names a step and always says it reflected. A store error ends it with that error
// and what was written before stays written.
Result<IterationOutcome> reflect_on_job(const JobStore& store, Job& job, Plan& plan, JobEvaluator& evaluator,
                                        const DiagnosticsLauncher& launch_diagnostics = launch_job_diagnostics);

// Ends the job as failed: the status and `failureReason`, a failed event, the state saved and the
// diagnostics launched. The writes expect the status the job carries when it is called; a job
// someone else changed meanwhile is left as it stands and its stop outcome returned.
Result<IterationOutcome> fail_job(const JobStore& store, Job& job, std::string reason,
                                  const DiagnosticsLauncher& launch_diagnostics = launch_job_diagnostics);

// Whether the executor's error kind is one a retry may cure (compared exactly).
bool is_transient_step_error(std::string_view kind);

// Advances the job by one iteration: reload; a final job answers "already_terminal" untouched; an
// engaged global halt pauses it ("global_halt"); a waiting or paused job answers "not_running"; a
// budget at 0 fails it; then the first pending step runs (or, with none, reflection does), held at
// the approval gate when its action needs the person, and what it used is booked. A reflection
// reached without a booked step (no pending step, a step that failed with a lasting error) books
// one iteration, saved before the evaluator runs.
//
// The step is marked by its position in the loaded plan, so a plan that repeats an id still moves
// on. One iteration of a job runs at a time: a second caller for the same job waits for the first
// to end, in this process without a limit; another process holds the job's `iteration.lock` while
// it drives it, and after 10 s of waiting for that the answer is io "job <id> is being driven by
// another process" (io "lock <path>: <cause>" when the lock file cannot be had). Writes expect the status the iteration last saw; a pause or cancel that
// lands while the step runs is kept, nothing more is written and the stored job's stop outcome is
// returned. Store and reflection errors end the iteration with what was written staying written.
Result<IterationOutcome> drive_job(const JobStore& store, std::string_view job_id, StepExecutor& executor,
                                   JobEvaluator& evaluator,
                                   const DiagnosticsLauncher& launch_diagnostics = launch_job_diagnostics);

// The iteration bound of a run: 25 when none is given, 0 taken as 1, at most 200.
std::uint32_t run_iteration_bound(std::optional<std::uint32_t> max_turns);

// Iterations of `drive_job` up to the bound while the job stays pending, planning or running; the
// last outcome, or the first error (earlier outcomes dropped, their effects kept).
Result<IterationOutcome> drive_job_iterations(const JobStore& store, std::string_view job_id,
                                              std::optional<std::uint32_t> max_turns, StepExecutor& executor,
                                              JobEvaluator& evaluator,
                                              const DiagnosticsLauncher& launch_diagnostics = launch_job_diagnostics);

// The `max_turns` of a `RunArgs` record the command layer has checked: none when absent or null.
std::optional<std::uint32_t> run_max_turns(const nlohmann::json& record);

// A run on request: the default store, the account's model credential (upstream "<kind>: <message>"
// when it does not load, before any iteration), the proxy model client, the agent step executor and
// the model evaluator, then `drive_job_iterations`.
Result<IterationOutcome> run_job_iterations(std::string_view job_id, std::optional<std::uint32_t> max_turns,
                                            const CredentialSource& credentials = {});

}  // namespace orrivel::jobs
