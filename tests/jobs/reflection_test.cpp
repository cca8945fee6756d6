// Reflection on real job files: the plan edits, the done and intervention endings, a pause or cancel
// that lands while the evaluator runs, and store failures part-way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bridge/jobs/control.h"
#include "bridge/jobs/driver.h"
#include "bridge/jobs/store.h"
#include "bridge/runtime.h"
#include "store_fixtures.h"

namespace orrivel::jobs {
namespace {

using namespace fixtures;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;
namespace stdfs = std::filesystem;

// Answers with a canned outcome, after running `during` (what happens while the model thinks).
class CannedEvaluator final : public JobEvaluator {
 public:
  // A Result, so a test can put an outcome here or an error made with fail(), and evaluate hands
  // back either one unchanged.
  Result<ReflectionOutcome> answer = ReflectionOutcome{};
  // Called after the events are copied and before the answer is returned, so what it writes to the
  // job's files is missing from events_seen but is already on disk when reflection resumes. Left
  // empty, it is skipped.
  std::function<void()> during{};
  std::vector<TranscriptEvent> events_seen{};
  int calls = 0;
  Result<ReflectionOutcome> evaluate(const Job&, const Plan&, std::span<const TranscriptEvent> events) override {
    ++calls;
    events_seen.assign(events.begin(), events.end());
    if (during) during();
    return answer;
  }
};

PlanStep edit_step(std::string id, PlanStepStatus status = PlanStepStatus::pending) {
  return {id, "Title " + id, "Detail " + id, {"read_files"}, status, 100};
}

struct Reflection : TempHomeTest {
  JobStore store = *open_default();
  CannedEvaluator evaluator;
  std::vector<std::string> launched;
  // Stands in for the launch of the diagnostics by noting the job id, so a test can tell no launch
  // from one launch and see which job it was for.
  DiagnosticsLauncher launcher = [this](const std::string& id) { launched.push_back(id); };

  // A running job with its plan saved, as the driver holds them when it reflects.
  std::pair<Job, Plan> running_job(std::vector<PlanStep> steps, std::uint32_t revision = 3) {
    Job job = *create_job_dir(store, new_job("Compare trains", JobClass::multi_step_job, JobOrigin::user_chat));
    job.status = JobStatus::running;
    // EXPECT rather than ASSERT, because ASSERT_TRUE returns without a value and so cannot be used
    // in a function that returns one.
    EXPECT_TRUE(save_job_state(store, job));
    Plan plan{"Trains", GoalKind::produce_artifact, std::move(steps), revision};
    EXPECT_TRUE(save_plan(store, job.id, plan));
    return {job, plan};
  }

  Result<IterationOutcome> reflect(Job& job, Plan& plan) {
    return reflect_on_job(store, job, plan, evaluator, launcher);
  }

  ReflectionOutcome answer(bool achieved, std::vector<PlanChange> changes = {}, bool intervention = false) {
    return {achieved, std::move(changes), "Notes here.", intervention};
  }
};

std::vector<std::string> step_ids(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.steps) out.push_back(s.id);
  return out;
}

TEST_F(Reflection, AppliesPlanEditsInOrderAndRaisesTheRevisionOnce) {
  // Marked done so that a step reset to pending on insertion would be noticed when the whole step
  // is compared at the end of the test.
  const PlanStep added = edit_step("x", PlanStepStatus::done);
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<PlanChange> changes;
    std::vector<std::string> after;
    std::string summary;
    std::uint32_t revision = 3;
  };
  // Each summary lists the changes in the order given, joined by commas: + for an added step, -
  // for a removed one, ~ for a skipped one and @ for a new detail. An id that matches no step
  // still appears, as in ~zz, and still raises the revision. Adding after an id uses its first
  // match and appends when there is none, while removing takes out every match.
  const Case cases[] = {
      {"add after s2", {"s1", "s2", "s3"}, {plan_change::AddStep{"s2", added}}, {"s1", "s2", "x", "s3"}, "+x"},
      {"add after an unknown id", {"s1", "s2"}, {plan_change::AddStep{"zz", added}}, {"s1", "s2", "x"}, "+x"},
      {"add with no after", {"s1", "s2"}, {plan_change::AddStep{std::nullopt, added}}, {"s1", "s2", "x"}, "+x"},
      {"add after the first of two", {"s2", "s2"}, {plan_change::AddStep{"s2", added}}, {"s2", "x", "s2"}, "+x"},
      {"remove every s2", {"s1", "s2", "s3", "s2"}, {plan_change::RemoveStep{"s2"}}, {"s1", "s3"}, "-s2"},
      {"add then skip",
       {"s1", "s2", "s3", "s4"},
       {plan_change::AddStep{"s3", edit_step("s3a")}, plan_change::SkipStep{"s4"}},
       {"s1", "s2", "s3", "s3a", "s4"},
       "+s3a,~s4"},
      {"skip an unknown id", {"s1"}, {plan_change::SkipStep{"zz"}}, {"s1"}, "~zz"},
      {"a later change sees the earlier ones",
       {"s1"},
       {plan_change::AddStep{std::nullopt, edit_step("n")}, plan_change::UpdateStepDetail{"n", "New"},
        plan_change::RemoveStep{"s1"}},
       {"n"},
       "+n,@n,-s1"},
      {"the revision stops at its maximum", {"s1"}, {plan_change::SkipStep{"s1"}}, {"s1"}, "~s1",
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlanStep> steps;
    for (const auto& id : c.before) steps.push_back(edit_step(id));
    auto [job, plan] = running_job(steps, c.revision);
    // The expected revision saturates: 3 becomes 4, but the largest 32-bit value stays, since
    // adding one to it would wrap round to 0.
    const std::uint32_t raised = c.revision == std::numeric_limits<std::uint32_t>::max() ? c.revision : c.revision + 1;
    evaluator.answer = answer(false, c.changes);
    auto outcome = reflect(job, plan);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(step_ids(plan), c.after);
    EXPECT_EQ(plan.revision, raised);
    EXPECT_EQ(read_file(store.root / job.id / "plan.json"), write_plan(plan));
    const auto events = transcript(store, job.id);
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"user_prompt", "plan_updated", "reflection"}));
    EXPECT_EQ(std::get<event::PlanUpdated>(events[1].payload), (event::PlanUpdated{raised, c.summary}));
    // The reflection carries the raised revision too, so the plan has to be renumbered before this
    // event is built; for a case that starts at 3 both events say 4.
    EXPECT_EQ(std::get<event::Reflection>(events[2].payload), (event::Reflection{raised, false, "Notes here."}));
    EXPECT_EQ(*outcome, (IterationOutcome{job.id, JobStatus::running, std::nullopt, std::nullopt, true, false,
                                          std::nullopt, job.budget.iterationsRemaining,
                                          job.budget.dollarsRemainingCents}));
    EXPECT_EQ(stored(store, job.id), job);
  }
  // The edits themselves: the added step whole, only the first s2 skipped, the detail replaced.
  auto [job, plan] = running_job({edit_step("s1"), edit_step("s2"), edit_step("s2")});
  // Changes match on the id alone: the detail edit still finds the first s2 although the change
  // before it has just skipped that step, and the second s2 keeps its status and detail.
  evaluator.answer = answer(false, {plan_change::AddStep{"s1", added}, plan_change::SkipStep{"s2"},
                                    plan_change::UpdateStepDetail{"s2", "Again"}});
  ASSERT_TRUE(reflect(job, plan));
  EXPECT_EQ(plan.steps, (std::vector<PlanStep>{edit_step("s1"), added,
                                               {"s2", "Title s2", "Again", {"read_files"}, PlanStepStatus::skipped, 100},
                                               edit_step("s2")}));
}

TEST_F(Reflection, WithoutChangesOnlyTheReflectionIsRecorded) {
  auto [job, plan] = running_job({edit_step("s1", PlanStepStatus::done), edit_step("s2", PlanStepStatus::failed)});
  const std::string plan_before = read_file(store.root / job.id / "plan.json");
  // With the opening user_prompt this makes 25 events numbered 0 to 24. The last event seen must
  // be number 24, which shows that the evaluator is given the end of the transcript and not its
  // start.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(append_transcript_event(store, job, {event::Resume{}}));
  // Achieved while a step failed: the job goes on as it was, the outcome says achieved.
  evaluator.answer = answer(true);
  auto outcome = reflect(job, plan);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(evaluator.events_seen.size(), kReflectionTailEvents);
  EXPECT_EQ(evaluator.events_seen.back().seq, 24u);
  EXPECT_TRUE(outcome->goal_achieved);
  EXPECT_TRUE(outcome->did_reflect);
  EXPECT_EQ(outcome->status, JobStatus::running);
  EXPECT_FALSE(outcome->paused_reason);
  // With no changes the plan is not rewritten, so the revision in the reflection event stays 3 as
  // well.
  EXPECT_EQ(read_file(store.root / job.id / "plan.json"), plan_before);
  const auto events = transcript(store, job.id);
  EXPECT_EQ(kinds(events).back(), "reflection");
  EXPECT_EQ(std::get<event::Reflection>(events.back().payload), (event::Reflection{3, true, "Notes here."}));
  EXPECT_EQ(stored(store, job.id).status, JobStatus::running);
  EXPECT_TRUE(launched.empty());
}

TEST_F(Reflection, AFinishedPlanEndsTheJobDone) {
  // Intervention asked for too: a finished plan is done all the same.
  auto [job, plan] = running_job({edit_step("s1", PlanStepStatus::done), edit_step("s2", PlanStepStatus::pending)});
  // The change is applied before the job is judged: skipping the pending s2 leaves one step done
  // and one skipped, which counts as finished.
  evaluator.answer = answer(true, {plan_change::SkipStep{"s2"}}, true);
  auto outcome = reflect(job, plan);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (IterationOutcome{job.id, JobStatus::done, std::nullopt, std::nullopt, true, true,
                                        std::nullopt, job.budget.iterationsRemaining,
                                        job.budget.dollarsRemainingCents}));
  const Job on_disk = stored(store, job.id);
  EXPECT_EQ(on_disk, job);
  EXPECT_EQ(on_disk.status, JobStatus::done);
  EXPECT_EQ(on_disk.summary, "Notes here.");
  EXPECT_FALSE(on_disk.waitingReason);
  const auto events = transcript(store, job.id);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"user_prompt", "plan_updated", "reflection", "done"}));
  EXPECT_EQ(std::get<event::Done>(events.back().payload).summary, "Notes here.");
  EXPECT_EQ(on_disk.transcriptCount, 4u);
  EXPECT_EQ(launched, std::vector<std::string>{job.id});
}

TEST_F(Reflection, TheProgramsLauncherRunsTheDiagnosticsQuietly) {
  auto [job, plan] = running_job({edit_step("s1", PlanStepStatus::done)});
  evaluator.answer = answer(true);
  ::testing::internal::CaptureStderr();
  auto outcome = reflect_on_job(store, job, plan, evaluator);
  // The default launcher's work may still be running when the call returns. It has to be waited
  // for before the capture is read, or late output would be missed, and before the temporary home
  // goes away.
  const bool drained = runtime::wait_detached_tasks(std::chrono::seconds(20));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Checked only now because a failed ASSERT leaves the test at once, which before this point
  // would leave stderr captured.
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(drained);
  EXPECT_EQ(outcome->status, JobStatus::done);
}

TEST_F(Reflection, AnEmptyPlanIsNeverDoneAndInterventionWaitsForThePerson) {
  // No steps at all would pass a plain check that every step is finished, so the empty plan needs
  // its own rule: the goal is reported as achieved but the job keeps running.
  auto [empty_job, empty_plan] = running_job({});
  evaluator.answer = answer(true);
  auto empty = reflect(empty_job, empty_plan);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->status, JobStatus::running);
  EXPECT_TRUE(empty->goal_achieved);
  EXPECT_EQ(stored(store, empty_job.id).status, JobStatus::running);

  auto [job, plan] = running_job({edit_step("s1", PlanStepStatus::failed)});
  evaluator.answer = answer(false, {}, true);
  auto outcome = reflect(job, plan);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, JobStatus::waiting_user);
  // Two texts with different uses: paused_reason is a fixed key in the outcome, while the stored
  // waitingReason holds the evaluator's notes.
  EXPECT_EQ(outcome->paused_reason, "user_intervention_needed");
  EXPECT_TRUE(outcome->did_reflect);
  const Job on_disk = stored(store, job.id);
  EXPECT_EQ(on_disk.status, JobStatus::waiting_user);
  EXPECT_EQ(on_disk.waitingReason, "Notes here.");
  // The intervention is in the status alone: no pause event.
  EXPECT_EQ(kinds(transcript(store, job.id)), (std::vector<std::string>{"user_prompt", "reflection"}));
  EXPECT_TRUE(launched.empty());
}

TEST_F(Reflection, APauseOrCancelWhileTheEvaluatorRunsIsKept) {
  struct Case {
    const char* name;
    std::function<Result<Job>(std::string_view)> stop;
    std::vector<PlanChange> changes;
    JobStatus status;
    const char* reason;
    const char* last_event;
  };
  const Case cases[] = {
      {"cancel, with changes", cancel_job, {plan_change::SkipStep{"s1"}}, JobStatus::cancelled, "already_terminal",
       "cancel"},
      {"cancel, without changes", cancel_job, {}, JobStatus::cancelled, "already_terminal", "cancel"},
      {"pause", pause_job, {}, JobStatus::paused, "not_running", "pause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A finished plan with the goal achieved would end done if nothing intervened, so these cases
    // show that the stop takes precedence over that ending.
    auto [job, plan] = running_job({edit_step("s1", PlanStepStatus::done)});
    const std::string plan_before = read_file(store.root / job.id / "plan.json");
    evaluator.answer = answer(true, c.changes);
    evaluator.during = [&c, id = job.id] { ASSERT_TRUE(c.stop(id)); };
    auto outcome = reflect(job, plan);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(runtime::wait_detached_tasks(std::chrono::seconds(20)));
    EXPECT_EQ(*outcome, stop_outcome(stored(store, job.id), c.reason));
    EXPECT_EQ(outcome->status, c.status);
    // The caller's job has to take on the stored state; if it still said running, the caller's
    // next save could undo the stop.
    EXPECT_EQ(job, stored(store, job.id));
    EXPECT_EQ(kinds(transcript(store, job.id)).back(), c.last_event);
    EXPECT_EQ(read_file(store.root / job.id / "plan.json"), plan_before);
    EXPECT_TRUE(launched.empty());
  }
  // The callback refers to the local cases array, while the evaluator belongs to the fixture and
  // outlives the test body.
  evaluator.during = {};
}

TEST_F(Reflection, FailuresWriteNothingMoreThanWasWritten) {
  // The evaluator's error: nothing written.
  auto [job, plan] = running_job({edit_step("s1")});
  const std::string state_before = read_file(store.root / job.id / "state.json");
  const std::string transcript_before = read_file(store.root / job.id / "transcript.jsonl");
  evaluator.answer = fail(upstream_error("auth: credential lookup: none"));
  auto refused = reflect(job, plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ErrorRecord{"upstream", "auth: credential lookup: none"}));
  EXPECT_EQ(read_file(store.root / job.id / "state.json"), state_before);
  EXPECT_EQ(read_file(store.root / job.id / "transcript.jsonl"), transcript_before);

  // The transcript cannot take a line once the plan is saved: the plan stays without its event.
  const stdfs::path transcript_path = store.root / job.id / "transcript.jsonl";
  evaluator.answer = answer(false, {plan_change::SkipStep{"s1"}});
  // The swap waits until the evaluator runs because the transcript has been read by then. Done
  // earlier it would disturb that read, and the test would not reach the append that follows the
  // plan's save. A directory of that name cannot be opened for writing.
  evaluator.during = [&] {
    stdfs::remove(transcript_path);
    stdfs::create_directory(transcript_path);
  };
  auto cut = reflect(job, plan);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, "io");
  EXPECT_TRUE(cut.error().message.starts_with("open " + transcript_path.string() + ": ")) << cut.error().message;
  auto saved = load_plan(store, job.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->revision, 4u);
  EXPECT_EQ(saved->steps.at(0).status, PlanStepStatus::skipped);
  // The count still covers only the user_prompt: a failed append must not raise it, or the stored
  // count would run ahead of the transcript.
  EXPECT_EQ(stored(store, job.id).transcriptCount, 1u);
  evaluator.during = {};
}

TEST(IterationOutcomeJson, WritesTheNineKeysInOrder) {
  // The largest 64-bit unsigned value shows that the cents are written as an unsigned integer; as
  // a double or a signed number the digits would differ.
  IterationOutcome o{"job_1", JobStatus::waiting_user, std::nullopt, std::nullopt, true, false,
                     "user_intervention_needed", 7, 18446744073709551615ull};
  EXPECT_EQ(iteration_outcome_json(o).dump(),
            R"({"job_id":"job_1","status":"waiting_user","step_id":null,"step_status":null,"did_reflect":true,)"
            R"("goal_achieved":false,"paused_reason":"user_intervention_needed","turns_remaining":7,)"
            R"("dollars_remaining_cents":18446744073709551615})");
  o.step_id = "s2";
  o.step_status = PlanStepStatus::done;
  // An empty optional must be written as null with its key kept, so a reader finds the same nine
  // keys whether or not a step ran.
  o.paused_reason.reset();
  const auto j = iteration_outcome_json(o);
  EXPECT_EQ(j["step_id"], "s2");
  EXPECT_EQ(j["step_status"], "done");
  EXPECT_TRUE(j["paused_reason"].is_null());
}

}  // namespace
}  // namespace orrivel::jobs
