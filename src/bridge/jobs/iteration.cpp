// One driver iteration of a job, and runs of iterations on request.
#include <algorithm>
#include <cerrno>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "bridge/file_lock.h"
#include "bridge/input_halt.h"
#include "bridge/jobs/driver.h"
#include "bridge/model_client.h"
#include "bridge/text.h"

namespace orrivel::jobs {
namespace {

// Carries out one step of a stored job per call and writes what came of it back to the store.
// `drive_job` takes the job's turn, first among threads and then among processes, and hands over
// to `Iteration::run`, which passes the final, halt, waiting and budget checks before it picks a
// step. The executor's result then goes to `book`, `fail_step` or `pause_on_transient`, which
// update transcript, plan and job. Job and transcript writes carry the status last seen, so a
// status changed elsewhere ends the iteration instead of being overwritten. `drive_job_iterations`
// repeats this up to a bound.
constexpr std::array<std::string_view, 8> kTransientKinds = {
    "io", "timeout", "network", "cancelled", "cli_missing", "spawn_failed", "runtime_missing", "bootstrap_required"};

constexpr std::string_view kHaltWaitingReason = "Paused by the global Lumivane emergency stop.";
// Compared with `>`, so two blank outputs in a row are tolerated and the third fails the job: 1
// and 2 pass, 3 > 2 does not.
constexpr std::uint32_t kEmptyOutputsBeforeFailure = 2;
// One trimmed output is cut three ways: 4000 for the answer kept in the job, 160 for its one-line
// progress and 1200 for the transcript.
constexpr std::size_t kAnswerChars = 4000;
constexpr std::size_t kProgressChars = 160;
constexpr std::size_t kObservationChars = 1200;

bool iteration_job_final(JobStatus s) {
  return s == JobStatus::done || s == JobStatus::failed || s == JobStatus::cancelled;
}

// ---- One iteration of a job at a time in this process ----

// Callers of one job (by store and id) queue here; an entry lives while someone holds or waits
// for it.
struct JobTurnstile {
  // Guards both maps. The mutex is held only while the maps are read or changed, not while an
  // iteration runs.
  std::mutex mutex;
  std::condition_variable freed;
  std::map<std::string, std::size_t> users;  // holder and waiters per job
  std::map<std::string, bool> held;
};

JobTurnstile& job_turnstile() {
  static JobTurnstile t;
  return t;
}

// The turn lasts as long as the object. It is not reentrant: a thread that asks for the same key
// again while it holds the turn waits for itself forever.
class JobIterationGuard {
 public:
  explicit JobIterationGuard(std::string key) : key_(std::move(key)) {
    JobTurnstile& t = job_turnstile();
    std::unique_lock hold(t.mutex);
    // Counted before the wait, so that a holder who leaves meanwhile sees the waiter and keeps the
    // job's entries.
    ++t.users[key_];
    // `held[key_]` creates a false entry for a new key, so the first caller passes at once. The
    // condition is tested again after each wake-up, because a wake-up may be meant for another
    // job.
    t.freed.wait(hold, [&] { return !t.held[key_]; });
    t.held[key_] = true;
  }
  ~JobIterationGuard() {
    JobTurnstile& t = job_turnstile();
    {
      std::lock_guard hold(t.mutex);
      t.held[key_] = false;
      // With a holder and one waiter the count goes from 2 to 1 and the entries stay for the
      // waiter; the last to leave brings it to 0 and removes both, so the maps don't grow with
      // every job ever driven.
      if (--t.users[key_] == 0) {
        t.users.erase(key_);
        t.held.erase(key_);
      }
    }
    // Wakes all waiters because one condition variable serves all jobs: waking a single one could
    // pick a waiter of another job, which would sleep again while the right one is never told.
    t.freed.notify_all();
  }
  // A copy would give the turn back a second time and upset the count of users.
  JobIterationGuard(const JobIterationGuard&) = delete;
  JobIterationGuard& operator=(const JobIterationGuard&) = delete;

 private:
  std::string key_;
};

// Keeps an unsigned budget from wrapping: 5 less 8 gives 0, not a huge remainder.
std::uint64_t minus_at_zero(std::uint64_t value, std::uint64_t used) { return value > used ? value - used : 0; }

// The first line of the text that is not blank, its white space removed.
std::string_view first_filled_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a line break `end` is npos and the whole rest is the line; the npos test further
    // down then ends the loop.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::string_view trimmed = text::trim(line); !trimmed.empty()) return trimmed;
    if (end == std::string_view::npos) break;
    // Steps past the line break as well, so each round shortens the text. For "\n
    // \nHello\r\nmore" two blank lines are dropped and "Hello" is returned.
    text.remove_prefix(end + 1);
  }
  return {};
}

// The last error is quoted only when it holds more than white space; otherwise the sentence closes
// with a general remark.
std::string empty_output_reason(std::uint32_t streak, const std::optional<std::string>& error) {
  std::string reason = "The agent produced no output " + std::to_string(streak) + " times in a row";
  if (error && !text::trim(*error).empty()) return reason + ". Last error: " + *error;
  return reason + " and made no progress.";
}

// Decides whether a booked step is followed by a model call. It is asked after the step's
// iteration was charged, so `iterationsRemaining < 2` means that at most one more is left. A
// failed step does not count as finished in the last test, and an empty plan is excluded there
// because `all_of` is true for no elements.
bool should_reflect(const Job& job, const Plan& plan, bool success) {
  if (!success || job.transcriptCount % 5 == 0 || job.budget.iterationsRemaining < 2) return true;
  return !plan.steps.empty() && std::ranges::all_of(plan.steps, [](const PlanStep& s) {
    return s.status == PlanStepStatus::done || s.status == PlanStepStatus::skipped;
  });
}

// The iteration itself, with the job's turn held.
class Iteration {
 public:
  // Keeps references only, so the arguments must outlive the object; `drive_job` uses it for a
  // single `run` call.
  Iteration(const JobStore& store, StepExecutor& executor, JobEvaluator& evaluator,
            const DiagnosticsLauncher& launch)
      : store_(store), executor_(executor), evaluator_(evaluator), launch_(launch) {}

  Result<IterationOutcome> run(std::string_view job_id) {
    job_ = TRY(load_job(store_, job_id));
    // Comes before the halt check, so that a finished job is not turned back into a paused one.
    if (iteration_job_final(job_.status)) return changed_job_outcome(job_);
    seen_ = job_.status;

    // Comes before the waiting check, so a job that waits for the user is also stored as paused,
    // with the halt as its reason.
    if (is_halted()) {
      job_.status = JobStatus::paused;
      job_.waitingReason = std::string(kHaltWaitingReason);
      if (!TRY(save_seen())) return changed_job_outcome(job_);
      return stop_outcome(job_, "global_halt");
    }
    if (job_.status == JobStatus::waiting_user || job_.status == JobStatus::paused)
      return stop_outcome(job_, "not_running");
    const JobBudget& b = job_.budget;
    // One spent budget out of the four is enough to fail the job, and this happens before the plan
    // is even loaded.
    if (b.tokensRemaining == 0 || b.dollarsRemainingCents == 0 || b.iterationsRemaining == 0 ||
        b.wallClockRemainingSecs == 0)
      return fail_job(store_, job_, "budget_exhausted", launch_);

    plan_ = TRY(load_plan(store_, job_.id));
    // The first pending step in plan order is taken; steps with another status are passed over.
    auto pending = std::ranges::find_if(plan_.steps, [](const PlanStep& s) { return s.status == PlanStepStatus::pending; });
    // With nothing left to run, the evaluator decides how the job goes on.
    if (pending == plan_.steps.end()) return book_and_reflect();
    at_ = static_cast<std::size_t>(pending - plan_.steps.begin());

    const std::string action = step_action_name(step());
    // Asked before the step is marked as running, so a step held for approval is still pending in
    // the stored plan and is found again by a later iteration.
    if (needs_approval(action)) return hold_for_approval(action);

    // The plan is saved first and the job second. The second write is the one that can find a
    // changed status, and the step is then put back.
    step().status = PlanStepStatus::running;
    TRY(save_plan(store_, job_.id, plan_));
    job_.status = JobStatus::running;
    if (!TRY(save_seen())) {
      // Stopped before the step began: the step is given back as it was.
      step().status = PlanStepStatus::pending;
      TRY(save_plan(store_, job_.id, plan_));
      return changed_job_outcome(job_);
    }

    const PlanStep running = step();
    Result<StepResult> result = executor_.execute_step(job_, running);
    // Both branches handle an executor that returned an error. A step that ran and reports
    // `success` false is no error here and goes to `book`.
    if (!result && is_transient_step_error(result.error().kind)) return pause_on_transient(result.error());
    if (!result) return fail_step(result.error());
    return book(*result);
  }

 private:
  // Usable only once `run` has set `at_` from a pending step.
  PlanStep& step() { return plan_.steps[at_]; }

  // The job state written only while the stored status is the one this iteration last saw.
  Result<bool> save_seen() {
    // A false result means only that the stored status differs; a storage error leaves through
    // TRY.
    if (TRY(save_job_state(store_, job_, seen_)) == WriteOutcome::status_changed) return false;
    // Moves on to the status just written. Otherwise the next save of the same iteration would
    // compare with the old status: after pending became running, it would take its own write for
    // someone else's change.
    seen_ = job_.status;
    return true;
  }
  Result<bool> append_seen(TranscriptPayload payload) {
    // Passes the job along with the status it is expected to have in the store, and then counts
    // the job's current status as seen. `hold_for_approval` relies on this: it sets waiting_user
    // before the append, and the save after it expects waiting_user.
    if (!TRY(append_transcript_event(store_, job_, TranscriptEvent{std::move(payload)}, seen_))) return false;
    seen_ = job_.status;
    return true;
  }

  // An entry in `preapproved` outweighs one in `alwaysAsk`, and an action in neither list runs
  // without asking. Names must match exactly.
  bool needs_approval(const std::string& action) const {
    const SafetyEnvelope& e = job_.safetyEnvelope;
    return std::ranges::find(e.alwaysAsk, action) != e.alwaysAsk.end() &&
           std::ranges::find(e.preapproved, action) == e.preapproved.end();
  }

  Result<IterationOutcome> hold_for_approval(const std::string& action) {
    job_.status = JobStatus::waiting_user;
    job_.waitingReason = "Approval needed: this step wants to use `" + action + "`. Review and grant or deny.";
    if (!TRY(append_seen(event::ApprovalRequested{step().id, action}))) return changed_job_outcome(job_);
    if (!TRY(save_seen())) return changed_job_outcome(job_);
    return stop_outcome(job_, "awaiting_approval");
  }

  // Charges nothing to the budget. The event is appended while the job still has its running
  // status; only then does the step go back to pending, so that it is the one picked after a
  // resume, and the job to paused.
  Result<IterationOutcome> pause_on_transient(const ErrorRecord& error) {
    const std::string message = "Iteration paused on transient error (" + error.kind + ": " + error.message +
                                "). Click Resume to retry this step — the agent will pick up exactly where it left "
                                "off, no progress lost.";
    if (!TRY(append_seen(event::Pause{message}))) return changed_job_outcome(job_);
    step().status = PlanStepStatus::pending;
    TRY(save_plan(store_, job_.id, plan_));
    job_.status = JobStatus::paused;
    job_.waitingReason = message;
    if (!TRY(save_seen())) return changed_job_outcome(job_);
    return stop_outcome(job_, "transient_error_pause");
  }

  // The job itself stays running: the error goes into the transcript, the step is marked as
  // failed, and the evaluator is asked what to do next.
  Result<IterationOutcome> fail_step(const ErrorRecord& error) {
    if (!TRY(append_seen(event::Failed{"executor: " + error.kind + " (" + error.message + ")"})))
      return changed_job_outcome(job_);
    step().status = PlanStepStatus::failed;
    TRY(save_plan(store_, job_.id, plan_));
    return book_and_reflect();
  }

  // A reflection without a booked step still costs a model call, so it takes one iteration from
  // the budget, saved before the evaluator runs so that a reflection that fails counts too;
  // otherwise a plan with nothing left to run would call the evaluator without end.
  Result<IterationOutcome> book_and_reflect() {
    // The cast loses nothing, since the result is never larger than the 32-bit value it started
    // from.
    job_.budget.iterationsRemaining = static_cast<std::uint32_t>(minus_at_zero(job_.budget.iterationsRemaining, 1));
    if (!TRY(save_seen())) return changed_job_outcome(job_);
    return reflect_on_job(store_, job_, plan_, evaluator_, launch_);
  }

  // Charges the step's cost before anything else, then records output and event, then the step's
  // status, and only then chooses between failing, reflecting and going on.
  Result<IterationOutcome> book(const StepResult& r) {
    JobBudget& b = job_.budget;
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Adds without overflow: with `tokens_in` at the maximum less 5 and `tokens_out` at 10, the
    // sum would wrap to 4, so the maximum is used instead and the remaining tokens drop to 0.
    const std::uint64_t used = r.tokens_in > most - r.tokens_out ? most : r.tokens_in + r.tokens_out;
    b.tokensRemaining = minus_at_zero(b.tokensRemaining, used);
    b.dollarsRemainingCents = minus_at_zero(b.dollarsRemainingCents, r.cost_cents);
    b.iterationsRemaining = static_cast<std::uint32_t>(minus_at_zero(b.iterationsRemaining, 1));
    // How long a job has run is not charged here: the wall clock is only tested.
    const bool exhausted = b.tokensRemaining == 0 || b.dollarsRemainingCents == 0 || b.iterationsRemaining == 0 ||
                           b.wallClockRemainingSecs == 0;

    const std::string output(text::trim(r.output));
    // A blank output leaves the answer and progress of earlier steps in place.
    if (!output.empty()) {
      job_.answer = truncate_chars(output, kAnswerChars);
      job_.progress = truncate_chars(first_filled_line(output), kProgressChars);
    }
    if (!TRY(append_seen(event::Action{r.step_id, r.action_name, r.argument_summary, r.tokens_in, r.tokens_out,
                                       r.cost_cents, output.empty() ? std::string() : truncate_chars(output, kObservationChars),
                                       r.error})))
      return changed_job_outcome(job_);

    // What counts is output, not success: a failed step that produced text resets the streak too.
    // The count stops at its maximum rather than wrapping to 0.
    if (!output.empty()) job_.emptyOutputStreak = 0;
    else if (job_.emptyOutputStreak < std::numeric_limits<std::uint32_t>::max()) ++job_.emptyOutputStreak;
    if (job_.emptyOutputStreak > kEmptyOutputsBeforeFailure)
      return fail_job(store_, job_, empty_output_reason(job_.emptyOutputStreak, r.error), launch_);

    step().status = r.success ? PlanStepStatus::done : PlanStepStatus::failed;
    TRY(save_plan(store_, job_.id, plan_));
    // Held back until the output, the event and the step's status are recorded, so the work of the
    // turn that used up the budget is kept.
    if (exhausted) return fail_job(store_, job_, "budget_exhausted_post_turn", launch_);
    // Goes straight to the evaluator and not through `book_and_reflect`, because this step's
    // iteration has already been charged.
    if (should_reflect(job_, plan_, r.success)) return reflect_on_job(store_, job_, plan_, evaluator_, launch_);

    if (!TRY(save_seen())) return changed_job_outcome(job_);
    // Used for the fields it fills from the job; the reason is cleared because this job is not
    // stopping.
    IterationOutcome out = stop_outcome(job_, "");
    out.paused_reason.reset();
    out.step_id = step().id;
    // Failed steps have already left through `should_reflect`, so only a successful one gets here.
    out.step_status = PlanStepStatus::done;
    return out;
  }

  const JobStore& store_;
  StepExecutor& executor_;
  JobEvaluator& evaluator_;
  const DiagnosticsLauncher& launch_;
  Job job_{};
  Plan plan_{};
  // The status the store is expected to hold; `run` sets it from the loaded job before the first
  // write.
  JobStatus seen_ = JobStatus::pending;
  std::size_t at_ = 0;
};

}  // namespace

// An exact match decides what a step's error does to the job: "timeout" pauses it with the step
// pending again, while a kind outside the list marks the step as failed.
bool is_transient_step_error(std::string_view kind) {
  return std::ranges::find(kTransientKinds, kind) != kTransientKinds.end();
}

Result<IterationOutcome> fail_job(const JobStore& store, Job& job, std::string reason,
                                  const DiagnosticsLauncher& launch_diagnostics) {
  // Read before the status is overwritten, because the append has to be checked against what the
  // store held until now.
  const JobStatus seen = job.status;
  job.status = JobStatus::failed;
  job.failureReason = reason;
  if (!TRY(append_transcript_event(store, job, TranscriptEvent{event::Failed{reason}}, seen)))
    return changed_job_outcome(job);
  // Expects failed and no longer `seen`, because the append before it was already given the job
  // with that status.
  if (TRY(save_job_state(store, job, JobStatus::failed)) == WriteOutcome::status_changed)
    return changed_job_outcome(job);
  // Reached only when both writes went through, so a job whose status was changed elsewhere starts
  // no diagnostics.
  launch_diagnostics(job.id);
  // Moved only here, after `failureReason` and the event took their copies.
  return stop_outcome(job, std::move(reason));
}

// The job's turn against other processes (a driver beside the application): a flock on the job's
// own `iteration.lock`. Only a job directory that exists gets one, so an id that names none is
// answered by the iteration itself as before, with nothing created.
Result<std::optional<fs::FileLock>> hold_job_turn_across_processes(const JobStore& store, std::string_view job_id) {
  // An empty optional is a success without a lock, and the caller goes on to the iteration.
  if (!names_job_directory(job_id)) return std::optional<fs::FileLock>();
  const std::filesystem::path dir = store.root / std::string(job_id);
  std::error_code ec;
  // With the error code passed in, a directory test that fails counts as "no directory" instead of
  // throwing.
  if (!std::filesystem::is_directory(dir, ec)) return std::optional<fs::FileLock>();
  const std::filesystem::path lock_path = dir / "iteration.lock";
  auto held = fs::lock_file_errno(lock_path);
  if (held) return std::optional<fs::FileLock>(std::move(*held));
  // A lock held elsewhere is reported at once, whereas threads of this process wait their turn in
  // `JobIterationGuard`.
  if (held.error() == EWOULDBLOCK)
    return fail(io_error("job " + std::string(job_id) + " is being driven by another process"));
  return fail(io_error("lock " + lock_path.string() + ": " + errno_text(held.error())));
}

Result<IterationOutcome> drive_job(const JobStore& store, std::string_view job_id, StepExecutor& executor,
                                   JobEvaluator& evaluator, const DiagnosticsLauncher& launch_diagnostics) {
  // Must come before the file lock: threads of this process then queue here rather than fail on a
  // lock held by one of their own. On return the locals go in reverse order, so the file lock is
  // released before the next thread is let in.
  JobIterationGuard guard((store.root / std::string(job_id)).string());
  // Not read again, but the name keeps the lock until the function returns.
  const auto turn = TRY(hold_job_turn_across_processes(store, job_id));
  return Iteration(store, executor, evaluator, launch_diagnostics).run(job_id);
}

// No value gives 25, 0 gives 1 and 500 gives 200.
std::uint32_t run_iteration_bound(std::optional<std::uint32_t> max_turns) {
  return std::clamp<std::uint32_t>(max_turns.value_or(25), 1, 200);
}

// The turn is taken and given back for each iteration, so another caller may drive the same job in
// between. The first error ends the run and is returned in place of earlier outcomes.
Result<IterationOutcome> drive_job_iterations(const JobStore& store, std::string_view job_id,
                                              std::optional<std::uint32_t> max_turns, StepExecutor& executor,
                                              JobEvaluator& evaluator, const DiagnosticsLauncher& launch_diagnostics) {
  const std::uint32_t bound = run_iteration_bound(max_turns);
  // Always replaced before it is returned, since the bound is at least 1.
  IterationOutcome last;
  for (std::uint32_t i = 0; i < bound; ++i) {
    last = TRY(drive_job(store, job_id, executor, evaluator, launch_diagnostics));
    if (last.status != JobStatus::pending && last.status != JobStatus::planning && last.status != JobStatus::running)
      break;
  }
  return last;
}

// The credentials are loaded before the first iteration, so a failure there leaves the job as it
// was; the original error kind survives only in the message.
Result<IterationOutcome> run_job_iterations(std::string_view job_id, std::optional<std::uint32_t> max_turns,
                                            const CredentialSource& credentials) {
  const JobStore store = TRY(open_default());
  auto token = load_model_credentials(credentials);
  if (!token) return fail(upstream_error(token.error().kind + ": " + token.error().message));
  ProxyModelClient client(std::move(*token));
  AgentStepExecutor executor;
  ModelJobEvaluator evaluator(client);
  return drive_job_iterations(store, job_id, max_turns, executor, evaluator);
}

}  // namespace orrivel::jobs
