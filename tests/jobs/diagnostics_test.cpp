// The diagnostics of an ended job: the record from a job's files, its written form, and the task's
// silence or its one line.
#include <gtest/gtest.h>

#include "bridge/jobs/diagnostics.h"
#include "bridge/jobs/store.h"
#include "bridge/json_strict.h"
#include "store_fixtures.h"

namespace orrivel::jobs {
namespace {

using namespace fixtures;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;

// Time and sequence number stay 0 here, so a test that needs ordered events has to set seq itself.
// The error field is empty, as for a call that worked.
TranscriptEvent action(std::uint64_t tokens_in, std::uint64_t tokens_out, std::uint64_t cents) {
  return {event::Action{"s", "search_web", "q", tokens_in, tokens_out, cents, "obs", std::nullopt}, 0, 0};
}

struct JobDiagnosticsTest : TempHomeTest {
  // The base fixture is constructed before this member, so whatever it sets up is in place when
  // the default store is opened.
  JobStore store = *open_default();

  // Runs the task's preparation with stderr captured. A caller that passes err gets the text to
  // compare; without it the helper itself expects silence, so such a call also checks that nothing
  // was printed.
  std::optional<PreparedJobDiagnostics> prepare(const std::string& id, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto prepared = prepare_job_diagnostics(id, "0.2.76");
    // Reading the text also ends the capture. googletest allows one stderr capture at a time, so
    // this must happen before the next prepare call.
    std::string text = ::testing::internal::GetCapturedStderr();
    if (err) *err = text;
    else EXPECT_EQ(text, "");
    return prepared;
  }
};

TEST(JobDiagnosticsRecord, CountsEventsAndStepsAndWritesTwentyFiveKeysInOrder) {
  Job job;
  job.id = "job_0123456789ab";
  job.status = JobStatus::failed;
  job.classification = JobClass::single_step_job;
  job.origin = JobOrigin::slack;
  job.createdAt = 1000;
  job.updatedAt = 1600;
  Plan plan;
  plan.goalKind = GoalKind::mutate_state;
  // Two done, one failed and one skipped step give the 2, 1 and 1 below. The pending and running
  // steps show up only in stepsPlanned, which is 6.
  for (PlanStepStatus s : {PlanStepStatus::done, PlanStepStatus::done, PlanStepStatus::failed, PlanStepStatus::skipped,
                           PlanStepStatus::pending, PlanStepStatus::running})
    plan.steps.push_back({"s", "t", "d", {}, s, 0});
  // The three actions add up to 600 tokens in, 60 out and 3 cents. One plan update counts as one
  // revision although it carries a 2. Of the three pauses only the exact lower-case
  // user_intervention_needed counts, so userInterventions is 1.
  const std::vector<TranscriptEvent> events = {
      {event::UserPrompt{"secret goal"}, 0, 0},
      action(100, 10, 1),
      action(200, 20, 0),
      action(300, 30, 2),
      {event::PlanUpdated{2, "x"}, 0, 0},
      {event::Reflection{1, false, "n"}, 0, 0},
      {event::Reflection{2, false, "n"}, 0, 0},
      {event::ApprovalRequested{"s", "a"}, 0, 0},
      {event::ApprovalRequested{"s", "b"}, 0, 0},
      {event::ApprovalGranted{"s", "a"}, 0, 0},
      {event::ApprovalDenied{"s", "b"}, 0, 0},
      {event::Pause{"user_intervention_needed"}, 0, 0},
      {event::Pause{"user_request"}, 0, 0},
      {event::Pause{"User_intervention_needed"}, 0, 0},
      {event::Resume{}, 0, 0},
      {event::Failed{"r"}, 0, 0},
  };
  const JobDiagnostics d = job_diagnostics_record(job, plan, events, "0.2.76");
  // The whole text is compared, which pins key order as well as values. The goal text and the raw
  // job id do not occur in it; the id appears only as its hash.
  EXPECT_EQ(write_job_diagnostics(d),
            R"({"schemaVersion":1,"appVersion":"0.2.76","platform":"linux","tenantHash":null,"jobIdHash":"ae6aabc17b15",)"
            R"("classification":"single_step_job","goalKind":"mutate_state","outcome":"failed","origin":"slack",)"
            R"("turns":3,"wallClockSeconds":600,"tokensIn":600,"tokensOut":60,"costCents":3,"stepsPlanned":6,)"
            R"("stepsCompleted":2,"stepsFailed":1,"stepsSkipped":1,"planRevisions":1,"reflectionsRun":2,)"
            R"("approvalsRequested":2,"approvalsGranted":1,"approvalsDenied":1,"userInterventions":1,"loopDetections":0})");
  EXPECT_EQ(orrivel::json::parse_strict(write_job_diagnostics(d))->size(), 25u);

  // The end now lies one second before the start of 1000. The duration must stop at 0 and not wrap
  // to a huge unsigned number.
  job.updatedAt = 999;
  EXPECT_EQ(job_diagnostics_record(job, plan, events, "v").wallClockSeconds, 0u);
  // The hash must be repeatable, change when only the last character of the id does, and consist
  // of 12 lower-case hex digits.
  EXPECT_EQ(job_id_hash("job_0123456789ab"), job_id_hash("job_0123456789ab"));
  EXPECT_NE(job_id_hash("job_0123456789ab"), job_id_hash("job_0123456789ac"));
  EXPECT_EQ(job_id_hash("job_0123456789ac").find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(job_id_hash("job_0123456789ac").size(), 12u);
}

TEST_F(JobDiagnosticsTest, AJobThatHasNotEndedGivesNothingAndSaysNothing) {
  for (JobStatus s : {JobStatus::running, JobStatus::waiting_user, JobStatus::paused, JobStatus::pending})
    EXPECT_FALSE(prepare(put_job(store, s, 100).id)) << job_status_text(s);
}

TEST_F(JobDiagnosticsTest, AnEndedJobIsReadFromItsFilesWithAMissingPlanAsTheEmptyOne) {
  Job job = put_job(store, JobStatus::running, 1600);
  Plan plan;
  plan.goalKind = GoalKind::reactive_watch;
  plan.steps.push_back({"s1", "t", "d", {}, PlanStepStatus::done, 0});
  ASSERT_TRUE(save_plan(store, job.id, plan));
  // The nested condition gives 1, 0 and 2 cents for 100, 200 and 300 tokens, so the sums expected
  // below are 3 cents and 600 tokens.
  for (std::uint64_t tokens : {100, 200, 300}) ASSERT_TRUE(append_transcript_event(store, job, action(tokens, 1, tokens == 300 ? 2 : tokens == 100 ? 1 : 0)));
  job.status = JobStatus::done;
  ASSERT_TRUE(save_job_state(store, job));
  std::optional<PreparedJobDiagnostics> prepared;
  {
    // With the variable unset the built-in origin is used. The inner scope ends this override
    // before the later one sets another origin.
    ScopedEnv default_origin("ORRIVEL_SERVICE_ORIGIN", std::nullopt);
    prepared = prepare(job.id);
  }
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->target, "https://orrivel.studio/api/orrivel/job-diagnostics");
  auto body = *orrivel::json::parse_strict_ordered(prepared->body);
  EXPECT_EQ(body["turns"], 3);
  EXPECT_EQ(body["tokensIn"], 600);
  EXPECT_EQ(body["costCents"], 3);
  EXPECT_EQ(body["goalKind"], "reactive_watch");
  EXPECT_EQ(body["stepsCompleted"], 1);
  EXPECT_EQ(body["outcome"], "done");
  EXPECT_EQ(body["appVersion"], "0.2.76");
  // Neither the goal text nor the raw id may leave in the body.
  EXPECT_EQ(prepared->body.find(job.goal), std::string::npos);
  EXPECT_EQ(prepared->body.find(job.id), std::string::npos);

  // Without a plan file the record falls back to an empty plan: goal kind produce_artifact and no
  // steps. The prepare call below also requires that neither this nor the unreadable transcript
  // prints anything.
  stdfs::remove(store.root / job.id / "plan.json");
  stdfs::remove(store.root / job.id / "transcript.jsonl");
  stdfs::create_directory(store.root / job.id / "transcript.jsonl");  // unreadable: no events
  ScopedEnv origin("ORRIVEL_SERVICE_ORIGIN", "https://maker.example");
  prepared = prepare(job.id);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->target, "https://maker.example/api/orrivel/job-diagnostics");
  body = *orrivel::json::parse_strict_ordered(prepared->body);
  EXPECT_EQ(body["goalKind"], "produce_artifact");
  EXPECT_EQ(body["stepsPlanned"], 0);
  EXPECT_EQ(body["turns"], 0);
}

TEST_F(JobDiagnosticsTest, OnlyTheLast5000EventsAreCounted) {
  Job job = put_job(store, JobStatus::failed, 100);
  std::string lines;
  for (std::uint64_t seq = 1; seq <= 5004; ++seq) {
    // Of 5004 events the last 5000 are numbers 5 to 5004. Reflections 1 to 4 fall outside, number
    // 5 is the one still counted, and 6 to 5004 are the 4999 turns.
    TranscriptEvent e = seq <= 5 ? TranscriptEvent{event::Reflection{1, false, "early"}, 1, seq} : action(1, 1, 0);
    e.seq = seq;
    lines += write_transcript_event(e) + "\n";
  }
  orrivel::testing::write_file(store.root / job.id / "transcript.jsonl", lines);
  auto body = *orrivel::json::parse_strict_ordered(prepare(job.id)->body);
  EXPECT_EQ(body["turns"], 4999);
  EXPECT_EQ(body["reflectionsRun"], 1);
}

TEST_F(JobDiagnosticsTest, AJobOrStoreThatCannotBeReadIsOneLine) {
  std::string err;
  EXPECT_FALSE(prepare("job_000000000000", &err));
  EXPECT_EQ(err, "[job_diag] load job job_000000000000: not_found no job dir: job_000000000000\n");
  // HOME goes away only after the fixture has opened its own store. The preparation opens the
  // store anew, so it now fails there, before it looks for the job.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(prepare("job_000000000000", &err));
  EXPECT_EQ(err, "[job_diag] open_default failed: io HOME/USERPROFILE not set\n");
}

}  // namespace
}  // namespace orrivel::jobs
