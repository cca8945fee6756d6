// The job driver on real job files: one iteration's stops, gate, step outcomes and booking; a pause,
// cancel or halt that lands while the step runs; two drivers of one job at once; runs of iterations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/input_halt.h"
#include "bridge/jobs/control.h"
#include "bridge/jobs/driver.h"
#include "bridge/jobs/store.h"
#include "store_fixtures.h"

namespace orrivel::jobs {
namespace {

using namespace fixtures;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;

// The largest values drive the overflow cases: a step's token and cost booking, and the streak of
// empty outputs.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Answers each step with `answer` (after running `during`), recording the steps it was given.
class ScriptedExecutor final : public StepExecutor {
 public:
  // Must be set before a step runs, since calling an empty std::function throws. The fixture's
  // constructor installs a default.
  std::function<Result<StepResult>(const Job&, const PlanStep&)> answer;
  std::function<void(const Job&)> during{};
  std::vector<std::string> steps_run{};
  Result<StepResult> execute_step(const Job& job, const PlanStep& step) override {
    // The id is recorded before the hook and the answer run, so a step that ends in an error is
    // listed too.
    steps_run.push_back(step.id);
    if (during) during(job);
    return answer(job, step);
  }
};

// Builds a result that belongs to the given step. The default of 300 tokens in, with no tokens out
// and no cost, is why the budget checks below expect exactly 300 less per step.
StepResult step_reply(const PlanStep& step, std::string output, bool success = true,
                      std::optional<std::string> error = std::nullopt, std::uint64_t tokens_in = 300,
                      std::uint64_t tokens_out = 0, std::uint64_t cost = 0) {
  return {step.id, step_action_name(step), step.title, std::move(output), std::move(error), tokens_in, tokens_out,
          cost, success};
}

class DriverEvaluator final : public JobEvaluator {
 public:
  // By default the evaluator lets the job go on, so a reflection in these tests does not finish
  // it.
  ReflectionOutcome answer{false, {}, "Keep going.", false};
  // Counted apart from the outcome's did_reflect flag, so a test can compare what the driver
  // reports with what it really called.
  int calls = 0;
  Result<ReflectionOutcome> evaluate(const Job&, const Plan&, std::span<const TranscriptEvent>) override {
    ++calls;
    return answer;
  }
};

// Title and detail are derived from the id, which lets a check expect "Title s1" in the event. An
// empty tool list is allowed and makes a step that the gate knows as model_only.
PlanStep driver_step(std::string id, PlanStepStatus status = PlanStepStatus::pending,
                     std::vector<std::string> tools = {"read_files"}) {
  return {id, "Title " + id, "Detail " + id, std::move(tools), status, 300};
}

// Holds the real store in a temporary home next to a scripted executor and evaluator, so files on
// disk are the evidence and nothing outside the test is called.
struct Driver : TempHomeTest {
  JobStore store = *open_default();
  ScriptedExecutor executor;
  DriverEvaluator evaluator;
  std::vector<std::string> launched;
  // Records job ids in place of starting any diagnostics work. The lambda captures the fixture, so
  // it must not outlive it.
  DiagnosticsLauncher launcher = [this](const std::string& id) { launched.push_back(id); };

  Driver() {
    // Every step succeeds with a short output unless a test replaces the answer.
    executor.answer = [](const Job&, const PlanStep& s) -> Result<StepResult> { return step_reply(s, "Did it."); };
  }

  // Creates the directory first, then stores the wanted status and the plan. The returned job is
  // only a copy in memory: a test that changes it afterwards must call rewrite, or the driver will
  // not see the change.
  Job make_job(JobStatus status, std::vector<PlanStep> steps) {
    Job job = *create_job_dir(store, new_job("Compare trains", JobClass::multi_step_job, JobOrigin::user_chat));
    job.status = status;
    EXPECT_TRUE(save_job_state(store, job));
    EXPECT_TRUE(save_plan(store, job.id, Plan{"Trains", GoalKind::produce_artifact, std::move(steps), 1}));
    return job;
  }
  // Writes the record straight to the file, so a test can store counters and budgets that no
  // normal run would have reached yet.
  void rewrite(const Job& job) { orrivel::testing::write_file(store.root / job.id / "state.json", write_job(job)); }
  Result<IterationOutcome> drive(const std::string& id) { return drive_job(store, id, executor, evaluator, launcher); }
  // Joins record, plan and transcript into one string. Comparing two such strings shows a change
  // of a single byte in any of the three.
  std::string files(const std::string& id) {
    return read_file(store.root / id / "state.json") + read_file(store.root / id / "plan.json") +
           read_file(store.root / id / "transcript.jsonl");
  }
};

// ---- One iteration: the edge cases, as one table over real files ----

struct IterationCase {
  const char* name;
  JobStatus status = JobStatus::pending;
  // Two pending steps by default: once s1 is done, s2 is still open, so the finished-plan rule
  // does not set off a reflection in cases about something else.
  std::vector<PlanStep> steps{driver_step("s1"), driver_step("s2")};
  std::function<void(Job&)> setup{};  // the record as stored before the iteration
  std::function<Result<StepResult>(const Job&, const PlanStep&)> answer{};  // none: "Did it."
  bool halted = false;
  // Expected:
  JobStatus after = JobStatus::running;
  // The expected paused_reason of the outcome. Where the iteration itself fails the job, the last
  // failed event must carry the same text.
  std::optional<std::string> reason{};
  bool reflected = false;
  bool files_unchanged = false;
  // Kinds of the events that this iteration appends, in order; events written when the job was
  // created are left out.
  std::vector<std::string> new_events{};
  // Further checks for one case, run after the common ones with the stored job before and after,
  // the stored plan and the new events.
  std::function<void(const Job& before, const Job& after, const Plan&, const std::vector<TranscriptEvent>&)> check{};
};

// 4001 characters once the white space around it is gone; its first filled line is longer than
// a progress line and ends in a CR.
std::string long_answer() {
  std::string out = "First line of the answer, long enough to be cut somewhere" + std::string(200, 'x') +
                    "  \r\nsecond line\n";
  // One character over the answer limit of 4000, so the cut keeps 3999 and adds the ellipsis. All
  // of it is ASCII, so bytes and characters agree in the expected substrings.
  out.resize(4001, 'y');
  return out;
}
// The blank lines in front matter: the progress line has to come from the first line with text,
// not from the first line.
std::string long_output() { return " \r\n \t\r\n  " + long_answer() + " \n\t"; }

TEST_F(Driver, OneIterationOverEachEdgeCase) {
  const std::string halt_text = "Paused by the global Lumivane emergency stop.";
  // With this alone the job would end as budget_exhausted. The halted and paused cases use it to
  // show that halt and pause are looked at before the budget.
  auto no_budget = [](Job& j) { j.budget.iterationsRemaining = 0; };
  // A failed, empty reply that reports 0 tokens; the cases differ only in the error text, which
  // decides how the failure message ends.
  auto empty_reply = [](std::optional<std::string> error) {
    return [error](const Job&, const PlanStep& s) -> Result<StepResult> { return step_reply(s, "", false, error, 0); };
  };
  // A reflection without a booked step still takes one iteration, and nothing else.
  auto booked_one_iteration = [](const Job& before, const Job& after, const Plan&, const std::vector<TranscriptEvent>&) {
    JobBudget want = before.budget;
    --want.iterationsRemaining;
    EXPECT_EQ(after.budget, want);
  };
  const std::vector<IterationCase> cases = {
      {.name = "done", .status = JobStatus::done, .after = JobStatus::done, .reason = "already_terminal",
       .files_unchanged = true},
      {.name = "failed", .status = JobStatus::failed, .after = JobStatus::failed, .reason = "already_terminal",
       .files_unchanged = true},
      {.name = "cancelled", .status = JobStatus::cancelled, .after = JobStatus::cancelled,
       .reason = "already_terminal", .files_unchanged = true},
      {.name = "halt over an exhausted budget", .setup = no_budget, .halted = true, .after = JobStatus::paused,
       .reason = "global_halt",
       .check = [&](const Job&, const Job& a, const Plan&, const auto&) { EXPECT_EQ(a.waitingReason, halt_text); }},
      {.name = "halt over waiting", .status = JobStatus::waiting_user,
       .setup = [](Job& j) { j.waitingReason = "Approval needed: this step wants to use `x`."; }, .halted = true,
       .after = JobStatus::paused, .reason = "global_halt",
       .check = [&](const Job&, const Job& a, const Plan&, const auto&) { EXPECT_EQ(a.waitingReason, halt_text); }},
      {.name = "paused and exhausted", .status = JobStatus::paused, .setup = no_budget, .after = JobStatus::paused,
       .reason = "not_running", .files_unchanged = true},
      {.name = "waiting", .status = JobStatus::waiting_user, .after = JobStatus::waiting_user, .reason = "not_running",
       .files_unchanged = true},
      {.name = "wall clock at 0", .setup = [](Job& j) { j.budget.wallClockRemainingSecs = 0; },
       .after = JobStatus::failed, .reason = "budget_exhausted", .new_events = {"failed"}},
      {.name = "no pending step",
       .steps = {driver_step("s1", PlanStepStatus::done), driver_step("s2", PlanStepStatus::skipped),
                 driver_step("s3", PlanStepStatus::failed), driver_step("s4", PlanStepStatus::running)},
       .after = JobStatus::pending, .reflected = true, .new_events = {"reflection"}, .check = booked_one_iteration},
      {.name = "in both lists", .steps = {driver_step("s1", PlanStepStatus::pending, {"delete_files"}), driver_step("s2")},
       .setup = [](Job& j) { j.safetyEnvelope = {{"delete_files"}, {"delete_files"}}; }, .new_events = {"action"}},
      {.name = "always ask", .steps = {driver_step("s1", PlanStepStatus::pending, {"delete_files"})},
       .setup = [](Job& j) { j.safetyEnvelope = {{}, {"delete_files"}}; }, .after = JobStatus::waiting_user,
       .reason = "awaiting_approval", .new_events = {"approval_requested"},
       .check =
           [](const Job&, const Job& a, const Plan& p, const auto& ev) {
             // The message names the gated tool, and the same tool goes into the event with the
             // step's id.
             EXPECT_EQ(a.waitingReason,
                       "Approval needed: this step wants to use `delete_files`. Review and grant or deny.");
             EXPECT_EQ(std::get<event::ApprovalRequested>(ev.at(0).payload),
                       (event::ApprovalRequested{"s1", "delete_files"}));
             // The step was not started. It has to stay pending so that a later iteration can pick
             // it.
             EXPECT_EQ(p.steps[0].status, PlanStepStatus::pending);
           }},
      {.name = "model_only gated", .steps = {driver_step("s1", PlanStepStatus::pending, {})},
       .setup = [](Job& j) { j.safetyEnvelope = {{}, {"model_only"}}; }, .after = JobStatus::waiting_user,
       .reason = "awaiting_approval", .new_events = {"approval_requested"}},
      {.name = "Delete_Files is another name", .steps = {driver_step("s1", PlanStepStatus::pending, {"Delete_Files"}), driver_step("s2")},
       .setup = [](Job& j) { j.safetyEnvelope = {{}, {"delete_files"}}; }, .new_events = {"action"}},
      {.name = "transient", .setup = [](Job& j) { j.emptyOutputStreak = 2; },
       .answer = [](const Job&, const PlanStep&) -> Result<StepResult> { return fail("network", "reset by peer"); },
       .after = JobStatus::paused, .reason = "transient_error_pause", .new_events = {"pause"},
       .check =
           [](const Job& b, const Job& a, const Plan& p, const auto& ev) {
             // The text combines the error's kind and message, and is the same in the stored
             // waiting reason and in the pause event.
             const std::string m =
                 "Iteration paused on transient error (network: reset by peer). Click Resume to retry this step "
                 "\u2014 the agent will pick up exactly where it left off, no progress lost.";
             EXPECT_EQ(a.waitingReason, m);
             EXPECT_EQ(std::get<event::Pause>(ev.at(0).payload).reason, m);
             // The attempt leaves no trace beyond the pause: the step is pending again, nothing is
             // booked, and the streak stays at 2. A network error is therefore neither progress
             // nor an empty output.
             EXPECT_EQ(p.steps[0].status, PlanStepStatus::pending);
             EXPECT_EQ(a.budget, b.budget);
             EXPECT_EQ(a.emptyOutputStreak, 2u);
           }},
      {.name = "Timeout is not transient",
       .answer = [](const Job&, const PlanStep&) -> Result<StepResult> { return fail("Timeout", "slow"); },
       .after = JobStatus::running, .reflected = true, .new_events = {"failed", "reflection"},
       .check =
           [&](const Job& b, const Job& a, const Plan& p, const auto& ev) {
             // Kinds are compared with their case, so "Timeout" is an ordinary executor error. It
             // fails the step and costs one iteration, yet the job goes on running after a
             // reflection, even though a failed event was written.
             EXPECT_EQ(std::get<event::Failed>(ev.at(0).payload).reason, "executor: Timeout (slow)");
             EXPECT_EQ(p.steps[0].status, PlanStepStatus::failed);
             booked_one_iteration(b, a, p, ev);
           }},
      {.name = "white space output", .setup = [](Job& j) { j.answer = "old"; j.progress = "old line"; },
       .answer = [](const Job&, const PlanStep& s) -> Result<StepResult> { return step_reply(s, " \r\n\t "); },
       .new_events = {"action"},
       .check =
           [](const Job& b, const Job& a, const Plan& p, const auto& ev) {
             // Output of white space alone counts as empty. It does not overwrite the earlier
             // answer or progress, and the streak goes from 0 to 1.
             EXPECT_EQ(a.answer, "old");
             EXPECT_EQ(a.progress, "old line");
             EXPECT_EQ(std::get<event::Action>(ev.at(0).payload).observation, "");
             EXPECT_EQ(a.emptyOutputStreak, 1u);
             // The step is charged like any other, 300 tokens and one iteration, and is marked
             // done because the reply said success.
             EXPECT_EQ(a.budget.tokensRemaining, b.budget.tokensRemaining - 300);
             EXPECT_EQ(a.budget.iterationsRemaining, b.budget.iterationsRemaining - 1);
             EXPECT_EQ(p.steps[0].status, PlanStepStatus::done);
           }},
      {.name = "third empty output with an error", .setup = [](Job& j) { j.emptyOutputStreak = 2; },
       .answer = empty_reply("platform_unsupported: no runtime"), .after = JobStatus::failed,
       .reason = "The agent produced no output 3 times in a row. Last error: platform_unsupported: no runtime",
       .new_events = {"action", "failed"},
       .check =
           [](const Job&, const Job& a, const Plan& p, const auto&) {
             // The streak goes from 2 to 3, which ends the job. The plan still shows the step as
             // running, the state it had while it was being executed.
             EXPECT_EQ(p.steps[0].status, PlanStepStatus::running);
             EXPECT_EQ(a.failureReason, "The agent produced no output 3 times in a row. Last error: "
                                        "platform_unsupported: no runtime");
           }},
      {.name = "empty output at the streak's maximum, blank error", .setup = [](Job& j) { j.emptyOutputStreak = kU32Max; },
       .answer = empty_reply(" \t"), .after = JobStatus::failed,
       .reason = "The agent produced no output 4294967295 times in a row and made no progress.",
       .new_events = {"action", "failed"}},
      {.name = "the last iteration", .setup = [](Job& j) { j.budget.iterationsRemaining = 1; },
       .after = JobStatus::failed, .reason = "budget_exhausted_post_turn", .new_events = {"action", "failed"},
       .check = [](const Job&, const Job&, const Plan& p, const auto&) { EXPECT_EQ(p.steps[0].status, PlanStepStatus::done); }},
      {.name = "booking saturates",
       .answer = [](const Job&, const PlanStep& s) -> Result<StepResult> {
         // Added as plain 64-bit numbers, the maximum plus 7 would wrap to 6 and leave the budget
         // almost untouched. The expected 0 shows that both the sum and the subtraction stop at
         // their limits.
         return step_reply(s, "ok", true, std::nullopt, kU64Max, 7, kU64Max);
       },
       .after = JobStatus::failed, .reason = "budget_exhausted_post_turn", .new_events = {"action", "failed"},
       .check =
           [](const Job& b, const Job& a, const Plan&, const auto&) {
             EXPECT_EQ(a.budget.tokensRemaining, 0u);
             EXPECT_EQ(a.budget.dollarsRemainingCents, 0u);
             // Booking a step's result takes tokens, money and an iteration, but no wall-clock
             // time.
             EXPECT_EQ(a.budget.wallClockRemainingSecs, b.budget.wallClockRemainingSecs);
           }},
      {.name = "the count reaching 10", .setup = [](Job& j) { j.transcriptCount = 9; }, .reflected = true,
       .new_events = {"action", "reflection"},
       .check = [](const Job&, const Job& a, const Plan&, const auto&) { EXPECT_EQ(a.transcriptCount, 11u); }},
      {.name = "a failed step with output",
       .answer = [](const Job&, const PlanStep& s) -> Result<StepResult> { return step_reply(s, "Could not.", false); },
       .reflected = true, .new_events = {"action", "reflection"},
       .check = [](const Job&, const Job&, const Plan& p, const auto&) { EXPECT_EQ(p.steps[0].status, PlanStepStatus::failed); }},
      {.name = "one iteration left after the step", .setup = [](Job& j) { j.budget.iterationsRemaining = 2; },
       .reflected = true, .new_events = {"action", "reflection"}},
      {.name = "every step done or skipped after the step",
       .steps = {driver_step("s1"), driver_step("s2", PlanStepStatus::skipped)}, .reflected = true,
       .new_events = {"action", "reflection"}},
      {.name = "4001 characters",
       .answer = [](const Job&, const PlanStep& s) -> Result<StepResult> { return step_reply(s, long_output()); },
       .new_events = {"action"},
       .check =
           [](const Job&, const Job& a, const Plan&, const auto& ev) {
             // The limits are 4000, 160 and 1200 characters for answer, progress and observation,
             // each counting the ellipsis, hence substrings of 3999, 159 and 1199. Only the outer
             // white space is removed: the answer and the observation keep the line break after
             // the first line.
             const std::string o = long_answer();
             EXPECT_EQ(*a.answer, o.substr(0, 3999) + "\u2026");
             EXPECT_EQ(*a.progress, o.substr(0, 159) + "\u2026");
             EXPECT_EQ(std::get<event::Action>(ev.at(0).payload).observation, o.substr(0, 1199) + "\u2026");
             // Real output was produced, so the streak is 0.
             EXPECT_EQ(a.emptyOutputStreak, 0u);
           }},
      {.name = "a plain step", .setup = [](Job& j) { j.emptyOutputStreak = 2; }, .new_events = {"action"},
       .check =
           [](const Job& b, const Job& a, const Plan& p, const auto& ev) {
             // The event carries the step's id, tool and title next to the reported usage and the
             // output, so this pins how a step result is turned into a transcript entry.
             EXPECT_EQ(std::get<event::Action>(ev.at(0).payload),
                       (event::Action{"s1", "read_files", "Title s1", 300, 0, 0, "Did it.", std::nullopt}));
             EXPECT_EQ(a.answer, "Did it.");
             EXPECT_EQ(a.progress, "Did it.");
             // The streak was 2 before; one step with output sets it back to 0 and does not merely
             // lower it.
             EXPECT_EQ(a.emptyOutputStreak, 0u);
             EXPECT_EQ(a.budget.tokensRemaining, b.budget.tokensRemaining - 300);
             // Just one step is run per iteration; s2 must wait for the next one.
             EXPECT_EQ(p.steps[0].status, PlanStepStatus::done);
             EXPECT_EQ(p.steps[1].status, PlanStepStatus::pending);
           }},
  };
  for (const IterationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = make_job(c.status, c.steps);
    // make_job has already written the record, so changes made by setup reach the driver only
    // through this second write.
    if (c.setup) {
      c.setup(job);
      rewrite(job);
    }
    // Read back from disk, not taken from the local copy, so both sides of a later comparison went
    // through the same file format.
    const Job before = stored(store, job.id);
    const std::string files_before = files(job.id);
    const std::size_t events_before = transcript(store, job.id).size();
    // Set anew for each case, otherwise the answer of the previous case would still be in the
    // executor.
    executor.answer = c.answer ? c.answer : [](const Job&, const PlanStep& s) -> Result<StepResult> {
      return step_reply(s, "Did it.");
    };
    evaluator.calls = 0;
    launched.clear();
    if (c.halted) engage_halt("driver test", false);
    auto outcome = drive(job.id);
    // The halt is global and outlasts this job. It is lifted before the assertion below, because a
    // failing ASSERT leaves the test at once and would carry the halt into later tests.
    if (c.halted) release_halt();
    ASSERT_TRUE(outcome) << outcome.error().message;
    const Job after = stored(store, job.id);
    EXPECT_EQ(outcome->status, c.after);
    EXPECT_EQ(after.status, c.after);
    EXPECT_EQ(outcome->paused_reason, c.reason);
    EXPECT_EQ(outcome->did_reflect, c.reflected);
    EXPECT_EQ(evaluator.calls, c.reflected ? 1 : 0);
    // No case here reaches the goal during the iteration, so it is reported only for the job that
    // was already done.
    EXPECT_EQ(outcome->goal_achieved, c.status == JobStatus::done);
    // The outcome must repeat the stored budget after booking, not the one the iteration started
    // with.
    EXPECT_EQ(outcome->turns_remaining, after.budget.iterationsRemaining);
    EXPECT_EQ(outcome->dollars_remaining_cents, after.budget.dollarsRemainingCents);
    // The outcome names a step only if the iteration neither stopped nor reflected. A case that
    // ran s1 and then reflected reports no step, although its action event was written.
    const bool ran_plainly = !c.reason && !c.reflected;
    EXPECT_EQ(outcome->step_id, ran_plainly ? std::optional<std::string>("s1") : std::nullopt);
    EXPECT_EQ(outcome->step_status, ran_plainly ? std::optional(PlanStepStatus::done) : std::nullopt);
    // Diagnostics start once, when this iteration turns the job into a failed one. A job that was
    // failed beforehand, and one that was only paused or gated, starts none.
    EXPECT_EQ(launched.size(), c.after == JobStatus::failed && c.status != JobStatus::failed ? 1u : 0u);
    if (c.files_unchanged) {
      EXPECT_EQ(files(job.id), files_before);
    }
    const auto all = transcript(store, job.id);
    // Cuts off the events that existed before the iteration. The cast is there because iterator
    // offsets are signed and the count is not.
    const std::vector<TranscriptEvent> fresh(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end());
    EXPECT_EQ(kinds(fresh), c.new_events);
    if (c.after == JobStatus::failed && c.status != JobStatus::failed) {
      EXPECT_EQ(std::get<event::Failed>(fresh.back().payload).reason, *c.reason);
    }
    if (c.check) c.check(before, after, *load_plan(store, job.id), fresh);
  }
}

// ---- The picked step, a halt, a pause or cancel while the step runs ----

TEST_F(Driver, ARepeatedStepIdStillMovesOnToTheNextStep) {
  // The first s1 is already done and the second is pending. If the driver looked the step up by id
  // when storing its result, it would mark the first one again, and the second drive would run s1
  // once more in place of s2.
  Job job = make_job(JobStatus::pending, {driver_step("s1", PlanStepStatus::done), driver_step("s1"), driver_step("s2")});
  ASSERT_TRUE(drive(job.id));
  ASSERT_TRUE(drive(job.id));
  EXPECT_EQ(executor.steps_run, (std::vector<std::string>{"s1", "s2"}));
  const Plan plan = *load_plan(store, job.id);
  for (const PlanStep& s : plan.steps) EXPECT_EQ(s.status, PlanStepStatus::done) << s.id;
}

TEST_F(Driver, AHaltDuringTheStepStopsTheNextIteration) {
  Job job = make_job(JobStatus::pending, {driver_step("s1"), driver_step("s2")});
  // The halt arrives in the middle of the step. It does not cut the step off: the first iteration
  // still books it as done and leaves the job running, and the second one finds the halt before it
  // picks s2.
  executor.during = [](const Job&) { engage_halt("driver test", false); };
  auto first = drive(job.id);
  executor.during = {};
  auto second = drive(job.id);
  // Lifted before the first assertion, so a failure cannot leave the global halt engaged.
  release_halt();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, JobStatus::running);
  EXPECT_EQ(first->step_status, PlanStepStatus::done);
  EXPECT_EQ(second->paused_reason, "global_halt");
  EXPECT_EQ(stored(store, job.id).status, JobStatus::paused);
  EXPECT_EQ(executor.steps_run, (std::vector<std::string>{"s1"}));
}

TEST_F(Driver, APauseOrCancelWhileTheStepRunsIsKeptAndNothingMoreIsWritten) {
  struct Case {
    const char* name;
    bool cancel;
    std::function<Result<StepResult>(const Job&, const PlanStep&)> answer;
  };
  auto ok = [](const Job&, const PlanStep& s) -> Result<StepResult> { return step_reply(s, "Did it."); };
  // The kind io is transient and would pause the job with its own message; the kind invalid would
  // fail the step and call for a reflection. Each path has to give way to the user's command.
  auto transient = [](const Job&, const PlanStep&) -> Result<StepResult> { return fail("io", "disk"); };
  auto other = [](const Job&, const PlanStep&) -> Result<StepResult> { return fail("invalid", "bad"); };
  auto empty = [](const Job&, const PlanStep& s) -> Result<StepResult> { return step_reply(s, "", false, "x: y", 0); };
  const std::vector<Case> cases = {{"pause, result", false, ok},   {"pause, transient", false, transient},
                                   {"pause, error", false, other}, {"cancel, result", true, ok},
                                   {"cancel, transient", true, transient}, {"cancel, third empty", true, empty}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = make_job(JobStatus::pending, {driver_step("s1"), driver_step("s2")});
    // At 2, the empty reply would be the third in a row and would fail the job and launch
    // diagnostics. The cancel case shows that this does not replace the cancelled status.
    job.emptyOutputStreak = 2;
    rewrite(job);
    std::string after_command;
    executor.answer = c.answer;
    executor.during = [&](const Job& j) {
      // The command runs on the driver's own thread while the step is active, so it would hang if
      // it had to wait for the iteration to end.
      ASSERT_TRUE(c.cancel ? cancel_job(j.id) : pause_job(j.id));
      // Taken right after the command wrote its status and event. Comparing with it later shows
      // that the driver added nothing once the step returned, not even an action event or a
      // booking.
      after_command = files(j.id);
    };
    launched.clear();
    auto outcome = drive(job.id);
    ASSERT_TRUE(outcome) << outcome.error().message;
    const JobStatus expected = c.cancel ? JobStatus::cancelled : JobStatus::paused;
    EXPECT_EQ(outcome->status, expected);
    // The outcome gives the same reasons as an iteration started on a job already cancelled or
    // paused.
    EXPECT_EQ(outcome->paused_reason, c.cancel ? "already_terminal" : "not_running");
    EXPECT_FALSE(outcome->did_reflect);
    EXPECT_EQ(files(job.id), after_command);
    EXPECT_EQ(kinds(transcript(store, job.id)).back(), c.cancel ? "cancel" : "pause");
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(evaluator.calls, 0);
  }
  // The hook refers to variables of a finished loop pass and must not be called again.
  executor.during = {};
}

TEST_F(Driver, TwoDriversOfOneJobRunOneStepAtATimeAndKeepBothBookings) {
  // A third step keeps the plan open after two runs. With only two, the second driver would finish
  // the plan and reflect, which would add an event to the transcript expected below.
  Job job = make_job(JobStatus::pending, {driver_step("s1"), driver_step("s2"), driver_step("s3")});
  std::mutex m;
  std::condition_variable cv;
  int active = 0, most = 0;
  executor.during = [&](const Job&) {
    std::unique_lock hold(m);
    // Counts the steps inside the executor at this moment and keeps the highest count, which must
    // stay at 1.
    most = std::max(most, ++active);
    // Wakes a driver already waiting in the hook, so an overlap is noticed at once and the full
    // 400 ms pass only when there is none.
    cv.notify_all();
    // Without a guard the other driver arrives here meanwhile; with it, this wait runs out.
    cv.wait_for(hold, std::chrono::milliseconds(400), [&] { return active == 2; });
    --active;
  };
  const Job before = stored(store, job.id);
  Result<IterationOutcome> a, b;
  // Each thread writes to its own result, and the assertions wait until the second thread has been
  // joined.
  std::thread other([&] { a = drive(job.id); });
  b = drive(job.id);
  other.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(most, 1);
  // Sorted so that the check is about which steps ran, once each, and not about which driver came
  // first.
  std::ranges::sort(executor.steps_run);
  EXPECT_EQ(executor.steps_run, (std::vector<std::string>{"s1", "s2"}));
  const Job after = stored(store, job.id);
  // Two iterations and twice 300 tokens are gone. If one driver had saved a record loaded before
  // the other's booking, only one of the two would show.
  EXPECT_EQ(after.budget.iterationsRemaining, before.budget.iterationsRemaining - 2);
  EXPECT_EQ(after.budget.tokensRemaining, before.budget.tokensRemaining - 600);
  const Plan plan = *load_plan(store, job.id);
  EXPECT_EQ(plan.steps[0].status, PlanStepStatus::done);
  EXPECT_EQ(plan.steps[1].status, PlanStepStatus::done);
  // Both action events are there, one after the other, so neither driver's append was lost.
  EXPECT_EQ(kinds(transcript(store, job.id)), (std::vector<std::string>{"user_prompt", "action", "action"}));
}

// ---- Runs of iterations ----

TEST_F(Driver, ARunIsBoundedAndStopsOnceTheJobStopsRunning) {
  // Without a limit a run makes 25 iterations, a limit of 0 still makes one, and 1000 is cut to
  // 200.
  struct Case {
    std::optional<std::uint32_t> max_turns;
    std::size_t iterations;
  };
  // Failed steps and an evaluator that never finishes: every iteration reflects and goes on.
  for (const Case& c : {Case{std::nullopt, 25}, Case{0, 1}, Case{1000, 200}}) {
    SCOPED_TRACE(c.iterations);
    Job job = make_job(JobStatus::pending, {driver_step("s1", PlanStepStatus::failed)});
    // Raised well above the largest run, so it is the bound on the run that stops it and not an
    // exhausted budget.
    job.budget.iterationsRemaining = 1000;
    rewrite(job);
    evaluator.calls = 0;
    auto outcome = drive_job_iterations(store, job.id, c.max_turns, executor, evaluator, launcher);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // Each iteration of this job reflects exactly once, so the evaluator's calls count the
    // iterations.
    EXPECT_EQ(static_cast<std::size_t>(evaluator.calls), c.iterations);
    // The status is pending after each reflection, and the run still goes on: pending does not
    // count as having stopped.
    EXPECT_EQ(outcome->status, JobStatus::pending);
    EXPECT_TRUE(outcome->did_reflect);
  }
  EXPECT_TRUE(executor.steps_run.empty());

  // A gated step ends the run at once; a final job is driven once.
  Job gated = make_job(JobStatus::pending, {driver_step("s1"), driver_step("s2", PlanStepStatus::pending, {"delete_files"})});
  // Only s2 needs approval. The first iteration runs s1, the second stops at the gate, and the
  // rest of the allowed run is not used.
  gated.safetyEnvelope = {{}, {"delete_files"}};
  rewrite(gated);
  auto stopped = drive_job_iterations(store, gated.id, std::nullopt, executor, evaluator, launcher);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->paused_reason, "awaiting_approval");
  // s1 is the only step recorded, so s2 never reached the executor while its approval was open.
  EXPECT_EQ(executor.steps_run, (std::vector<std::string>{"s1"}));
  Job done = make_job(JobStatus::done, {driver_step("s1")});
  evaluator.calls = 0;
  // Five turns are allowed, but the job is already final, so the run ends with the first
  // iteration's answer and nothing is evaluated.
  EXPECT_EQ(drive_job_iterations(store, done.id, 5, executor, evaluator, launcher)->paused_reason, "already_terminal");
  EXPECT_EQ(evaluator.calls, 0);
  // An error ends the run with that error.
  EXPECT_EQ(drive_job_iterations(store, "job_missing", 5, executor, evaluator, launcher).error().kind, "not_found");
}

}  // namespace
}  // namespace orrivel::jobs
