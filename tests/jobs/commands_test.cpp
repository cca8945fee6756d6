// The job app commands through the `invoke` driver, on HOMEs the store wrote: each answer and
// what it left in the job's files.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/jobs/store.h"
#include "samples.h"
#include "store_fixtures.h"

namespace orrivel::jobs {
namespace {

using namespace fixtures;
using nlohmann::json;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;

// Tests prepare a job through the store in their own process, run a command with invoke as a
// separate process, then read the files back with stored and transcript. A Job held by the test
// does not follow what a command writes, so it has to be reloaded before it is passed to record or
// set_status again.
struct JobCommands : TempHomeTest {
  // Initialized after the TempHomeTest base is constructed and before SetUp runs, so the home
  // folder has to be in place by the end of the base's constructor.
  JobStore store = *open_default();

  // A job made this way starts with one transcript event, the user prompt with number 0, which the
  // event counts below include.
  Job make(JobStatus status, std::uint64_t updated_at = 1765000000) { return put_job(store, status, updated_at); }

  // The two zeros are in the places of time and number. A test that needs the stored time reads it
  // back from the transcript. A failed ASSERT here ends this helper and not the calling test.
  void record(Job& job, TranscriptPayload payload) {
    auto r = append_transcript_event(store, job, {std::move(payload), 0, 0});
    ASSERT_TRUE(r) << r.error().message;
  }

  // Sets the stored status (and waiting reason) the way the driver would.
  void set_status(Job& job, JobStatus status, std::optional<std::string> reason = std::nullopt) {
    job.status = status;
    // Without a reason argument an earlier waiting reason is cleared, not kept.
    job.waitingReason = std::move(reason);
    ASSERT_TRUE(save_job_state(store, job));
  }

  // Compares the whole answer, so a further member beside kind and message fails too; ordered_json
  // also compares the order of members. Tests that leave the wording open check the kind alone.
  static void expect_error(const Answer& a, const std::string& kind, const std::string& message) {
    EXPECT_EQ(a.exit_code, 1) << a.raw;
    EXPECT_EQ(a.value, (nlohmann::ordered_json{{"kind", kind}, {"message", message}})) << a.raw;
  }
};

// The five jobs are made in neither the order of their times nor that of the answer. The expected
// times 200, 250, 100, 400, 300 do not rise or fall throughout, so time alone cannot produce the
// list.
TEST_F(JobCommands, ListGivesTheStoredJobsInGroupOrderAndSkipsWhatDoesNotLoad) {
  EXPECT_EQ(invoke("jobs_list").raw, "[]");
  make(JobStatus::running, 100);
  make(JobStatus::done, 300);
  make(JobStatus::waiting_user, 200);
  make(JobStatus::paused, 400);
  make(JobStatus::pending, 250);
  // Three entries that are not loadable jobs: a plain file, a directory without state.json and a
  // state.json cut off in the middle. None of them may make the command fail or show up in its
  // answer.
  write_file(store.root / "plain-file", "{}");
  stdfs::create_directories(store.root / "job_without_state");
  write_file(store.root / "job_bad_json" / "state.json", "{\"id\":");
  Answer a = invoke("jobs_list");
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_TRUE(a.value.is_array()) << a.raw;
  // Status and time identify a job here, since the ids are given out when the jobs are made.
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& job : a.value) {
    seen.emplace_back(job["status"].get<std::string>(), job["updatedAt"].get<std::uint64_t>());
    // Beyond the order, each element must be the full record as stored, rendered in the compact
    // form.
    EXPECT_EQ(orrivel::json::dump_compact(job), write_job(stored(store, job["id"].get<std::string>()), Rendering::compact));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"waiting_user", 200}, {"pending", 250}, {"running", 100}, {"paused", 400}, {"done", 300}}));
}

TEST_F(JobCommands, GetAnswersTheCompactRecordWhosePrettyFormIsStateJson) {
  Job job = make(JobStatus::running);
  // A label and a grant are set so that optional parts of the record are present too. The file is
  // written directly, in the form write_job gives by default, which is what the pretty comparison
  // below reads.
  job.label = "Trip";
  job.requestGrant = samples::grant(job.id);
  write_file(store.root / job.id / "state.json", write_job(job));
  Answer a = invoke("jobs_get", id_args(job.id));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  EXPECT_EQ(a.raw, write_job(job, Rendering::compact));
  // Parsing the answer and printing it again must give the bytes of the file, so neither values
  // nor the order of members may change on the way.
  EXPECT_EQ(orrivel::json::dump_pretty(a.value), read_file(store.root / job.id / "state.json"));
  // A parent directory, a path with a separator and an empty id would each lead somewhere other
  // than a job's own directory. They get the same answer as an id that does not exist.
  for (const std::string id : {"..", "a/b", ""}) expect_error(invoke("jobs_get", id_args(id)), "not_found", "no job dir: " + id);
  expect_error(invoke("jobs_get", id_args("job_000000000000")), "not_found", "no job dir: job_000000000000");
  // A job_id of the wrong type is an error of the arguments, not a missing job.
  Answer bad = invoke("jobs_get", {{"args", {{"job_id", 7}}}});
  EXPECT_EQ(bad.value["kind"], "invalid_args") << bad.raw;
}

TEST_F(JobCommands, GetPlanAnswersThePlanOrTheStoresError) {
  Job job = make(JobStatus::running);
  Plan plan;
  plan.goalSummary = "trip";
  plan.goalKind = GoalKind::bounded_enumeration;
  // Filled by position, with text outside ASCII so that the comparison of the raw answer covers
  // that as well.
  plan.steps.push_back({"s1", "Find trains", "Bern to Z\u00fcrich", {"search_web"}, PlanStepStatus::done, 1200});
  plan.revision = 2;
  ASSERT_TRUE(save_plan(store, job.id, plan));
  Answer a = invoke("jobs_get_plan", id_args(job.id));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  EXPECT_EQ(a.raw, write_plan(plan, Rendering::compact));
  // Valid JSON that lacks the members of a plan, so the error arises from reading the plan and not
  // from the JSON syntax.
  write_file(store.root / job.id / "plan.json", "{}");
  Answer broken = invoke("jobs_get_plan", id_args(job.id));
  EXPECT_EQ(broken.value["kind"], "parse") << broken.raw;
  expect_error(invoke("jobs_get_plan", id_args("..")), "not_found", "no job dir: ..");
}

TEST_F(JobCommands, TailGivesTheLastEventsInLineFormWithItsLimitBounded) {
  Job job = make(JobStatus::running);
  // 5003 events after the user prompt, written as the store writes them.
  std::string lines = read_file(store.root / job.id / "transcript.jsonl");
  // Number 0 is the user prompt already in the file, so the file ends up with 5004 lines, the last
  // numbered 5003.
  for (std::uint64_t seq = 1; seq <= 5003; ++seq)
    lines += write_transcript_event({event::ApprovalRequested{"s" + std::to_string(seq), "a\u00e9"}, 1765000000 + seq, seq}) + "\n";
  // Written in one go instead of 5003 appends. state.json is not touched, so the events have to
  // come from the transcript itself.
  write_file(store.root / job.id / "transcript.jsonl", lines);
  // A missing limit and null both mean 50. 0 is raised to 1 and 100000 is lowered to 5000, which
  // the file is just long enough to show.
  const struct {
    json args;
    std::size_t count;
  } cases[] = {
      {{{"job_id", job.id}}, 50},
      {{{"job_id", job.id}, {"limit", nullptr}}, 50},
      {{{"job_id", job.id}, {"limit", 0}}, 1},
      {{{"job_id", job.id}, {"limit", 7}}, 7},
      {{{"job_id", job.id}, {"limit", 100000}}, 5000},
  };
  for (const auto& c : cases) {
    Answer a = invoke("jobs_tail_transcript", {{"args", c.args}});
    ASSERT_EQ(a.exit_code, 0) << a.raw;
    // ASSERT, because the loop below indexes the answer up to this count.
    ASSERT_EQ(a.value.size(), c.count) << c.args;
    for (std::size_t i = 0; i < c.count; ++i) {
      // Events come oldest first and end with the newest. With a limit of 7 the first is 5003 - 7
      // + 1 = 4997; with 5000 it is 4.
      const std::uint64_t seq = 5003 - c.count + 1 + i;
      EXPECT_EQ(orrivel::json::dump_compact(a.value[i]),
                write_transcript_event({event::ApprovalRequested{"s" + std::to_string(seq), "a\u00e9"}, 1765000000 + seq, seq}));
    }
  }
  // Unlike jobs_get, the tail answers an empty list for an unknown id and for an id that is no job
  // name.
  EXPECT_EQ(invoke("jobs_tail_transcript", {{"args", {{"job_id", "job_ffffffffffff"}}}}).raw, "[]");
  EXPECT_EQ(invoke("jobs_tail_transcript", {{"args", {{"job_id", ".."}}}}).raw, "[]");
  // A negative limit is refused, not raised to 1 as 0 is.
  EXPECT_EQ(invoke("jobs_tail_transcript", {{"args", {{"job_id", job.id}, {"limit", -1}}}}).value["kind"], "invalid_args");
}

TEST_F(JobCommands, PauseRecordsAnEventEachTimeAndRefusesAJobThatEnded) {
  // Paused from the start, so neither call changes the status, yet both must leave an event.
  Job job = make(JobStatus::paused);
  for (int i = 0; i < 2; ++i) {
    Answer a = invoke("jobs_pause", id_args(job.id));
    ASSERT_EQ(a.exit_code, 0) << a.raw;
    EXPECT_EQ(a.raw, write_job(stored(store, job.id), Rendering::compact));
    EXPECT_EQ(a.value["status"], "paused");
  }
  const auto events = transcript(store, job.id);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"user_prompt", "pause", "pause"}));
  EXPECT_EQ(events[1].payload, TranscriptPayload(event::Pause{"user_request"}));
  // The prompt has number 0 and the first pause 1.
  EXPECT_EQ(events[2].seq, 2u);

  Job done = make(JobStatus::done);
  // The bytes are compared, so a refused call may not even move the job's update time. The message
  // names the status as "Done", while the stored form is "done".
  const std::string before = read_file(store.root / done.id / "state.json");
  expect_error(invoke("jobs_pause", id_args(done.id)), "invalid", "job " + done.id + " is Done; cannot pause");
  EXPECT_EQ(read_file(store.root / done.id / "state.json"), before);
  EXPECT_EQ(transcript(store, done.id).size(), 1u);
}

// Two processes on one home folder (the application and a driver, here two drivers) pausing and
// resuming one job: every call is written, none fails on the other's files, and the transcript
// holds each event once under its own number.
TEST_F(JobCommands, PausesAndResumesOfTwoProcessesAtOnceAreEachRecordedOnce) {
  // The threads use nothing of this copy but the id; what the calls did is read from the files
  // afterwards.
  const Job job = make(JobStatus::running);
  // Failures are collected and handed back, so that the test thread reports them with the answers.
  // Pause and resume are both accepted on a paused and on a running job, so no interleaving of the
  // two loops gives a call a reason to be refused.
  auto loop = [&job] {
    std::vector<Answer> failed;
    for (int i = 0; i < 50; ++i) {
      Answer a = invoke(i % 2 == 0 ? "jobs_pause" : "jobs_resume", id_args(job.id));
      if (a.exit_code != 0) failed.push_back(std::move(a));
    }
    return failed;
  };
  // std::launch::async is needed: with the default policy the loops could be put off until get and
  // run one after the other, without ever competing.
  auto one = std::async(std::launch::async, loop);
  auto other = std::async(std::launch::async, loop);
  for (auto* side : {&one, &other})
    for (const Answer& a : side->get()) ADD_FAILURE() << a.raw << a.err;
  const Job after = stored(store, job.id);
  const auto events = transcript(store, job.id);
  // One prompt plus 50 calls from each of two sides make 101.
  EXPECT_EQ(after.transcriptCount, 101u);
  ASSERT_EQ(events.size(), after.transcriptCount);
  // Number and position agree for each line, so there is no gap, no double number and no line out
  // of order.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i);
}

// The same action is approved for two steps. Both approvals must be recorded, but the action may
// enter the preapproved list once.
TEST_F(JobCommands, ApprovingAddsTheActionOnceAndRunsDenyingPausesWithTheReason) {
  Job job = make(JobStatus::running);
  for (const char* step : {"s1", "s2"}) {
    record(job, event::ApprovalRequested{step, "send_email_immediately"});
    // An approval is refused unless the job is waiting for the user, so the status has to be set
    // before each call.
    set_status(job, JobStatus::waiting_user, "Approve send_email_immediately?");
    Answer a = invoke("jobs_approve_action", {{"args",
                                               {{"job_id", job.id},
                                                {"step_id", step},
                                                {"action_name", "send_email_immediately"},
                                                {"approve", true}}}});
    ASSERT_EQ(a.exit_code, 0) << a.raw;
    // Reloaded because the next round appends to this job and saves it; the copy from before the
    // command still has the old status and list.
    job = stored(store, job.id);
    EXPECT_EQ(a.raw, write_job(job, Rendering::compact));
    EXPECT_EQ(job.status, JobStatus::running);
    EXPECT_FALSE(job.waitingReason);
  }
  auto preapproved = job.safetyEnvelope.preapproved;
  EXPECT_EQ(std::ranges::count(preapproved, "send_email_immediately"), 1);
  EXPECT_EQ(preapproved.back(), "send_email_immediately");
  // Approving an action extends the preapproved list but takes nothing out of alwaysAsk.
  EXPECT_EQ(job.safetyEnvelope.alwaysAsk, default_safety_envelope().alwaysAsk);
  const auto events = transcript(store, job.id);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"user_prompt", "approval_requested", "approval_granted",
                                                     "approval_requested", "approval_granted"}));
  EXPECT_EQ(events[4].payload, TranscriptPayload(event::ApprovalGranted{"s2", "send_email_immediately"}));
  // The prompt, two requests and two approvals.
  EXPECT_EQ(job.transcriptCount, 5u);

  record(job, event::ApprovalRequested{"s3", "delete_files"});
  // Set without a reason, so the text checked below can come from the denial alone.
  set_status(job, JobStatus::waiting_user);
  Answer denied = invoke("jobs_approve_action", {{"args",
                                                  {{"job_id", job.id},
                                                   {"step_id", "s3"},
                                                   {"action_name", "delete_files"},
                                                   {"approve", false}}}});
  ASSERT_EQ(denied.exit_code, 0) << denied.raw;
  job = stored(store, job.id);
  EXPECT_EQ(job.status, JobStatus::paused);
  EXPECT_EQ(job.waitingReason, "Approval denied for delete_files");
  EXPECT_EQ(std::ranges::count(job.safetyEnvelope.preapproved, "delete_files"), 0);
  EXPECT_EQ(transcript(store, job.id).back().payload, TranscriptPayload(event::ApprovalDenied{"s3", "delete_files"}));

  // A job that is not waiting is refused, and nothing is added to its transcript.
  Job running = make(JobStatus::running);
  expect_error(invoke("jobs_approve_action",
                      {{"args", {{"job_id", running.id}, {"step_id", "s"}, {"action_name", "a"}, {"approve", true}}}}),
               "invalid", "job " + running.id + " not waiting for approval (status=Running)");
  EXPECT_EQ(transcript(store, running.id).size(), 1u);
  // With action_name and approve left out, the call is an argument error and is not read as a
  // denial.
  Answer missing = invoke("jobs_approve_action", {{"args", {{"job_id", running.id}, {"step_id", "s"}}}});
  EXPECT_EQ(missing.value["kind"], "invalid_args") << missing.raw;
}

TEST_F(JobCommands, PendingApprovalIsTheNewestRequestWithoutAnAnswer) {
  Job job = make(JobStatus::running);
  EXPECT_EQ(invoke("jobs_pending_approval", id_args(job.id)).raw, "null");
  // The first pair is answered and the second is not, so the answer has to be s2.
  record(job, event::ApprovalRequested{"s1", "a"});
  record(job, event::ApprovalGranted{"s1", "a"});
  record(job, event::ApprovalRequested{"s2", "b"});
  // Taken from the transcript, since the test does not know which time the store gave the event.
  const std::uint64_t requested_at = transcript(store, job.id).back().ts;
  set_status(job, JobStatus::waiting_user);
  Answer a = invoke("jobs_pending_approval", id_args(job.id));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  // Compared as raw text, which also fixes the names and the order of the members.
  EXPECT_EQ(a.raw, R"({"step_id":"s2","action_name":"b","requested_at":)" + std::to_string(requested_at) +
                       R"(,"job_waiting_user":true})");
  // Paused with the request still open: the request, and the job no longer waiting.
  set_status(job, JobStatus::paused);
  EXPECT_EQ(invoke("jobs_pending_approval", id_args(job.id)).value["job_waiting_user"], false);
  record(job, event::ApprovalDenied{"s2", "b"});
  EXPECT_EQ(invoke("jobs_pending_approval", id_args(job.id)).raw, "null");
  // A newer request for an answered pair is open again.
  record(job, event::ApprovalRequested{"s1", "a"});
  // The pair s1 and "a" was granted earlier, but that answer lies before the new request and does
  // not close it.
  EXPECT_EQ(invoke("jobs_pending_approval", id_args(job.id)).value["step_id"], "s1");
  expect_error(invoke("jobs_pending_approval", id_args("a/b")), "not_found", "no job dir: a/b");
}

TEST_F(JobCommands, ResumeRunsAJobThatHasNotEndedAndRefusesOneThatHas) {
  for (JobStatus status : {JobStatus::paused, JobStatus::running, JobStatus::waiting_user}) {
    Job job = make(status);
    // A reason is set even for the running job, so that in each of the three states there is
    // something for resume to clear.
    set_status(job, status, "Lumivane restarted while this job was running (90s ago).");
    Answer a = invoke("jobs_resume", id_args(job.id));
    ASSERT_EQ(a.exit_code, 0) << a.raw;
    job = stored(store, job.id);
    EXPECT_EQ(a.raw, write_job(job, Rendering::compact));
    EXPECT_EQ(job.status, JobStatus::running);
    EXPECT_FALSE(job.waitingReason);
    // The event is written also when the job was running already.
    EXPECT_EQ(kinds(transcript(store, job.id)), (std::vector<std::string>{"user_prompt", "resume"}));
  }
  for (JobStatus status : {JobStatus::cancelled, JobStatus::done, JobStatus::failed}) {
    Job job = make(status);
    // The message takes the status from fmt_job_status, the form with a capital letter, and not
    // from the stored spelling.
    expect_error(invoke("jobs_resume", id_args(job.id)), "invalid",
                 "job " + job.id + " is " + std::string(fmt_job_status(status)) + "; cannot resume");
  }
  expect_error(invoke("jobs_resume", id_args("..")), "not_found", "no job dir: ..");
}

// Resuming such a job needs three stored bindings and then the owner's credential. Each of the
// first three rows leaves out one binding. The last has them all and reaches the loading of the
// credential, which this platform does not support, so the expected text holds for such a
// platform.
TEST_F(JobCommands, AnOwnerAuthorizedJobIsCheckedInOrderAndStopsAtTheOwnersCredential) {
  Job job = make(JobStatus::paused);
  job.requestGrant = samples::grant(job.id);
  const struct {
    std::optional<std::string> principal, generation, digest;
    std::string kind, message;
  } cases[] = {
      {std::nullopt, "g", "d", "invalid", "job owner principal binding is missing"},
      {"p", std::nullopt, "d", "invalid", "job pairing generation binding is missing"},
      {"p", "g", std::nullopt, "invalid", "job authorization source digest is missing"},
      {"p", "g", std::string(64, 'a'), "io", "load owner credential: wizard_load_credentials is unsupported on this platform"},
  };
  for (const auto& c : cases) {
    job.authorizationOwnerPrincipal = c.principal;
    job.authorizationBindingGeneration = c.generation;
    job.authorizationSourceSha256 = c.digest;
    // Written directly, so each row starts from exactly these bindings.
    write_file(store.root / job.id / "state.json", write_job(job));
    const std::string before = read_file(store.root / job.id / "state.json");
    expect_error(invoke("jobs_resume", id_args(job.id)), c.kind, c.message);
    // A refused resume changes neither state nor transcript. The transcript stays at the one
    // prompt through all rows, which share the job.
    EXPECT_EQ(read_file(store.root / job.id / "state.json"), before);
    EXPECT_EQ(transcript(store, job.id).size(), 1u);
  }
  // An ended job is refused for its status before its authorization is looked at.
  job.status = JobStatus::cancelled;
  // The digest is taken away as well: if the authorization were looked at first, the answer would
  // be the missing digest and not the status.
  job.authorizationSourceSha256.reset();
  write_file(store.root / job.id / "state.json", write_job(job));
  expect_error(invoke("jobs_resume", id_args(job.id)), "invalid", "job " + job.id + " is Cancelled; cannot resume");
}

// A second cancel is no error. It gives the same answer as the first and leaves the same bytes and
// a single cancel event, so a caller can repeat it without effect.
TEST_F(JobCommands, CancelEndsAJobOnceAndReturnsAnEndedJobAsItIs) {
  for (JobStatus status : {JobStatus::paused, JobStatus::waiting_user, JobStatus::running}) {
    Job job = make(status);
    Answer first = invoke("jobs_cancel", id_args(job.id));
    ASSERT_EQ(first.exit_code, 0) << first.raw;
    EXPECT_EQ(first.value["status"], "cancelled");
    const std::string after_first = read_file(store.root / job.id / "state.json");
    EXPECT_EQ(first.raw, write_job(stored(store, job.id), Rendering::compact));
    Answer second = invoke("jobs_cancel", id_args(job.id));
    ASSERT_EQ(second.exit_code, 0) << second.raw;
    EXPECT_EQ(second.raw, first.raw);
    EXPECT_EQ(read_file(store.root / job.id / "state.json"), after_first);
    EXPECT_EQ(kinds(transcript(store, job.id)), (std::vector<std::string>{"user_prompt", "cancel"}));
    // The diagnostics run and say nothing for a job that ended.
    EXPECT_EQ(first.err, "");
  }
  // Cancelling an unknown job is still an error.
  expect_error(invoke("jobs_cancel", id_args("job_123456789abc")), "not_found", "no job dir: job_123456789abc");
}

// Transcripts of long lines of zeros (holes, so the files take no disk) with events before and
// after them: the commands that read a tail find every event, holding no more of the file than
// one window of the store's limit. ru_maxrss of the children is the largest of this test's invoke
// runs so far, so a row past the figure fails the rows after it too.
TEST_F(JobCommands, SparseTranscriptsOfLongLinesAreReadWithinOneWindow) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  const TranscriptEvent prompt{event::UserPrompt{"Tidy the downloads folder"}, 1765000000, 0};
  const TranscriptEvent asked{event::ApprovalRequested{"s1", "delete_files"}, 1765000100, 1};
  const TranscriptEvent acted{event::Action{"s0", "search_web", "q", 1, 2, 0, "seen", std::nullopt}, 1765000200, 2};
  const TranscriptEvent reflected{event::Reflection{1, false, "not yet"}, 1765000300, 3};
  struct Case {
    const char* name;
    std::vector<TranscriptEvent> before;
    // Lengths without the closing newline, which is written separately.
    std::vector<std::uint64_t> zero_lines;  // the lengths of the long lines between them
    std::vector<TranscriptEvent> after;
    std::vector<std::string> tail_kinds;
  };
  // 16 lines of 63 MiB are 1008 MiB in all, so holding them together would show clearly in the
  // peak. The last case is a single byte over 64 MiB. The request for approval lies after the long
  // line in the first case and before the long lines in the others, so a search from the end has
  // to get past them there.
  const Case cases[] = {
      // Past the limit: dropped alone, read back in small pieces.
      {"one line of 1 GiB", {prompt}, {1ull << 30}, {asked, acted}, {"user_prompt", "approval_requested", "action"}},
      // Each under the limit, one after another, so each is held whole in its turn.
      {"16 lines of 63 MiB",
       {prompt, asked},
       std::vector<std::uint64_t>(16, 63 * kMiB),
       {acted, reflected},
       {"user_prompt", "approval_requested", "action", "reflection"}},
      {"one line of 64 MiB + 1",
       {prompt, asked},
       {64 * kMiB + 1},
       {acted, reflected},
       {"user_prompt", "approval_requested", "action", "reflection"}},
  };
  const auto lines_of = [](const std::vector<TranscriptEvent>& events) {
    std::string text;
    for (const auto& e : events) text += write_transcript_event(e) + "\n";
    return text;
  };
  // On Linux ru_maxrss is in KiB, hence the division. For RUSAGE_CHILDREN it is the peak of the
  // largest child that was waited for, not a sum over the children.
  const auto peak_mib = [] {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss / 1024;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = make(JobStatus::waiting_user);
    const stdfs::path path = store.root / job.id / "transcript.jsonl";
    {
      // The file must exist, as there is no O_CREAT; make has written it. O_TRUNC removes the
      // prompt it put there, and the case writes its own. The block closes the descriptor before
      // the first command runs.
      fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      const auto put = [&](std::string_view text, off_t at) {
        ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
      };
      const std::string before = lines_of(c.before);
      put(before, 0);
      off_t at = static_cast<off_t>(before.size());
      for (std::uint64_t length : c.zero_lines) {
        // Moving the offset without writing leaves a hole, which reads as zeros. After N bytes, a
        // line of L zeros has its newline at N + L, and the next line starts at N + L + 1.
        at += static_cast<off_t>(length);
        put("\n", at++);
      }
      put(lines_of(c.after), at);
    }

    // 5 is more than any case has events, so the tail cannot stop early and must go back past the
    // long lines to the prompt. Those lines are no events and do not appear in the answer.
    Answer tail = invoke("jobs_tail_transcript", {{"args", {{"job_id", job.id}, {"limit", 5}}}});
    ASSERT_EQ(tail.exit_code, 0) << tail.raw << tail.err;
    std::vector<std::string> tail_kinds;
    for (const auto& e : tail.value) tail_kinds.push_back(e.value("kind", ""));
    EXPECT_EQ(tail_kinds, c.tail_kinds) << tail.raw;
    // Two lines of 63 MiB at once would already be 126 MiB, so this bound also catches a reader
    // that keeps a line while it reads the next.
    EXPECT_LT(peak_mib(), 120);

    // An action or a reflection after the request is no answer to it, so it is still open in each
    // case.
    Answer pending = invoke("jobs_pending_approval", id_args(job.id));
    EXPECT_EQ(pending.raw,
              R"({"step_id":"s1","action_name":"delete_files","requested_at":1765000100,"job_waiting_user":true})");
    EXPECT_LT(peak_mib(), 120);

    // Cancelling comes last because it ends the job, which would change the job_waiting_user value
    // checked above.
    Answer cancelled = invoke("jobs_cancel", id_args(job.id));
    ASSERT_EQ(cancelled.exit_code, 0) << cancelled.raw << cancelled.err;
    EXPECT_EQ(cancelled.value["status"], "cancelled");
    EXPECT_LT(peak_mib(), 120);
  }
}

}  // namespace
}  // namespace orrivel::jobs
