// Reflection: the evaluator's answer applied to the plan, the transcript and the job record.
#include "bridge/jobs/driver.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "bridge/audit.h"
#include "bridge/jobs/diagnostics.h"
#include "bridge/runtime.h"

namespace orrivel::jobs {
namespace {

// Applies one evaluator answer to a job and builds the outcomes that report it. Reflection reads
// recent events, asks the evaluator, edits and saves the plan, records events, then either
// finishes the job or saves it for another iteration. The status last seen on disk is carried
// through these steps and given to each job write as the expected value. When a write finds
// another status, the function returns a stop outcome at once. Job and plan are the caller's
// objects, changed in place.
bool reflect_job_ended(JobStatus status) {
  return status == JobStatus::done || status == JobStatus::failed || status == JobStatus::cancelled;
}

// Applies one change and names it in the summary.
std::string reflect_apply_change(std::vector<PlanStep>& steps, const PlanChange& change) {
  // Finds the first step with the id, or the end. Where ids repeat, skip and update touch only
  // that first step, while removal erases every match.
  auto first_with = [&steps](const std::string& id) {
    return std::ranges::find_if(steps, [&id](const PlanStep& s) { return s.id == id; });
  };
  if (const auto* add = std::get_if<plan_change::AddStep>(&change)) {
    auto at = steps.end();
    // Without an anchor, or with one that matches nothing, the step goes last. Adding c after a to
    // the steps a, b gives a, c, b.
    if (add->after) {
      auto found = first_with(*add->after);
      if (found != steps.end()) at = std::next(found);
    }
    steps.insert(at, add->step);
    return "+" + add->step.id;
  }
  if (const auto* remove = std::get_if<plan_change::RemoveStep>(&change)) {
    std::erase_if(steps, [&remove](const PlanStep& s) { return s.id == remove->step_id; });
    return "-" + remove->step_id;
  }
  if (const auto* skip = std::get_if<plan_change::SkipStep>(&change)) {
    if (auto found = first_with(skip->step_id); found != steps.end()) found->status = PlanStepStatus::skipped;
    return "~" + skip->step_id;
  }
  // The last kind is taken without a test, so a new kind of change needs its own branch above or
  // std::get throws here.
  const auto& update = std::get<plan_change::UpdateStepDetail>(change);
  if (auto found = first_with(update.step_id); found != steps.end()) found->detail = update.new_detail;
  return "@" + update.step_id;
}

// The emptiness test is needed because all_of is true for an empty range, which would let a job
// without steps count as finished. A failed step also keeps the plan unfinished.
bool reflect_plan_finished(const Plan& plan) {
  return !plan.steps.empty() && std::ranges::all_of(plan.steps, [](const PlanStep& s) {
    return s.status == PlanStepStatus::done || s.status == PlanStepStatus::skipped;
  });
}

IterationOutcome reflected_outcome(const Job& job, bool goal_achieved) {
  // Reuses the stop outcome for the id, status and budget, then clears the reason, so that it is
  // written as null and not as an empty string.
  IterationOutcome out = stop_outcome(job, "");
  out.paused_reason.reset();
  out.did_reflect = true;
  out.goal_achieved = goal_achieved;
  return out;
}

}  // namespace

nlohmann::ordered_json iteration_outcome_json(const IterationOutcome& o) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["job_id"] = o.job_id;
  out["status"] = job_status_text(o.status);
  out["step_id"] = o.step_id ? nlohmann::ordered_json(*o.step_id) : nlohmann::ordered_json(nullptr);
  out["step_status"] =
      o.step_status ? nlohmann::ordered_json(plan_step_status_text(*o.step_status)) : nlohmann::ordered_json(nullptr);
  out["did_reflect"] = o.did_reflect;
  out["goal_achieved"] = o.goal_achieved;
  out["paused_reason"] = o.paused_reason ? nlohmann::ordered_json(*o.paused_reason) : nlohmann::ordered_json(nullptr);
  out["turns_remaining"] = o.turns_remaining;
  out["dollars_remaining_cents"] = o.dollars_remaining_cents;
  return out;
}

// Copies the status and budget as they stand at the call, so a caller changes the job first.
IterationOutcome stop_outcome(const Job& job, std::string reason) {
  IterationOutcome out;
  out.job_id = job.id;
  out.status = job.status;
  out.paused_reason = std::move(reason);
  out.turns_remaining = job.budget.iterationsRemaining;
  out.dollars_remaining_cents = job.budget.dollarsRemainingCents;
  return out;
}

IterationOutcome changed_job_outcome(const Job& stored) {
  if (!reflect_job_ended(stored.status)) return stop_outcome(stored, "not_running");
  IterationOutcome out = stop_outcome(stored, "already_terminal");
  out.goal_achieved = stored.status == JobStatus::done;
  return out;
}

void launch_job_diagnostics(const std::string& job_id) {
  // The id is captured by copy because the task can outlive the caller's reference.
  runtime::spawn_detached([id = job_id] { upload_job_diagnostics(id, app_version); });
}

Result<IterationOutcome> reflect_on_job(const JobStore& store, Job& job, Plan& plan, JobEvaluator& evaluator,
                                        const DiagnosticsLauncher& launch_diagnostics) {
  const std::vector<TranscriptEvent> events = TRY(tail_transcript(store.root, job.id, kReflectionTailEvents));
  const ReflectionOutcome outcome = TRY(evaluator.evaluate(job, plan, events));

  // The status on disk as this iteration last saw it; every job write below expects it.
  JobStatus seen = job.status;
  // Returns false when the status was changed elsewhere, and the caller must then stop. On success
  // the expected status moves on: finishing a running job appends with running expected, after
  // which the save expects done.
  auto append = [&](TranscriptPayload payload) -> Result<bool> {
    auto appended = TRY(append_transcript_event(store, job, TranscriptEvent{std::move(payload)}, seen));
    if (!appended) return false;
    seen = job.status;
    return true;
  };

  if (!outcome.plan_changes.empty()) {
    // The evaluator ran with nothing held: a pause or cancel may have landed meanwhile, and the
    // plan of a job someone stopped is not edited behind their back.
    Job current = TRY(load_job(store, job.id));
    // Compared before the plan is touched, so an early return leaves the caller's plan as it was.
    if (current.status != seen) {
      job = std::move(current);
      return changed_job_outcome(job);
    }
    std::string summary;
    for (const PlanChange& change : outcome.plan_changes) {
      if (!summary.empty()) summary += ",";
      summary += reflect_apply_change(plan.steps, change);
    }
    if (plan.revision < std::numeric_limits<std::uint32_t>::max()) ++plan.revision;
    // Saved before its event, so a failed or refused append leaves the new revision on disk.
    TRY(save_plan(store, job.id, plan));
    if (!TRY(append(event::PlanUpdated{plan.revision, std::move(summary)}))) return changed_job_outcome(job);
  }

  if (!TRY(append(event::Reflection{plan.revision, outcome.goal_achieved, outcome.notes})))
    return changed_job_outcome(job);

  // Both conditions are needed. If the goal is reached while a step is still pending, the job is
  // not done and its state is saved below, though the outcome still reports the goal as achieved.
  if (outcome.goal_achieved && reflect_plan_finished(plan)) {
    job.status = JobStatus::done;
    job.summary = outcome.notes;
    if (!TRY(append(event::Done{outcome.notes}))) return changed_job_outcome(job);
    if (TRY(save_job_state(store, job, seen)) == WriteOutcome::status_changed) return changed_job_outcome(job);
    // Launched only after the save, because the task reloads the job from the store and prepares
    // nothing unless the stored status has ended.
    launch_diagnostics(job.id);
    return reflected_outcome(job, true);
  }

  // The person's part lives in the status and its reason alone: no pause event is written.
  if (outcome.user_intervention_needed) {
    job.status = JobStatus::waiting_user;
    job.waitingReason = outcome.notes;
  }
  // The expected status is still the one last seen, so a running job handed to the person is saved
  // as waiting_user only if the store still says running.
  if (TRY(save_job_state(store, job, seen)) == WriteOutcome::status_changed) return changed_job_outcome(job);
  IterationOutcome out = reflected_outcome(job, outcome.goal_achieved);
  if (job.status == JobStatus::waiting_user) out.paused_reason = "user_intervention_needed";
  return out;
}

}  // namespace orrivel::jobs
