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
#include "bridge/jobs/store.h"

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

}  // namespace orrivel::jobs
