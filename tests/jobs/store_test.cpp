// The job store on a temporary HOME: the files a new job gets, stamping of appended events, the
// failures and what they leave, the listing order, the summary view, the guarded writes, and the
// store under a killed writer and under a pause racing appends.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/jobs/control.h"
#include "bridge/jobs/store.h"
#include "store_fixtures.h"

namespace orrivel::jobs {
namespace {

using namespace fixtures;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;

// Runs the job store on real files under a temporary HOME and checks both what a call returns and
// what it leaves on disk: bytes, modes and names. A typical test creates a job through the store,
// disturbs one file or permission, makes one call, then compares the caller's record with the
// stored one, since the two can differ after a failure. Guarded writes name the status they expect
// to find, and a mismatch is an outcome, not an error. The last two tests add a second thread and
// a killed child process. Modes are read without following links, and 0 means nothing was found.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct JobStoreTest : TempHomeTest {
  // The base class is constructed before this member, so the store opens under the temporary HOME
  // and not the user's own.
  JobStore store = *open_default();
};

TEST_F(JobStoreTest, OpenDefaultMakesThePrivateRootOrSaysWhyNot) {
  EXPECT_EQ(store.root, home.state_dir() / "jobs");
  EXPECT_EQ(mode_of(home.state_dir()), 0700u);
  EXPECT_EQ(mode_of(store.root), 0700u);
  {
    // The inner block ends this override before the next one begins, so the file written in
    // between goes to the normal test home.
    orrivel::testing::ScopedEnv no_home("HOME", std::nullopt);
    auto none = open_default();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (ErrorRecord{"io", "HOME/USERPROFILE not set"}));
  }
  write_file(home.path() / "file-home" / ".orrivel-studio", "a file where the data directory goes");
  orrivel::testing::ScopedEnv file_home("HOME", (home.path() / "file-home").string());
  auto blocked = open_default();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, "io");
  // The message names the whole path that was asked for, although the obstacle is its parent, a
  // plain file.
  EXPECT_EQ(blocked.error().message,
            "create_dir_all(" + (home.path() / "file-home/.orrivel-studio/jobs").string() + "): Not a directory");
}

TEST_F(JobStoreTest, NewJobsTakeTheBudgetPresetOfTheirClassAndTouchNoFile) {
  // Each budget lists four limits twice: the initial and the remaining amounts are equal because
  // nothing has been spent yet.
  const struct {
    JobClass c;
    JobBudget b;
  } cases[] = {
      {JobClass::quick_reply, {50000, 100, 5, 120, 50000, 100, 5, 120}},
      {JobClass::single_step_job, {75000, 200, 20, 600, 75000, 200, 20, 600}},
      {JobClass::multi_step_job, {250000, 500, 100, 14400, 250000, 500, 100, 14400}},
  };
  for (const auto& c : cases) {
    // Taken before the call so the creation time has a lower bound; the two may be equal, as the
    // clock counts whole seconds.
    const std::uint64_t before = now_secs();
    Job job = new_job("goal", c.c, JobOrigin::telegram);
    EXPECT_EQ(job.budget, c.b);
    EXPECT_EQ(job.status, JobStatus::pending);
    EXPECT_EQ(job.origin, JobOrigin::telegram);
    EXPECT_GE(job.createdAt, before);
    EXPECT_EQ(job.updatedAt, job.createdAt);
    EXPECT_EQ(job.lastHeartbeat, job.createdAt);
    EXPECT_EQ(job.safetyEnvelope, default_safety_envelope());
    EXPECT_EQ(job.transcriptCount, 0u);
    EXPECT_TRUE(job.id.starts_with("job_")) << job.id;
  }
  EXPECT_TRUE(stdfs::is_empty(store.root));
}

TEST_F(JobStoreTest, ACreatedJobHasItsGoalTheEmptyPlanOneEventAndItsRecordAllPrivate) {
  // The final line feed and the characters outside ASCII show that goal.md keeps the goal byte for
  // byte, with nothing trimmed or added.
  const std::string goal = "Plan the trip \u2014 Bern, then Z\u00fcrich\n";
  Job created = *create_job_dir(store, new_job(goal, JobClass::single_step_job, JobOrigin::user_chat));
  const stdfs::path dir = store.root / created.id;
  EXPECT_EQ(created.transcriptCount, 1u);
  EXPECT_EQ(read_file(dir / "goal.md"), goal);
  EXPECT_EQ(read_file(dir / "plan.json"), write_plan(Plan{}));
  // The record handed back is the one on disk, including a transcriptCount of 1 for the prompt
  // event.
  EXPECT_EQ(read_file(dir / "state.json"), write_job(created));
  const auto events = transcript(store, created.id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, TranscriptPayload(event::UserPrompt{goal}));
  EXPECT_EQ(events[0].seq, 0u);
  // The event is stamped before the record is saved, so its time may equal the record's but not
  // pass it.
  EXPECT_LE(events[0].ts, created.updatedAt);
  const std::string lines = read_file(dir / "transcript.jsonl");
  // The goal itself ends in a line feed. Counting just one in the file shows that it was escaped
  // inside the event, which therefore stays on a single line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_TRUE(stdfs::is_directory(dir / "artifacts") && stdfs::is_empty(dir / "artifacts"));
  for (const char* name : {"goal.md", "plan.json", "state.json", "transcript.jsonl"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "artifacts"), 0700u);
  // Files are written under a temporary name and then renamed, so a leftover ".tmp" name would
  // mean a replacement that did not finish.
  for (const auto& e : stdfs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  EXPECT_EQ(load_job(store, created.id).value(), created);
  EXPECT_EQ(load_plan(store, created.id).value(), Plan{});
}

TEST_F(JobStoreTest, CreationStopsAtItsFirstFailureAndLeavesWhatItWrote) {
  // A plain file where the artifacts directory goes.
  Job job = new_job("g", JobClass::quick_reply, JobOrigin::user_chat);
  // Also creates the job's directory, so that making "artifacts" is the step that fails.
  write_file(store.root / job.id / "artifacts", "x");
  auto r = create_job_dir(store, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ErrorRecord{"io", "create_dir_all artifacts: Not a directory"}));
  // The artifacts directory comes before the goal in the order of creation, so a failure there
  // leaves no goal.md.
  EXPECT_FALSE(stdfs::exists(store.root / job.id / "goal.md"));
  // A directory where plan.json goes: goal.md stays, nothing after it is written.
  Job second = new_job("second", JobClass::quick_reply, JobOrigin::user_chat);
  // A file cannot be renamed over a directory, so the plan's last step fails. The transcript and
  // the state come after the plan and are never reached, while the goal written earlier is not
  // rolled back.
  stdfs::create_directories(store.root / second.id / "plan.json" / "inside");
  auto r2 = create_job_dir(store, second);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, "io");
  EXPECT_EQ(r2.error().message, "rename " + (store.root / second.id / "plan.json").string() + ": Is a directory");
  EXPECT_EQ(read_file(store.root / second.id / "goal.md"), "second");
  EXPECT_FALSE(stdfs::exists(store.root / second.id / "transcript.jsonl"));
  EXPECT_FALSE(stdfs::exists(store.root / second.id / "state.json"));
}

TEST_F(JobStoreTest, AppendsAreStampedFromTheRecordsCountAndCountedInItsState) {
  Job job = *create_job_dir(store, new_job("g", JobClass::multi_step_job, JobOrigin::user_chat));
  for (std::uint64_t i = 1; i <= 3; ++i) {
    const std::uint64_t before = now_secs();
    // The two 999 values are placeholders that the store overwrites: the sequence number comes
    // from the record's count, which is 1 after creation, and the time from the clock.
    auto written = append_transcript_event(store, job, {event::Pause{"p"}, 999, 999});
    // Two levels are tested: the outer result is false on an error, the inner one is empty when a
    // guard stopped the write.
    ASSERT_TRUE(written && *written) << (written ? "" : written.error().message);
    EXPECT_EQ((*written)->seq, i);
    EXPECT_GE((*written)->ts, before);
    EXPECT_LE((*written)->ts, job.updatedAt);
    EXPECT_EQ(job.lastHeartbeat, job.updatedAt);
  }
  EXPECT_EQ(job.transcriptCount, 4u);
  // An append updates the caller's record too, so it can be passed to the next append without
  // being loaded again.
  EXPECT_EQ(stored(store, job.id), job);
  const auto events = transcript(store, job.id);
  ASSERT_EQ(events.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(events[i].seq, i);
}

TEST_F(JobStoreTest, AFailedAppendOrReplacementLeavesWhatThePartsSay) {
  Job job = *create_job_dir(store, new_job("g", JobClass::multi_step_job, JobOrigin::user_chat));
  const stdfs::path dir = store.root / job.id;
  // The line cannot be written: the record is unchanged.
  stdfs::remove(dir / "transcript.jsonl");
  // Opening a directory for writing fails, so the append stops before it has changed the count or
  // the times.
  stdfs::create_directory(dir / "transcript.jsonl");
  const Job before = job;
  auto line_failed = append_transcript_event(store, job, {event::Resume{}, 0, 0});
  ASSERT_FALSE(line_failed);
  EXPECT_EQ(line_failed.error().message, "open " + (dir / "transcript.jsonl").string() + ": Is a directory");
  EXPECT_EQ(job, before);
  stdfs::remove(dir / "transcript.jsonl");
  // The line is written but the state cannot be: the caller's record counts it, the file does not.
  write_file(dir / "transcript.jsonl", "");
  // Without write permission on the directory no temporary can be created, but the existing
  // transcript can still be opened and extended. This needs an ordinary user, because root is not
  // held back by the mode.
  stdfs::permissions(dir, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  auto state_failed = append_transcript_event(store, job, {event::Resume{}, 0, 0});
  ASSERT_FALSE(state_failed);
  const std::string& message = state_failed.error().message;
  EXPECT_TRUE(message.starts_with("write " + (dir / "state.tmp-").string())) << message;
  EXPECT_TRUE(message.ends_with(": Permission denied")) << message;
  // The line went in first and the caller's count rose from 1 to 2; the state file could not be
  // replaced and still says 1.
  EXPECT_EQ(job.transcriptCount, 2u);
  EXPECT_EQ(stored(store, job.id).transcriptCount, 1u);
  EXPECT_EQ(transcript(store, job.id).size(), 1u);  // the file was made anew above: this event alone
  // A save that fails still sets the caller's times.
  job.updatedAt = job.lastHeartbeat = 5;
  EXPECT_FALSE(save_job_state(store, job));
  // Gives write permission back so that the temporary home can be cleaned up.
  stdfs::permissions(dir, stdfs::perms::owner_all);
  EXPECT_GT(job.updatedAt, 5u);
  EXPECT_EQ(job.lastHeartbeat, job.updatedAt);
}

TEST_F(JobStoreTest, AJobWithoutItsDirectoryIsNotFoundForItsStateAndAnIoFailureForItsPlan) {
  Job job = *create_job_dir(store, new_job("g", JobClass::multi_step_job, JobOrigin::user_chat));
  stdfs::remove_all(store.root / job.id);
  // Saving a state looks for the directory first and reports the job as missing. Saving a plan
  // goes straight to its temporary file and passes on the system's error. Neither creates the
  // directory again.
  auto saved = save_job_state(store, job);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), (ErrorRecord{"not_found", "no job dir: " + job.id}));
  EXPECT_FALSE(stdfs::exists(store.root / job.id));
  auto plan = save_plan(store, job.id, Plan{});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, "io");
  EXPECT_TRUE(plan.error().message.starts_with("write " + (store.root / job.id / "plan.tmp-").string()))
      << plan.error().message;
  EXPECT_TRUE(plan.error().message.ends_with(": No such file or directory")) << plan.error().message;
  EXPECT_FALSE(stdfs::exists(store.root / job.id));
}

TEST_F(JobStoreTest, AnIdThatNamesNoDirectoryIsNotFoundBeforeAnyFileIsTouched) {
  // Files outside the root that a path built from the id would reach.
  write_file(home.state_dir() / "state.json", write_job(Job{}));
  write_file(home.state_dir() / "plan.json", write_plan(Plan{}));
  const auto outside = std::vector<std::string>{read_file(home.state_dir() / "state.json"),
                                                read_file(home.state_dir() / "plan.json")};
  // The explicit length 5 keeps the zero byte inside the last id; a C string would end at "job".
  // The id "../jobs" would lead back to the root itself.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../jobs", std::string("job\0x", 5)}) {
    const ErrorRecord expected{"not_found", "no job dir: " + id};
    EXPECT_EQ(load_job(store, id).error(), expected) << id;
    EXPECT_EQ(load_plan(store, id).error(), expected) << id;
    EXPECT_EQ(save_plan(store, id, Plan{}).error(), expected) << id;
    Job job;
    job.id = id;
    EXPECT_EQ(save_job_state(store, job).error(), expected) << id;
    EXPECT_EQ(append_transcript_event(store, job, {event::Resume{}, 0, 0}).error(), expected) << id;
    EXPECT_EQ(create_job_dir(store, job).error(), expected) << id;
    // The callback asks for a save, so a check made too late would leave a file behind for the
    // assertions below to find.
    EXPECT_EQ(update_job(store, id, [](Job&) -> Result<JobChange> { return JobChange{.save = true}; }).error(),
              expected)
        << id;
  }
  EXPECT_EQ(read_file(home.state_dir() / "state.json"), outside[0]);
  EXPECT_EQ(read_file(home.state_dir() / "plan.json"), outside[1]);
  EXPECT_TRUE(stdfs::is_empty(store.root));
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "transcript.jsonl"));
}

TEST_F(JobStoreTest, LoadJobTakesWhiteSpaceAfterTheRecordAndNothingElse) {
  Job job = *create_job_dir(store, new_job("g", JobClass::multi_step_job, JobOrigin::user_chat));
  const stdfs::path state = store.root / job.id / "state.json";
  const std::string record = write_job(job);
  const struct {
    std::string tail;
    // A second JSON value after the record is refused even when it is valid by itself, as with
    // "{}" and "1".
    bool loads;
  } cases[] = {{"\n", true}, {" \r\n\t ", true}, {"{}", false}, {"\nx", false}, {"\n1", false}};
  for (const auto& c : cases) {
    write_file(state, record + c.tail);
    auto loaded = load_job(store, job.id);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.tail;
    if (!loaded) {
      EXPECT_EQ(loaded.error().kind, "parse");
      EXPECT_TRUE(loaded.error().message.starts_with("parse state.json: trailing characters")) << loaded.error().message;
    }
  }
  // The byte 0xff cannot occur in UTF-8, so the text is refused as a parse error although its
  // braces and quotes match.
  write_file(state, "{\"id\": \"\xff\"}");
  EXPECT_TRUE(load_job(store, job.id).error().message.starts_with("parse state.json: ")) << load_job(store, job.id).error().message;
  stdfs::remove(state);
  EXPECT_EQ(load_job(store, job.id).error(), (ErrorRecord{"io", "read state.json: No such file or directory"}));
  // An empty array is valid JSON but not a plan; the wrong shape is reported as a parse error too,
  // while a missing file is an io error.
  write_file(store.root / job.id / "plan.json", "[]");
  EXPECT_TRUE(load_plan(store, job.id).error().message.starts_with("parse plan.json: ")) << load_plan(store, job.id).error().message;
  stdfs::remove(store.root / job.id / "plan.json");
  EXPECT_EQ(load_plan(store, job.id).error(), (ErrorRecord{"io", "read plan.json: No such file or directory"}));
}

// A temporary is the writer's own: what another writer left at a temporary name (a killed one's
// half file, a link planted there) is neither read, nor written through, nor removed; the
// start-up sweep takes what is stale.
TEST_F(JobStoreTest, AStaleTemporaryOfAKilledSaveIsLeftAloneAndNeverRead) {
  Job job = *create_job_dir(store, new_job("g", JobClass::multi_step_job, JobOrigin::user_chat));
  const stdfs::path dir = store.root / job.id;
  // The store's own temporaries are named "state.tmp-" plus a suffix, so this name does not
  // collide with them.
  write_file(dir / "state.tmp", "{\"half");
  write_file(home.path() / "precious", "kept");
  // Writing to plan.tmp would go through the link and overwrite "precious", whose content is
  // checked after the save.
  stdfs::create_symlink(home.path() / "precious", dir / "plan.tmp");
  EXPECT_EQ(load_job(store, job.id).value(), job);
  job.label = "labelled";
  ASSERT_TRUE(save_job_state(store, job));
  ASSERT_TRUE(save_plan(store, job.id, Plan{}));
  EXPECT_EQ(stored(store, job.id).label, "labelled");
  EXPECT_EQ(read_file(dir / "state.tmp"), "{\"half");
  EXPECT_EQ(read_file(home.path() / "precious"), "kept");
  EXPECT_TRUE(stdfs::is_symlink(dir / "plan.tmp"));
  // symlink_status does not follow links, so this proves that plan.json is itself a file and not
  // the planted link renamed into place.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dir / "plan.json")));
}

TEST_F(JobStoreTest, ListingIsGroupedThenNewestFirstAndSkipsWhatDoesNotLoad) {
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_jobs(JobStore{home.path() / "missing"}).value().empty());
  // Time alone would order these 400, 300, 250, 200, 100. The expected 200, 250, 100, 400, 300
  // shows that the status group is compared first.
  put_job(store, JobStatus::running, 100);
  put_job(store, JobStatus::done, 300);
  put_job(store, JobStatus::waiting_user, 200);
  put_job(store, JobStatus::paused, 400);
  put_job(store, JobStatus::pending, 250);
  // Three entries to skip: a file instead of a directory, a directory without a record, and a
  // record that does not parse. None of them may fail the whole listing.
  write_file(store.root / "plain-file", "x");
  stdfs::create_directories(store.root / "no-state");
  write_file(store.root / "bad-json" / "state.json", "{not json");
  auto jobs = list_jobs(store).value();
  std::vector<std::pair<JobStatus, std::uint64_t>> seen;
  for (const Job& j : jobs) seen.emplace_back(j.status, j.updatedAt);
  EXPECT_EQ(seen, (std::vector<std::pair<JobStatus, std::uint64_t>>{{JobStatus::waiting_user, 200},
                                                                    {JobStatus::pending, 250},
                                                                    {JobStatus::running, 100},
                                                                    {JobStatus::paused, 400},
                                                                    {JobStatus::done, 300}}));
}

TEST_F(JobStoreTest, JobsEqualInGroupAndTimeKeepTheDirectorysOrder) {
  std::vector<std::string> ids;
  // Three jobs in each of two groups, all with time 500, so nothing but the order in which they
  // were read can separate them.
  for (int i = 0; i < 6; ++i) ids.push_back(put_job(store, i % 2 ? JobStatus::waiting_user : JobStatus::paused, 500).id);
  // A directory is read in no specified order, neither by name nor by creation, so the test reads
  // it itself instead of assuming one. It must not change between this pass and the listing.
  std::vector<std::string> directory_order;
  for (const auto& e : stdfs::directory_iterator(store.root))
    if (e.is_directory()) directory_order.push_back(e.path().filename().string());
  std::vector<std::string> expected;
  for (JobStatus group : {JobStatus::waiting_user, JobStatus::paused})
    for (const std::string& id : directory_order)
      if (stored(store, id).status == group) expected.push_back(id);
  std::vector<std::string> listed;
  const std::vector<Job> jobs = list_jobs(store).value();
  for (const Job& j : jobs) listed.push_back(j.id);
  EXPECT_EQ(listed, expected);
}

TEST_F(JobStoreTest, TheSummaryCutsGoalAndLabelAndSortsItsKeys) {
  Job job = new_job(std::string(300, 'g'), JobClass::quick_reply, JobOrigin::user_chat);
  nlohmann::json summary = job_summary_json(job);
  // The 300 letters become 239 and an ellipsis, 240 characters in all. The job has no label, so
  // the key is left out instead of being null.
  EXPECT_EQ(summary.dump(), R"({"goal":")" + std::string(239, 'g') + "\u2026\",\"id\":\"" + job.id +
                                R"(","status":"pending"})");
  job.goal = std::string(240, 'g');
  // The limit of 120 counts characters, not bytes: 121 is one too many, so 119 are kept and the
  // ellipsis takes the last place. No two-byte character is cut in half.
  job.label = std::string(119, 'l') + "\u00e9\u00e9";  // 121 characters, 123 bytes
  job.status = JobStatus::waiting_user;
  summary = job_summary_json(job);
  EXPECT_EQ(summary["goal"], job.goal);
  EXPECT_EQ(summary["label"], std::string(119, 'l') + "\u2026");
  EXPECT_EQ(summary["status"], "waiting_user");
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"goal", "id", "label", "status"}));
  // Exactly at the limit nothing is cut, just as with the goal of 240 above.
  job.label = std::string(120, 'l');
  EXPECT_EQ(job_summary_json(job)["label"], *job.label);
}

TEST_F(JobStoreTest, AGuardedWriteSeesAChangedStatusWritesNothingAndHandsBackTheStoredRecord) {
  Job job = *create_job_dir(store, new_job("g", JobClass::multi_step_job, JobOrigin::user_chat));
  Job mine = job;
  mine.status = JobStatus::running;
  // The third argument is the status the caller believes is stored. It is still pending, so the
  // change to running is written.
  ASSERT_EQ(save_job_state(store, mine, JobStatus::pending).value(), WriteOutcome::written);
  // Takes no store and finds the job through HOME, so it changes the same files behind the back of
  // the records held here.
  ASSERT_TRUE(pause_job(job.id));
  const std::string state_before = read_file(store.root / job.id / "state.json");
  const auto events_before = transcript(store, job.id);
  Job late = mine;
  late.progress = "step done";
  EXPECT_EQ(save_job_state(store, late, JobStatus::running).value(), WriteOutcome::status_changed);
  // The caller's record is replaced by the stored one, so its own progress text is gone and it
  // sees the pause.
  EXPECT_EQ(late, stored(store, job.id));
  late = mine;
  auto appended = append_transcript_event(store, late, {event::Done{"finished"}, 0, 0}, JobStatus::running);
  // A stopped append is a success with an empty value; testing the outer result alone would
  // mistake it for a written event.
  ASSERT_TRUE(appended);
  EXPECT_FALSE(*appended);
  EXPECT_EQ(late.status, JobStatus::paused);
  EXPECT_EQ(read_file(store.root / job.id / "state.json"), state_before);
  EXPECT_EQ(transcript(store, job.id), events_before);
}

TEST_F(JobStoreTest, AnUpdateThatRefusesOrAsksNothingWritesNothing) {
  Job job = *create_job_dir(store, new_job("g", JobClass::multi_step_job, JobOrigin::user_chat));
  const std::string before = read_file(store.root / job.id / "state.json");
  // The callback changes its record before it refuses, so an unchanged file shows that the change
  // was thrown away.
  auto refused = update_job(store, job.id, [](Job& j) -> Result<JobChange> {
    j.status = JobStatus::done;
    return fail(invalid_error("no"));
  });
  EXPECT_EQ(refused.error(), invalid_error("no"));
  auto nothing = update_job(store, job.id, [](Job& j) -> Result<JobChange> {
    j.label = "in memory only";
    // Asks for neither a save nor an event: the caller gets the changed record back, but the disk
    // keeps the old one.
    return JobChange{};
  });
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->label, "in memory only");
  EXPECT_EQ(read_file(store.root / job.id / "state.json"), before);
  EXPECT_EQ(transcript(store, job.id).size(), 1u);
}

// Every event of the race is in the transcript once, in order, and the pause is what stays.
TEST_F(JobStoreTest, APauseRacingTwoHundredAppendsIsKeptAndSequenceNumbersNeitherSkipNorRepeat) {
  Job job = *create_job_dir(store, new_job("g", JobClass::multi_step_job, JobOrigin::user_chat));
  job.status = JobStatus::running;
  ASSERT_TRUE(save_job_state(store, job));
  std::atomic<int> appended{0};
  std::thread driver([&] {
    // The thread works on its own copy, so the two sides share nothing but the files and the
    // atomic counter.
    Job mine = job;
    for (int i = 0; i < 200; ++i) {
      auto r = append_transcript_event(store, mine, {event::Action{"s", "read_files", "", 1, 1, 0, "ok", {}}, 0, 0},
                                       JobStatus::running);
      // ASSERT_TRUE returns from this lambda only, so the test goes on and still joins the thread.
      ASSERT_TRUE(r) << r.error().message;
      // Empty means the stored status is no longer running: the pause has landed and this writer
      // must stop.
      if (!*r) break;
      ++appended;
    }
  });
  // Waits until 50 events are in, so that the pause meets a busy writer. The bound of 20000 sleeps
  // of 100 microseconds, about two seconds or more, keeps a stuck writer from hanging the test.
  for (int i = 0; i < 20000 && appended < 50; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_TRUE(pause_job(job.id));
  // The files are read only after the writer has ended, so the count and the transcript belong to
  // the same moment.
  driver.join();
  const Job final_job = stored(store, job.id);
  EXPECT_EQ(final_job.status, JobStatus::paused);
  const auto events = transcript(store, job.id);
  ASSERT_EQ(events.size(), final_job.transcriptCount);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i);
  EXPECT_EQ(transcript_event_kind(events.back()), "pause");
  // The 2 stands for the prompt from creation and the pause. With 73 appends there are 75 events,
  // numbered 0 to 74.
  EXPECT_EQ(static_cast<std::size_t>(appended.load()) + 2, events.size());
}

// A child that saves and appends without pause, killed at random moments: every file the store
// reads is still whole, and the next append joins the transcript cleanly.
TEST_F(JobStoreTest, AWriterKilledAtAnyMomentLeavesFilesThatRead) {
  Job job = *create_job_dir(store, new_job("g", JobClass::multi_step_job, JobOrigin::user_chat));
  // A fixed seed repeats the same delays in every run, although the point a child reaches in that
  // time still varies.
  std::srand(42);
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Job mine = *load_job(store, job.id);
      // The loop has no end, so the child never returns into the test framework; only the signal
      // stops it.
      for (std::uint64_t i = 0;; ++i) {
        Plan plan;
        plan.revision = static_cast<std::uint32_t>(i);
        // The long title makes each plan larger, which gives the kill more chance to fall in the
        // middle of a write.
        plan.steps.push_back({"s" + std::to_string(i), std::string(2000, 't'), "d", {}, PlanStepStatus::pending, 1});
        (void)save_plan(store, mine.id, plan);
        mine.progress = std::string(static_cast<std::size_t>(i % 4000), 'p');
        (void)save_job_state(store, mine);
        (void)append_transcript_event(store, mine, {event::Action{"s", "a", "", 1, 1, 0, mine.progress.value(), {}}, 0, 0});
      }
    }
    // Between 2000 and 21999 microseconds, so the kill falls at different points of the child's
    // work.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + std::rand() % 20000));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that no writer is left when the files are read.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto loaded = load_job(store, job.id);
    ASSERT_TRUE(loaded) << round << ": " << loaded.error().message;
    ASSERT_TRUE(load_plan(store, job.id)) << round << ": " << load_plan(store, job.id).error().message;
    Job next = *loaded;
    // Uses no guard and starts from the record just loaded, as a process taking over after the
    // kill would.
    auto r = append_transcript_event(store, next, {event::Resume{}, 0, 0});
    ASSERT_TRUE(r) << r.error().message;
    const auto events = transcript(store, job.id);
    ASSERT_FALSE(events.empty());
    // Finding this event last shows that its line was neither joined to a half-written one nor
    // hidden behind it.
    EXPECT_EQ(events.back().payload, TranscriptPayload(event::Resume{})) << round;
    // An append writes its line before its state, and the kill may fall between the two. The
    // stored count is compared with the caller's record, not with the number of events read.
    EXPECT_EQ(stored(store, job.id).transcriptCount, next.transcriptCount);
  }
}

}  // namespace
}  // namespace orrivel::jobs
