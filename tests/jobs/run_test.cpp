// Job runs on request through the `invoke` driver: jobs_run on this platform, and the test command
// that stands a fixed account token in for the credential store, against a loopback HTTPS stand-in
// of the model proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/jobs/store.h"
#include "bridge/model_client.h"
#include "model_proxy_fixture.h"
#include "store_fixtures.h"
#include "support/loopback_server.h"

namespace orrivel::jobs {
namespace {

using namespace fixtures;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;

class JobRuns : public fixtures::ModelProxyTest {
 protected:
  // Without a queued evaluation the stand-in fails, as a proxy with nothing to say would.
  JobRuns() { when_empty_.status = 500; }
  // The evaluation is JSON held as a string inside the proxy's reply, so it is encoded twice and
  // arrives as the text of output_text.
  void evaluator_replies(std::string text) { reply(200, nlohmann::json{{"output_text", text}}.dump()); }

  // A pending job with a three-step plan written to it.
  Job three_step_job() {
    Job job = *create_job_dir(store_, new_job("Compare trains", JobClass::multi_step_job, JobOrigin::user_chat));
    Plan plan{"Trains", GoalKind::produce_artifact, {}, 1};
    for (const char* id : {"s1", "s2", "s3"})
      plan.steps.push_back({id, std::string("Title ") + id, "Detail", {"search_web"}, PlanStepStatus::pending, 400});
    EXPECT_TRUE(save_plan(store_, job.id, plan));
    return job;
  }
  // Joins state, plan and transcript into one string, so a single comparison before and after a
  // call catches a change to any of them.
  std::string files(const std::string& id) {
    return read_file(store_.root / id / "state.json") + read_file(store_.root / id / "plan.json") +
           read_file(store_.root / id / "transcript.jsonl");
  }
  // The job id goes in the inner args object, the token and the step reply beside it. Without a
  // step reply the key is left out altogether, and the steps then produce no output.
  static nlohmann::json run_args(const std::string& id, std::optional<std::string> step_reply = std::nullopt) {
    nlohmann::json args{{"args", {{"job_id", id}}}, {"token", "tok-run-test"}};
    if (step_reply) args["stepReply"] = *step_reply;
    return args;
  }
  // The ordered type keeps the keys as inserted, which matters because the result is compared as
  // raw text. Both budget figures come from the job given, so it has to be the job as stored after
  // the run.
  static std::string outcome_text(const Job& job, const std::string& status, bool reflected, bool goal,
                                  const std::string& reason) {
    nlohmann::ordered_json o{{"job_id", job.id},
                             {"status", status},
                             {"step_id", nullptr},
                             {"step_status", nullptr},
                             {"did_reflect", reflected},
                             {"goal_achieved", goal},
                             {"paused_reason", reason.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(reason)},
                             {"turns_remaining", job.budget.iterationsRemaining},
                             {"dollars_remaining_cents", job.budget.dollarsRemainingCents}};
    return o.dump();
  }

  JobStore store_ = *open_default();
  ScopedEnv commands_{"ORRIVEL_INVOKE_TEST_COMMANDS", "1"};
};

TEST_F(JobRuns, OnThisPlatformNoIterationRunsAndTheJobIsUntouched) {
  const Job job = three_step_job();
  const std::string before = files(job.id);
  for (const nlohmann::json& args : {nlohmann::json{{"args", {{"job_id", job.id}}}},
                                     nlohmann::json{{"args", {{"job_id", job.id}, {"max_turns", nullptr}}}}}) {
    Answer a = invoke("jobs_run", args);
    EXPECT_EQ(a.exit_code, 1) << a.raw;
    EXPECT_EQ(a.raw, R"({"kind":"upstream","message":"auth: credential lookup: WizardError { kind: \"platform_unsupported\", )"
                     R"(message: \"wizard_load_credentials is unsupported on this platform\" }"})");
  }
  EXPECT_EQ(invoke("jobs_run", {{"args", {{"max_turns", 2}}}}).exit_code, 1);
  EXPECT_EQ(files(job.id), before);
  // The credential lookup fails before anything is sent, so the proxy sees no request.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(JobRuns, WithoutAnAgentRuntimeTheThirdEmptyStepFailsTheJob) {
  const Job job = three_step_job();
  // Two evaluations are enough for three steps: s1 and s2 come back empty and are each followed by
  // a reflection, while the third empty step fails the job at once. That is also why the final
  // outcome reports no reflection.
  evaluator_replies(R"({"goal_achieved":false,"notes":"Try the next step."})");
  evaluator_replies(R"({"goal_achieved":false,"notes":"Try the last step."})");
  Answer a = invoke("test_jobs_run", run_args(job.id));
  ASSERT_EQ(a.exit_code, 0) << a.raw << a.err;
  const std::string reason =
      "The agent produced no output 3 times in a row. Last error: platform_unsupported: agent runtime is only wired "
      "for macOS + Windows in v0";
  const Job after = stored(store_, job.id);
  EXPECT_EQ(a.raw, outcome_text(after, "failed", false, false, reason));
  EXPECT_EQ(after.failureReason, reason);
  // Three steps and two reflections cost 3 iterations, so a reflection that follows a step is not
  // charged again. Steps without output leave the tokens alone.
  EXPECT_EQ(after.budget.iterationsRemaining, job.budget.iterationsRemaining - 3);
  EXPECT_EQ(after.budget.tokensRemaining, job.budget.tokensRemaining);
  ASSERT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(server_->requests()[0].header("Authorization"), "Bearer tok-run-test");
  const Plan plan = *load_plan(store_, job.id);
  EXPECT_EQ(plan.steps[0].status, PlanStepStatus::failed);
  EXPECT_EQ(plan.steps[1].status, PlanStepStatus::failed);
  // The third step keeps the status it had when it was started, since the job ended on it.
  EXPECT_EQ(plan.steps[2].status, PlanStepStatus::running);
  EXPECT_EQ(kinds(transcript(store_, job.id)),
            (std::vector<std::string>{"user_prompt", "action", "reflection", "action", "reflection", "action", "failed"}));
}

TEST_F(JobRuns, StepsThatAnswerAndAReplyThatReachesTheGoalEndTheJobDone) {
  const Job job = three_step_job();
  // A single evaluation serves all three steps: those that answer run on without a reflection
  // between them, and the evaluator is asked once, at the end.
  evaluator_replies(R"({"goal_achieved":true,"notes":"All three trains compared."})");
  Answer a = invoke("test_jobs_run", run_args(job.id, "Done."));
  ASSERT_EQ(a.exit_code, 0) << a.raw << a.err;
  const Job after = stored(store_, job.id);
  EXPECT_EQ(a.raw, outcome_text(after, "done", true, true, ""));
  EXPECT_EQ(after.summary, "All three trains compared.");
  EXPECT_EQ(after.answer, "Done.");
  // The three steps carry 400 each, which makes the 1200 taken here.
  EXPECT_EQ(after.budget.tokensRemaining, job.budget.tokensRemaining - 1200);
  EXPECT_EQ(server_->requests().size(), 1u);
  const Plan plan = *load_plan(store_, job.id);
  for (const PlanStep& s : plan.steps) EXPECT_EQ(s.status, PlanStepStatus::done) << s.id;
}

// With nothing left to run every iteration reflects; the budget bounds those model calls too.
TEST_F(JobRuns, ReflectionsWithoutAStepSpendTheIterationBudget) {
  // Replaces the fixture's failing default with a reply that does not run out, so the number of
  // requests is limited by the job's budget and not by the queue.
  when_empty_ = {};
  when_empty_.body = nlohmann::json{{"output_text", R"({"goal_achieved":false,"notes":"Keep going."})"}}.dump();
  // Neither status is pending, so no step can be picked and reflection is all an iteration can do.
  for (const PlanStepStatus left : {PlanStepStatus::failed, PlanStepStatus::running}) {
    SCOPED_TRACE(static_cast<int>(left));
    Job job = *create_job_dir(store_, new_job("Compare trains", JobClass::multi_step_job, JobOrigin::user_chat));
    // A small budget, so the run's bound of 200 is far beyond it.
    job.budget.iterationsRemaining = 6;
    ASSERT_TRUE(save_job_state(store_, job));
    Plan plan{"Trains", GoalKind::produce_artifact, {}, 1};
    plan.steps.push_back({"s1", "Title", "Detail", {"search_web"}, left, 400});
    ASSERT_TRUE(save_plan(store_, job.id, plan));
    const std::size_t before = server_->requests().size();
    // The second run meets a job that has already failed and must send nothing: 6 requests over
    // both runs, not 12.
    for (int run = 0; run < 2; ++run) {
      nlohmann::json args = run_args(job.id);
      args["args"]["max_turns"] = 200;
      const Answer a = invoke("test_jobs_run", args);
      ASSERT_EQ(a.exit_code, 0) << a.raw << a.err;
    }
    // The server's request list grows across both statuses, hence the difference. The local job
    // still holds the starting budget of 6, because the driver works on the stored copy.
    EXPECT_EQ(server_->requests().size() - before, job.budget.iterationsRemaining);
    const Job after = stored(store_, job.id);
    EXPECT_EQ(after.status, JobStatus::failed);
    EXPECT_EQ(after.failureReason, "budget_exhausted");
    EXPECT_EQ(after.budget.iterationsRemaining, 0u);
  }
}

// Two processes on one home folder driving one job at once (the application and a driver): each
// step runs once, whichever process took it, and the job ends done with every step done. The
// evaluator stand-in reads the plan as stored and calls the goal reached once every step is.
TEST_F(JobRuns, TwoProcessesDrivingOneJobRunEachStepOnceAndEndItDone) {
  Job job = *create_job_dir(store_, new_job("Sort the receipts", JobClass::multi_step_job, JobOrigin::user_chat));
  Plan plan{"Receipts", GoalKind::produce_artifact, {}, 1};
  for (int i = 1; i <= 12; ++i)
    plan.steps.push_back({"s" + std::to_string(i), "Title", "Detail", {"search_web"}, PlanStepStatus::pending, 100});
  ASSERT_TRUE(save_plan(store_, job.id, plan));
  // A handler instead of queued replies, since the number and order of evaluations depend on how
  // the two drivers interleave. A plan that cannot be loaded counts as not done, so the goal is
  // not declared by mistake.
  server_->set_handler([this, id = job.id](const orrivel::testing::HttpRequest&) {
    auto stored_plan = load_plan(store_, id);
    const bool all_done = stored_plan && std::ranges::all_of(stored_plan->steps, [](const PlanStep& s) {
                            return s.status == PlanStepStatus::done;
                          });
    orrivel::testing::HttpResponse r;
    r.status = 200;
    r.body = nlohmann::json{{"output_text", nlohmann::json{{"goal_achieved", all_done}, {"notes", "Checked."}}.dump()}}
                 .dump();
    return r;
  });
  nlohmann::json args = run_args(job.id, "Done.");
  // Enough for either driver to run all 12 steps alone, should the other get none.
  args["args"]["max_turns"] = 40;
  // The async policy puts both calls on their own threads. The default policy could put them off
  // until get(), and they would run one after the other with nothing contended.
  auto one = std::async(std::launch::async, [&] { return invoke("test_jobs_run", args); });
  auto other = std::async(std::launch::async, [&] { return invoke("test_jobs_run", args); });
  for (const Answer& a : {one.get(), other.get()}) EXPECT_EQ(a.exit_code, 0) << a.raw << a.err;
  EXPECT_EQ(stored(store_, job.id).status, JobStatus::done);
  const Plan after = load_plan(store_, job.id).value_or(Plan{});
  ASSERT_EQ(after.steps.size(), 12u);
  for (const PlanStep& s : after.steps) EXPECT_EQ(s.status, PlanStepStatus::done) << s.id;
  const auto events = kinds(transcript(store_, job.id));
  // One action event per step: a step taken by both drivers would push the count past 12.
  EXPECT_EQ(std::count(events.begin(), events.end(), "action"), 12);
}

}  // namespace
}  // namespace orrivel::jobs
