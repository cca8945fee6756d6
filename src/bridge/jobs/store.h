// The job store: one directory per job under `~/.orrivel-studio/jobs`, holding `goal.md`,
// `plan.json`, `state.json`, `transcript.jsonl` and an empty `artifacts` directory. Plain files
// and one store lock; no index and no cache, so every listing reads every `state.json`.
//
// Every write (creating a job directory, saving a record or a plan, appending an event, and the
// read-change-write of `update_job`) holds the one store lock from its start to its end, file
// writes included; none of them takes it twice. The lock is a process-wide mutex and, inside it,
// a flock on `jobs/store.lock` (waited for up to 10 s), so a driver running beside the
// application takes turns with it. Readers never take it: `state.json`, `plan.json` and `goal.md`
// are replaced through the writer's own `state.tmp-<16 hex>`, `plan.tmp-…` and `goal.tmp-…` in
// the job's directory (flushed, renamed, the directory flushed), so a reader sees the old or the
// new file whole.
// Files are created 0600, directories 0700.
//
// An id that names no job directory (empty, ".", "..", holding "/" or NUL) fails every operation
// with not_found "no job dir: <id>" before any file is touched. Errors (no operation retries, and
// none removes what it wrote before failing):
//   io        "HOME/USERPROFILE not set"
//   io        "create_dir_all(<dir>): <cause>"       (the root, a job directory)
//   io        "create_dir_all artifacts: <cause>"
//   io        "readdir: <cause>"
//   io        "read state.json: <cause>", "read plan.json: <cause>"
//   parse     "parse state.json: <cause>", "parse plan.json: <cause>"
//   not_found "no job dir: <id>"
//   io        "lock <jobs>/store.lock: <cause>"                      (the lock not had in time)
//   io        "write <tmp>: <cause>", "rename <target>: <cause>"   (a replacement)
//   io        "open <path>: <cause>", "write <path>: <cause>"      (a transcript line)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/jobs.h"

namespace orrivel::jobs {

struct JobStore {
  std::filesystem::path root;
};

// The store of `~/.orrivel-studio/jobs`, created with its missing parents.
Result<JobStore> open_default();

// Every job whose `state.json` loads, ordered by group (waiting_user; pending, planning and
// running; paused; done, failed and cancelled), then by `updatedAt`, newest first; equal jobs keep
// the directory's order. No root gives an empty list; an entry that is not a directory, whose
// name is not UTF-8 or whose job does not load is skipped. Fails only when the root cannot be read.
Result<std::vector<Job>> list_jobs(const JobStore& store);

// Pending, planning or running: a job that a driver may still advance.
bool is_active_job_status(JobStatus status);

// The active jobs of the default store, for a status line: 0 when the store cannot be read.
std::size_t count_active_jobs();

// A new pending job in memory (nothing is written): a fresh id, the budget preset of its class,
// the default safety envelope, every time the same clock reading.
Job new_job(std::string goal, JobClass classification, JobOrigin origin);

// Creates the job's directory (an existing one is reused) and `artifacts`, then writes `goal.md`,
// the empty plan, the user_prompt event (seq 0) and `state.json` with `transcriptCount` 1 and
// `updatedAt` and `lastHeartbeat` from a second clock reading. The first failing step ends it;
// what earlier steps wrote stays.
Result<Job> create_job_dir(const JobStore& store, Job job);

// What a write guarded by an expected status did.
enum class WriteOutcome {
  written,
  // The stored status was another: nothing was written and the caller's record was replaced by
  // the stored one.
  status_changed,
};

// Sets the record's `updatedAt` and `lastHeartbeat` to now (kept even when the rest fails) and
// replaces `state.json`. With `expected`, writes only while the stored status is that one. A job
// without a directory fails with not_found and nothing is created.
Result<WriteOutcome> save_job_state(const JobStore& store, Job& job, std::optional<JobStatus> expected = std::nullopt);

Result<Job> load_job(const JobStore& store, std::string_view id);

// Replaces the job's `plan.json`; a missing job directory fails at the temporary file.
Status save_plan(const JobStore& store, std::string_view id, const Plan& plan);
Result<Plan> load_plan(const JobStore& store, std::string_view id);

// Stamps the event (seq = the record's `transcriptCount`, ts = now), appends its line, then counts
// it and sets `updatedAt` and `lastHeartbeat` from a second clock reading, and replaces
// `state.json`. A failed line leaves the record as it was; a failed replacement leaves the line
// written and the record counting it, while `state.json` keeps the old count. With `expected`,
// nothing is written while the stored status is another: the answer is then none and the caller's
// record is replaced by the stored one.
Result<std::optional<TranscriptEvent>> append_transcript_event(const JobStore& store, Job& job, TranscriptEvent event,
                                                               std::optional<JobStatus> expected = std::nullopt);

// What a change of `update_job` asks for once it has changed the record it was given.
struct JobChange {
  // Recorded with the record as changed so far (which writes `state.json`); none records nothing.
  std::optional<TranscriptPayload> event{};
  // A failed event is passed over instead of ending the update.
  bool ignore_event_failure = false;
  // Changes made after the event; when set, `state.json` is saved after them.
  std::function<void(Job&)> after_event{};
  // Save `state.json` at the end even without `after_event` (and without an event).
  bool save = false;
};

// One read-change-write of a job under one hold of the store lock: loads the job, lets `change`
// change it (an error refuses: nothing is written and the error is returned), records its event,
// applies `after_event` and saves, in that order. Nothing asked for, nothing written. The answer is
// the job as it stands after the update.
using JobChangeFn = std::function<Result<JobChange>(Job&)>;
Result<Job> update_job(const JobStore& store, std::string_view id, const JobChangeFn& change);

// {"goal", "id", "label", "status"} with the keys sorted; the goal cut to 240 characters and the
// label to 120 (a longer text keeps N - 1 characters and "…"); "label" only when the job has one.
nlohmann::json job_summary_json(const Job& job);

// A text longer than `max_chars` scalar values as its first `max_chars` - 1 and "…".
std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace orrivel::jobs
