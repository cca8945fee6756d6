// The orchestrator's tick in process on a temporary HOME: the real job and chat stores, a
// recording shell for the events, a worker body that blocks until the test releases it (so the
// set of jobs in flight can be read), and a clock handed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bridge/chats.h"
#include "bridge/clock.h"
#include "bridge/jobs/store.h"
#include "bridge/orchestrator.h"
#include "bridge/runtime.h"
#include "lib/core/shell.h"
#include "store_fixtures.h"

namespace orrivel::orchestrator {
namespace {

namespace stdfs = std::filesystem;
using jobs::HandoffKind;
using jobs::Job;
using jobs::JobStatus;
using jobs::fixtures::put_job;
using jobs::fixtures::stored;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::write_file;

// Checks which stored jobs get a background worker and which job states are posted as notices into
// a chat. OrchestratorTick writes jobs, runs worker_pass with a gated body and reads the shared
// in-flight set while the workers still wait; drain() then opens the gate, waits for the detached
// tasks and empties the set. A test that runs several passes drains between them, since ids left
// behind take places in the window. Handoffs adds chat files, runs handoff_pass and compares the
// chat, the saved state.json and the recorded events. Job times are offsets from this value.
constexpr std::uint64_t kNow = 1'800'000'000;

// Workers that wait for the test, then fail as the driver does on this platform.
class WorkerGate {
 public:
  // The returned body captures this gate, so the gate must outlive each worker; the drain in
  // TearDown sees to that. A worker that starts after release() finds the predicate true and does
  // not block.
  WorkerBody body() {
    return [this](const std::string& id) -> Status {
      std::unique_lock hold(mutex_);
      ran_.push_back(id);
      cv_.wait(hold, [this] { return open_; });
      return fail("upstream", "auth: credential lookup: test");
    };
  }
  void release() {
    {
      // The flag changes under the mutex so that a worker between its check and its sleep cannot
      // miss the wake-up. The lock ends before the notify, leaving the mutex free for the woken
      // workers.
      std::lock_guard hold(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Closes the gate for the next pass. Call it only once the workers have ended: one that has not
  // yet seen the open flag would go back to waiting.
  void reset() {
    std::lock_guard hold(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> ran_;
};

class OrchestratorTick : public ::testing::Test {
 protected:
  // The home member is constructed before SetUp runs, so the default store is opened with the
  // temporary HOME in place.
  void SetUp() override {
    auto opened = jobs::open_default();
    ASSERT_TRUE(opened);
    store = *opened;
  }
  void TearDown() override { drain(); }

  // Lets every worker end and checks that each removed its id.
  void drain() {
    // The gate has to open first, or the wait below would run into its twenty seconds with the
    // workers still blocked.
    gate.release();
    EXPECT_TRUE(runtime::wait_detached_tasks(std::chrono::seconds(20)));
    InFlightJobs& set = in_flight_jobs();
    std::lock_guard hold(set.mutex);
    // Held ids have no worker that would remove them, so they are taken out by hand before the
    // check for an empty set.
    for (const std::string& id : held_) set.ids.erase(id);
    held_.clear();
    EXPECT_TRUE(set.ids.empty());
    // The set is shared by the tests of this process; clearing it keeps a failed check here from
    // spoiling the next pass.
    set.ids.clear();
    gate.reset();
  }
  // Ids in the set as if their workers ran elsewhere.
  void hold_in_flight(int count) {
    InFlightJobs& set = in_flight_jobs();
    std::lock_guard hold(set.mutex);
    for (int i = 0; i < count; ++i) {
      // Remembered in held_ so that drain() can tell these ids from ones a worker failed to
      // remove.
      held_.push_back("job_other" + std::to_string(i));
      set.ids.insert(held_.back());
    }
  }

  // An empty optional stands for a clock that has no time to give; without an argument the pass
  // runs at kNow.
  TickOptions options(std::optional<std::uint64_t> now = kNow) {
    return TickOptions{.now = [now] { return now; }, .worker = gate.body()};
  }

  // A job ready for a worker: pending, quiet for a minute, with one planned step.
  Job ready_job(std::uint64_t updated_at = kNow - 60, std::vector<std::string> depends_on = {}) {
    // The job is stored first because its id names the directory that the rewritten state and the
    // plan go into.
    Job job = put_job(store, JobStatus::pending, updated_at);
    job.dependsOn = std::move(depends_on);
    rewrite(job);
    jobs::Plan plan;
    plan.steps.push_back(jobs::PlanStep{.id = "s1", .title = "Sort", .detail = "Sort the files", .toolAffinity = {}});
    EXPECT_TRUE(jobs::save_plan(store, job.id, plan));
    return job;
  }
  // Replaces state.json directly with what the Job holds, so a test can set any status, timestamp
  // or queue without going through a pass. A stale Job therefore overwrites whatever was saved
  // since it was read.
  void rewrite(const Job& job) { write_file(store.root / job.id / "state.json", jobs::write_job(job)); }

  // Returned as an ordered set, so tests compare which ids run and not the order in which they
  // started.
  std::set<std::string> in_flight() {
    auto ids = in_flight_snapshot();
    return {ids.begin(), ids.end()};
  }

  orrivel::testing::TempHome home;
  jobs::JobStore store;
  WorkerGate gate;

 private:
  std::vector<std::string> held_;
};

// Seven ready jobs are enough to tell the windows apart. Unset, zero, negative, padded and doubly
// signed values give the default of 4, as does 2^64, which no longer fits 64 bits. One leading
// plus is accepted, and 2^64 - 1 is a valid window that lets all seven start.
TEST_F(OrchestratorTick, WorkerWindowComesFromTheEnvironmentAtEveryTick) {
  for (int i = 0; i < 7; ++i) ready_job(kNow - 60 - static_cast<std::uint64_t>(i));
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
      {std::nullopt, 4}, {"0", 4}, {"-1", 4}, {" 5", 4}, {"5 ", 4},
      {"+6", 6},         {"1", 1}, {"++6", 4}, {"18446744073709551616", 4}, {"18446744073709551615", 7},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv window("LUMIVANE_WORKER_WINDOW", value);
    worker_pass(options());
    EXPECT_EQ(in_flight().size(), expected) << (value ? *value : "unset");
    // The test body leaves the job files alone, so once the set is empty the same seven jobs can
    // be picked again for the next value.
    drain();
  }
}

// The default window of 4 is shared with ids already in the set: four held leave no room, two held
// leave room for two of the three ready jobs.
TEST_F(OrchestratorTick, WindowCountsTheWorkersAlreadyInFlight) {
  std::vector<Job> ready;
  for (int i = 0; i < 3; ++i) ready.push_back(ready_job(kNow - 60 - static_cast<std::uint64_t>(i)));
  for (const auto& [held, started] : std::vector<std::pair<int, std::size_t>>{{4, 0}, {2, 2}}) {
    hold_in_flight(held);
    worker_pass(options());
    std::set<std::string> now_running = in_flight();
    // Held and started ids together: 4 + 0, then 2 + 2, so both rounds end at the full window.
    EXPECT_EQ(now_running.size(), static_cast<std::size_t>(held) + started);
    // The walk follows the listing: newest first.
    if (started == 2) {
      EXPECT_TRUE(now_running.contains(ready[0].id) && now_running.contains(ready[1].id));
    }
    drain();
  }
}

// Each dependent job is old enough and has a plan, so only its dependencies can hold it back: one
// that runs, one that is not in the store, or both.
TEST_F(OrchestratorTick, DependenciesMustAllBeDoneJobsOfTheListing) {
  Job blocker = put_job(store, JobStatus::running, kNow - 5);  // fresh heartbeat: not picked itself
  Job waits_on_running = ready_job(kNow - 60, {blocker.id});
  Job waits_on_missing = ready_job(kNow - 61, {"job_000000000000"});
  Job waits_on_both = ready_job(kNow - 62, {blocker.id, "job_000000000000"});
  worker_pass(options());
  EXPECT_TRUE(in_flight().empty());
  drain();

  // With the blocker done, the job that waits on it alone may start. The other two still name an
  // id that the listing does not have, and that does not count as done.
  blocker.status = JobStatus::done;
  rewrite(blocker);
  worker_pass(options());
  EXPECT_EQ(in_flight(), std::set<std::string>{waits_on_running.id});
}

// The limit is inclusive: a job saved exactly 30 seconds before the clock starts, one saved 29
// seconds before does not. A timestamp 600 seconds ahead must count as fresh and not wrap round to
// a huge age in unsigned arithmetic.
TEST_F(OrchestratorTick, HeartbeatMustBeThirtySecondsOld) {
  Job saved_29 = ready_job(kNow - 29);
  Job saved_30 = ready_job(kNow - 30);
  Job future = ready_job(kNow + 600);
  worker_pass(options());
  EXPECT_EQ(in_flight(), std::set<std::string>{saved_30.id});
  drain();
  // Before 1970 nobody is eligible.
  worker_pass(options(std::nullopt));
  EXPECT_TRUE(in_flight().empty());
  drain();
  // One second later the job that was 29 seconds old reaches 30 and joins, while the future one is
  // still 599 seconds ahead.
  worker_pass(options(kNow + 1));
  EXPECT_EQ(in_flight(), (std::set<std::string>{saved_29.id, saved_30.id}));
}

// Each job breaks at most one condition: no steps, a plan that does not parse, or a status that is
// not runnable. Planning counts as runnable beside pending.
TEST_F(OrchestratorTick, OnlyRunnableStatusesWithAPlannedStepGetAWorker) {
  Job empty_plan = put_job(store, JobStatus::pending, kNow - 60);  // the store's new plan has no steps
  Job unreadable = ready_job(kNow - 61);
  write_file(store.root / unreadable.id / "plan.json", "{not json");
  Job planning = ready_job(kNow - 62);
  planning.status = JobStatus::planning;
  rewrite(planning);
  for (JobStatus other : {JobStatus::waiting_user, JobStatus::paused, JobStatus::done, JobStatus::failed}) {
    Job job = ready_job(kNow - 70);
    job.status = other;
    rewrite(job);
  }
  // Wider than the seven jobs made here, so a job that does not start was turned down and not
  // crowded out.
  ScopedEnv window("LUMIVANE_WORKER_WINDOW", "10");
  worker_pass(options());
  EXPECT_EQ(in_flight(), std::set<std::string>{planning.id});
  // Passing over a job without steps leaves its stored status as it was, so it can still start
  // once it has a plan.
  EXPECT_EQ(stored(store, empty_plan.id).status, JobStatus::pending);
}

// Jobs without a plan never start, so they must not fill the window ahead of one that can: the
// planned job's worker is the real driver, which stops at the account credential here.
TEST_F(OrchestratorTick, UnplannedJobsTakeNoPlaceInTheWindow) {
  // The planned job is the oldest and so comes last in the listing. If the four others took
  // places, the default window of 4 would be full before the walk reached it.
  const Job planned = ready_job(kNow - 70);
  for (int i = 0; i < 4; ++i) put_job(store, JobStatus::pending, kNow - 60 + i);  // newer, listed first
  ScopedEnv window("LUMIVANE_WORKER_WINDOW", std::nullopt);
  ::testing::internal::CaptureStderr();
  worker_pass(TickOptions{.now = [] { return std::optional<std::uint64_t>(kNow); }, .worker = {}});
  // The worker writes its failure from a detached task, so the capture may end only after that
  // task has.
  EXPECT_TRUE(runtime::wait_detached_tasks(std::chrono::seconds(20)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[orchestrator] worker " + planned.id + " failed: ")) << err;
  // A single line of output means that just one worker failed, so none of the unplanned jobs was
  // started.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Calls the worker routine directly on the test's thread, with both ids put into the set by hand
// as a pass would have done.
TEST_F(OrchestratorTick, WorkerLogsItsFailureAndLeavesTheSet) {
  {
    InFlightJobs& set = in_flight_jobs();
    std::lock_guard hold(set.mutex);
    set.ids.insert("job_abc");
    set.ids.insert("job_def");
  }
  ::testing::internal::CaptureStderr();
  run_background_worker("job_abc", [](const std::string&) -> Status { return fail("upstream", "auth: nope"); });
  // The log line carries the error's message first and its kind in brackets after it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[orchestrator] worker job_abc failed: auth: nope (upstream)\n");
  // Only the worker's own id goes; the other one stays until its own run ends.
  EXPECT_EQ(in_flight(), std::set<std::string>{"job_def"});
  ::testing::internal::CaptureStderr();
  // Success is silent but must still remove the id, or the job would hold a place in the window
  // for good.
  run_background_worker("job_def", [](const std::string&) -> Status { return {}; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(in_flight().empty());
}

TEST_F(OrchestratorTick, ListingFailureIsLogged) {
  if (::geteuid() == 0) GTEST_SKIP() << "a privileged user reads an unreadable directory";
  ready_job();
  // Without the read bit the directory cannot be listed, while paths below it can still be opened
  // by name.
  stdfs::permissions(store.root, stdfs::perms::owner_write | stdfs::perms::owner_exec);
  shell::RecordingShell app;
  ::testing::internal::CaptureStderr();
  run_tick(app, options());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The mode is put back before the checks, so nothing that runs after them meets the locked
  // directory.
  stdfs::permissions(store.root, stdfs::perms::owner_all);
  EXPECT_TRUE(err.starts_with("[orchestrator] drive tick error: readdir: ")) << err;
  EXPECT_TRUE(err.ends_with(" (io)\n")) << err;
  EXPECT_TRUE(in_flight().empty());
  EXPECT_TRUE(app.events().empty());
}

// ---- The handoff pass ----

class Handoffs : public OrchestratorTick {
 protected:
  // A chat file in the store with one user message.
  stdfs::path put_chat(const std::string& id, std::optional<std::string> project = std::nullopt) {
    chats::Chat chat{.id = id, .title = "Chat", .projectId = project, .createdAt = "2026-12-01T10:00:00Z",
                     .updatedAt = "2026-12-01T10:00:00Z", .messages = {}};
    chats::ChatMessage hello;
    hello.role = "user";
    hello.text = "hello";
    hello.ts = "2026-12-01T10:00:00Z";
    chat.messages.push_back(hello);
    // Chats of a project live under that project's own directory, the others in the common one;
    // the pass has to find both from the chat id alone.
    const stdfs::path dir = project ? home.state_dir() / "projects" / *project / "chats" : home.state_dir() / "chats";
    const stdfs::path path = dir / (id + ".json");
    write_file(path, chats::encode_chat_pretty(chat));
    return path;
  }
  Job chat_job(JobStatus status, std::uint64_t updated_at, const std::string& chat_id,
               std::optional<std::string> reason = std::nullopt) {
    // The job is created without a chat; the chat id and the waiting reason are added by rewriting
    // its state.
    Job job = put_job(store, status, updated_at);
    job.chatId = chat_id;
    job.waitingReason = std::move(reason);
    rewrite(job);
    return job;
  }
  // A chat that does not parse fails the test and yields an empty list, so a size check after it
  // fails too.
  static std::vector<chats::ChatMessage> messages(const stdfs::path& path) {
    auto chat = chats::parse_chat_json(read_file(path));
    EXPECT_TRUE(chat) << path;
    return chat ? chat->messages : std::vector<chats::ChatMessage>{};
  }
  // Reduces the recorded events to job id and kind in the order they were sent, and checks the
  // name of each on the way.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : app.events()) {
      EXPECT_EQ(e.name, "orrivel:task-handoff");
      out.emplace_back(e.payload["jobId"].get<std::string>(), e.payload["kind"].get<std::string>());
    }
    return out;
  }
  // Permission bits do not hold back a process with effective user id 0, so tests that depend on
  // them ask here first.
  static bool privileged() { return ::geteuid() == 0; }

  shell::RecordingShell app;
};

// The wording of the reason picks the kind: a request to confirm, in capitals too, or a "Shall I"
// question asks for approval, while a plain question or no reason asks for input. The event and
// the stored queue spell the same kind differently, so both spellings are listed.
TEST_F(Handoffs, WaitingReasonsChooseApprovalOrInput) {
  const std::string label = "\u201cTidy the downloads folder\u201d";
  struct Case {
    std::optional<std::string> reason;
    std::string kind, stored_kind, message;
  };
  const std::vector<Case> cases = {
      {"Please CONFIRM the upload to Drive", "needsapproval", "needs_approval",
       "\u23f8 Background task " + label + " needs your approval to proceed. Please CONFIRM the upload to Drive"},
      {"Which folder should I use?", "needsinput", "needs_input",
       "\u23f8 Background task " + label + " needs your input to continue. Which folder should I use?"},
      {std::nullopt, "needsinput", "needs_input",
       "\u23f8 Background task " + label + " needs your input to continue."},
      {" Shall I resend the invoice?\n", "needsapproval", "needs_approval",
       "\u23f8 Background task " + label + " needs your approval to proceed. Shall I resend the invoice?"},
  };
  std::vector<Job> made;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string chat_id = "chat-" + std::to_string(i);
    put_chat(chat_id);
    // Each job is one second older than the one before, so the newest-first listing returns them
    // in case order and got[i] belongs to cases[i].
    made.push_back(chat_job(JobStatus::waiting_user, kNow - i, chat_id, cases[i].reason));
  }
  handoff_pass(app);

  const auto got = app.events();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].payload, (nlohmann::json{{"chatId", "chat-" + std::to_string(i)},
                                              {"jobId", made[i].id},
                                              {"kind", cases[i].kind},
                                              {"message", cases[i].message}}));
    const auto msgs = messages(home.state_dir() / "chats" / ("chat-" + std::to_string(i) + ".json"));
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].role, "assistant");
    EXPECT_EQ(msgs[1].text, cases[i].message);
    EXPECT_FALSE(msgs[1].terminalState || msgs[1].receipts || msgs[1].steps || msgs[1].notes);
    const auto state = nlohmann::json::parse(read_file(store.root / made[i].id / "state.json"));
    ASSERT_EQ(state["handoffQueue"].size(), 1u);
    EXPECT_EQ(state["handoffQueue"][0]["kind"], cases[i].stored_kind);
    // The entry is saved already marked as delivered, and the job's own status is not touched by
    // the notice.
    EXPECT_EQ(state["handoffQueue"][0]["delivered"], true);
    EXPECT_EQ(state["status"], "waiting_user");
  }
}

TEST_F(Handoffs, DetailIsTheFirstPresentFieldTrimmedWithoutFallBack) {
  put_chat("c1");
  put_chat("c2");
  put_chat("c3");
  // The blank waiting reason is present, so it wins over the summary; trimmed to nothing, it
  // leaves the notice without a detail.
  Job blank = chat_job(JobStatus::waiting_user, kNow, "c1", "   ");
  blank.summary = "Sorted half of them";
  rewrite(blank);
  Job done = chat_job(JobStatus::done, kNow, "c2");
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks. The summary comes before
  // progress, and the label takes the place of the default name in the quotes.
  done.summary = "\u3000 Sorted 12 files \n";
  done.progress = "ignored";
  done.label = "Downloads";
  rewrite(done);
  Job failed = chat_job(JobStatus::failed, kNow - 1, "c3");
  failed.progress = "step 2 of 3";
  // A failure reason of blanks only counts as absent: the notice goes on to progress and has no
  // "Reason:" in front of it.
  failed.failureReason = " \t";
  rewrite(failed);
  // A failed job's reason comes before every other field.
  put_chat("c4");
  Job exhausted = chat_job(JobStatus::failed, kNow - 2, "c4", "Waiting for nothing");
  exhausted.failureReason = " budget_exhausted\n";
  exhausted.progress = "Compared two of the three trains";
  rewrite(exhausted);
  handoff_pass(app);
  EXPECT_EQ(messages(home.state_dir() / "chats" / "c4.json").back().text,
            "\u26a0 Background task \u201cTidy the downloads folder\u201d couldn't be completed. Reason: budget_exhausted");
  EXPECT_EQ(messages(home.state_dir() / "chats" / "c1.json").back().text,
            "\u23f8 Background task \u201cTidy the downloads folder\u201d needs your input to continue.");
  EXPECT_EQ(messages(home.state_dir() / "chats" / "c2.json").back().text,
            "\u2713 Background task \u201cDownloads\u201d finished. Sorted 12 files");
  EXPECT_EQ(messages(home.state_dir() / "chats" / "c3.json").back().text,
            "\u26a0 Background task \u201cTidy the downloads folder\u201d couldn't be completed. step 2 of 3");
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {blank.id, "needsinput"}, {done.id, "done"}, {failed.id, "failed"}, {exhausted.id, "failed"}}));
}

// The saved queue is what prevents repeats: a kind already in it is not posted again, whatever the
// new reason says, while a new kind adds an entry and a message.
TEST_F(Handoffs, OneEntryPerKindEver) {
  const stdfs::path chat = put_chat("c1");
  Job job = chat_job(JobStatus::waiting_user, kNow, "c1", "Which folder?");
  handoff_pass(app);
  ASSERT_EQ(messages(chat).size(), 2u);
  // Waiting again, for another reason: the kind is already queued.
  job = stored(store, job.id);
  job.waitingReason = "Which file name?";
  rewrite(job);
  const std::string before = read_file(store.root / job.id / "state.json");
  handoff_pass(app);
  EXPECT_EQ(messages(chat).size(), 2u);
  // Equal bytes show that a pass with nothing to add does not change the state file.
  EXPECT_EQ(read_file(store.root / job.id / "state.json"), before);
  EXPECT_EQ(app.events().size(), 1u);
  // Done later: a second kind, a second notice.
  job.status = JobStatus::done;
  job.summary = "All sorted";
  rewrite(job);
  handoff_pass(app);
  ASSERT_EQ(messages(chat).size(), 3u);
  EXPECT_EQ(stored(store, job.id).handoffQueue.size(), 2u);
  EXPECT_EQ(events().back(), (std::pair<std::string, std::string>{job.id, "done"}));
}

// The jobs get older one by one and the deliverable one comes last, so its notice proves that none
// of the earlier failures ends the pass.
TEST_F(Handoffs, ChatsThatAreGoneRefusedOrBrokenAndJobsWithoutOne) {
  const bool chmod_bites = !privileged();
  Job no_chat = put_job(store, JobStatus::done, kNow - 1);
  Job empty_chat = chat_job(JobStatus::done, kNow - 2, "");
  Job deleted = chat_job(JobStatus::done, kNow - 3, "c-deleted");
  Job refused = chat_job(JobStatus::done, kNow - 4, "../escape");
  Job unparsable = chat_job(JobStatus::done, kNow - 5, "c-garbage");
  write_file(home.state_dir() / "chats" / "c-garbage.json", "{\"id\": ");
  Job unreadable = chat_job(JobStatus::done, kNow - 6, "c-locked");
  const stdfs::path locked = put_chat("c-locked");
  // A project chat whose directory takes no new files: the write's temporary file cannot be made.
  const stdfs::path project_chats = home.state_dir() / "projects" / "p1" / "chats";
  Job unwritable = chat_job(JobStatus::done, kNow - 7, "c-readonly");
  const stdfs::path readonly = put_chat("c-readonly", "p1");
  Job fine = chat_job(JobStatus::done, kNow - 8, "c-fine");
  const stdfs::path fine_chat = put_chat("c-fine");
  // The modes change only after all chat files are written, since put_chat has to write into these
  // places itself.
  stdfs::permissions(locked, stdfs::perms::none);
  stdfs::permissions(project_chats, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  const std::string readonly_before = read_file(readonly);

  handoff_pass(app);
  stdfs::permissions(locked, stdfs::perms::owner_read | stdfs::perms::owner_write);
  stdfs::permissions(project_chats, stdfs::perms::owner_all);

  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{fine.id, "done"}}));
  EXPECT_EQ(messages(fine_chat).size(), 2u);
  EXPECT_TRUE(stored(store, no_chat.id).handoffQueue.empty());
  EXPECT_TRUE(stored(store, empty_chat.id).handoffQueue.empty());
  // A chat that no longer exists closes the matter: the entry is saved as delivered without an
  // event, so later ticks do not try again.
  const auto gone = stored(store, deleted.id).handoffQueue;
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].delivered);
  EXPECT_EQ(gone[0].kind, HandoffKind::done);
  // Undelivered entries are not saved: the next tick builds them again.
  for (const Job& job : {refused, unparsable}) EXPECT_TRUE(stored(store, job.id).handoffQueue.empty());
  EXPECT_EQ(read_file(home.state_dir() / "chats" / "c-garbage.json"), "{\"id\": ");
  // These results rest on permission bits, so they are checked only where the bits hold.
  if (chmod_bites) {
    for (const Job& job : {unreadable, unwritable}) EXPECT_TRUE(stored(store, job.id).handoffQueue.empty());
    EXPECT_EQ(messages(locked).size(), 1u);
    EXPECT_EQ(read_file(readonly), readonly_before);
  }

  // Mended chats get their notice at the next tick, the delivered ones nothing more.
  put_chat("c-garbage");
  handoff_pass(app);
  EXPECT_EQ(messages(home.state_dir() / "chats" / "c-garbage.json").size(), 2u);
  EXPECT_EQ(messages(fine_chat).size(), 2u);
  EXPECT_EQ(messages(locked).size(), 2u);
  EXPECT_EQ(messages(readonly).size(), 2u);
}

// The order for one job is chat message, then save, then event. When the save fails the event is
// not sent, and the pass stops before the next job.
TEST_F(Handoffs, FailedSaveEndsThePassWithoutAnyEvent) {
  if (privileged()) GTEST_SKIP() << "a privileged user writes into a read-only directory";
  const stdfs::path first_chat = put_chat("c1");
  const stdfs::path second_chat = put_chat("c2");
  Job first = chat_job(JobStatus::done, kNow, "c1");
  Job second = chat_job(JobStatus::failed, kNow - 1, "c2");
  // The listing's first job cannot be saved.
  stdfs::permissions(store.root / first.id, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  handoff_pass(app);
  stdfs::permissions(store.root / first.id, stdfs::perms::owner_all);

  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(messages(first_chat).size(), 2u);  // posted before the save failed
  EXPECT_TRUE(stored(store, first.id).handoffQueue.empty());
  EXPECT_EQ(messages(second_chat).size(), 1u);  // never visited
  EXPECT_TRUE(stored(store, second.id).handoffQueue.empty());
}

// The pass must add its entry to the job as it is at the time of saving, not write back the copy
// it listed.
TEST_F(Handoffs, SaveKeepsWhatOthersWroteToTheJobMeanwhile) {
  const stdfs::path chat = put_chat("c1");
  Job job = chat_job(JobStatus::done, kNow, "c1");
  std::thread pass;
  {
    // The pass lists the job, then waits for the chat while another writer changes the job.
    chats::ChatLock hold("c1");
    pass = std::thread([this] { handoff_pass(app); });
    // Time for the pass to list the job and reach the chat lock, which was taken before the thread
    // started so that it cannot post early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Job changed = stored(store, job.id);
    changed.progress = "diagnostics attached";
    changed.handoffQueue.push_back({HandoffKind::update, "earlier note", kNow - 100, true});
    rewrite(changed);
  }
  // Joined only after the block has given up the chat lock; joining inside it would wait for a
  // thread that itself waits for the lock.
  pass.join();
  const Job saved = stored(store, job.id);
  EXPECT_EQ(saved.progress, "diagnostics attached");
  ASSERT_EQ(saved.handoffQueue.size(), 2u);
  EXPECT_EQ(saved.handoffQueue[0].kind, HandoffKind::update);
  EXPECT_EQ(saved.handoffQueue[1].kind, HandoffKind::done);
  EXPECT_TRUE(saved.handoffQueue[1].delivered);
  // The entry's time comes from the real clock, since this pass is handed none, so it is compared
  // with now_secs() and a minute of slack.
  EXPECT_GE(saved.handoffQueue[1].ts, now_secs() - 60);
  EXPECT_EQ(messages(chat).size(), 2u);
}

// The page loaded one message, and the notice was added to the file after that. The update must
// keep what lies beyond the loaded count instead of replacing the whole list with the page's two
// messages.
TEST_F(Handoffs, NoticeSurvivesThePagesSaveOfTheChatItLoadedBefore) {
  const stdfs::path path = put_chat("c1");
  chat_job(JobStatus::done, kNow, "c1");
  auto loaded = jobs::fixtures::invoke("chats_load", {{"chatId", "c1"}});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  handoff_pass(app);
  // The page sends what it holds: the loaded message and the person's new one.
  nlohmann::json page_messages = nlohmann::json::array();
  for (const auto& m : loaded.value["messages"]) page_messages.push_back(nlohmann::json::parse(m.dump()));
  page_messages.push_back({{"role", "user"}, {"text", "thanks"}, {"ts", "2026-12-18T05:00:00Z"}});
  // With a loaded count of 1 the stored notice, at index 1, is unknown to the page. It is kept and
  // placed after the page's own messages: hello, thanks, notice.
  auto updated = jobs::fixtures::invoke(
      "chats_update", {{"args", {{"chatId", "c1"}, {"messages", page_messages}, {"loadedMessageCount", 1}}}});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  const auto msgs = messages(path);
  std::vector<std::string> texts;
  for (const auto& m : msgs) texts.push_back(m.text);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "hello");
  EXPECT_EQ(texts[1], "thanks");
  EXPECT_TRUE(texts[2].starts_with("\u2713 Background task")) << texts[2];
}

}  // namespace
}  // namespace orrivel::orchestrator
