// The job store's files and its one lock. The public writers take the lock and call the unlocked
// steps below; `update_job` calls the same steps inside one hold, so the lock is never nested.
#include "bridge/jobs/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "bridge/clock.h"
#include "bridge/file_lock.h"
#include "bridge/fsutil.h"
#include "bridge/jobs/internal.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::jobs {
namespace {

namespace stdfs = std::filesystem;

using detail::kStoreFileLimit;

// A function-local static is initialized once, on first use, even with several threads. The mutex
// is not recursive, so code that already holds it must use the unlocked helpers.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

ErrorRecord no_job_dir(std::string_view id) { return not_found_error("no job dir: " + std::string(id)); }

std::error_code errno_error(int err) { return {err, std::generic_category()}; }

// Creates the missing components of `dir` 0700, one level at a time; components that exist are
// left as they are, and `dir` itself must end as a directory.
std::error_code make_private_job_dirs(const stdfs::path& dir) {
  stdfs::path base = dir;
  stdfs::path missing;
  struct stat st {};
  // Climbs until a component exists, collecting the missing tail. If only `/home/u` exists,
  // `/home/u/a/jobs` ends with base `/home/u` and missing `a/jobs`. Because lstat does not follow
  // links, a dangling symlink counts as existing and is not replaced.
  while (!base.empty() && ::lstat(base.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno_error(errno);
    missing = missing.empty() ? base.filename() : base.filename() / missing;
    // The root is its own parent, so without this stop the climb would never end there.
    if (base == base.parent_path()) break;
    base = base.parent_path();
  }
  if (missing.empty()) {
    // Here stat follows links, so a symlink to a directory is accepted while a regular file gives
    // ENOTDIR.
    if (::stat(dir.c_str(), &st) != 0) return errno_error(errno);
    return S_ISDIR(st.st_mode) ? std::error_code{} : errno_error(ENOTDIR);
  }
  return fs::ensure_private_dirs(base, missing);
}

bool is_directory_at(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A writer's hold: this process's mutex, then the file lock that the other processes writing
// this store take (a driver beside the application).
using StoreHold = fs::WriterLock;

// An id outside the rules is refused before either lock is taken, as it always was.
Result<StoreHold> hold_store(const JobStore& store, std::string_view id) {
  if (!names_job_directory(id)) return fail(no_job_dir(id));
  // The mutex comes first, so threads of this process queue on it and only one at a time waits for
  // the file lock. If the file lock fails, returning destroys `hold` and frees the mutex.
  StoreHold hold{std::unique_lock(store_lock()), {}};
  // The root as a new job's own step creates it; what stops that shows in the lock's error.
  if (!is_directory_at(store.root)) (void)make_private_job_dirs(store.root);
  hold.others = TRY(fs::lock_file(store.root / "store.lock"));
  return hold;
}

// One durable replacement through the writer's own temporary ("state.tmp-<16 hex>" for
// "state.json"), 0600; one killed before its rename is left for the start-up sweep.
Status replace_job_file(const stdfs::path& target, std::string_view bytes) {
  fs::DurableWrite options;
  // The temporary sits beside its target, which keeps the rename within one file system; a rename
  // across file systems would fail.
  options.temp_path = fs::writer_temp_path(stdfs::path(target).replace_extension("tmp"));
  options.mode = 0600;
  options.exclusive = true;
  return fs::write_durable(target, bytes, options);
}

// Uses `job.id` as a path component without checking it, so callers must have validated it with
// `names_job_directory` first.
Status write_state_file(const JobStore& store, const Job& job) {
  return replace_job_file(store.root / job.id / "state.json", write_job(job, Rendering::pretty));
}

// Takes no lock, so it serves both plain readers and writers already holding the store. A missing
// directory is not_found, while a directory without a readable `state.json` is an io error.
Result<Job> load_job_unlocked(const JobStore& store, std::string_view id) {
  if (!names_job_directory(id)) return fail(no_job_dir(id));
  const stdfs::path dir = store.root / std::string(id);
  if (!is_directory_at(dir)) return fail(no_job_dir(id));
  auto text = fs::read_file_bounded(dir / "state.json", kStoreFileLimit);
  if (!text) return fail(io_error("read state.json: " + text.error().message()));
  auto job = read_job(*text);
  if (!job) return fail(parse_error("parse state.json: " + job.error().message));
  return job;
}

Status save_unlocked(const JobStore& store, Job& job) {
  const std::uint64_t now = now_secs();
  job.updatedAt = now;
  job.lastHeartbeat = now;
  // The directory is required, never created, so saving a job whose directory is gone does not
  // bring it back.
  if (!names_job_directory(job.id) || !is_directory_at(store.root / job.id)) return fail(no_job_dir(job.id));
  return write_state_file(store, job);
}

Result<TranscriptEvent> append_unlocked(const JobStore& store, Job& job, TranscriptEvent event) {
  if (!names_job_directory(job.id)) return fail(no_job_dir(job.id));
  // The count doubles as the next sequence number: with 3 events recorded, this one gets seq 3 and
  // the count becomes 4. Any seq or ts set by the caller is overwritten.
  event.seq = job.transcriptCount;
  event.ts = now_secs();
  // The line goes first, so `state.json` is not made to count an event whose append failed.
  TRY(append_jsonl_line(store.root / job.id / "transcript.jsonl", event));
  job.transcriptCount += 1;
  const std::uint64_t now = now_secs();
  job.updatedAt = now;
  job.lastHeartbeat = now;
  TRY(write_state_file(store, job));
  return event;
}

// Under the lock: whether the stored job still has the status the caller expects; when it has
// another, the caller's record becomes the stored one.
Result<bool> stored_status_is(const JobStore& store, Job& job, JobStatus expected) {
  Job stored = TRY(load_job_unlocked(store, job.id));
  if (stored.status == expected) return true;
  // Changes the caller made but had not saved are lost here, so it must decide again from the
  // stored record.
  job = std::move(stored);
  return false;
}

Status write_empty_plan(const stdfs::path& dir) {
  return replace_job_file(dir / "plan.json", write_plan(Plan{}, Rendering::pretty));
}

// The list's groups: the person's attention first, then work under way, then paused, then ended.
int list_group(JobStatus status) {
  switch (status) {
    case JobStatus::waiting_user: return 0;
    case JobStatus::pending:
    case JobStatus::planning:
    case JobStatus::running: return 1;
    case JobStatus::paused: return 2;
    case JobStatus::done:
    case JobStatus::failed:
    case JobStatus::cancelled: return 3;
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new status is not placed in a group.
  return 3;
}

JobBudget budget_preset(JobClass classification) {
  struct Preset {
    std::uint64_t tokens, cents;
    std::uint32_t iterations;
    std::uint64_t seconds;
  };
  Preset p{};
  switch (classification) {
    case JobClass::quick_reply: p = {50000, 100, 5, 120}; break;
    case JobClass::single_step_job: p = {75000, 200, 20, 600}; break;
    case JobClass::multi_step_job: p = {250000, 500, 100, 14400}; break;
  }
  // Each limit is given twice, as the remaining and as the initial amount, so a new job has used
  // nothing. A quick_reply starts with 5 of 5 iterations, which makes `taken` 0 in
  // `step_use_number`.
  return JobBudget{p.tokens, p.cents, p.iterations, p.seconds, p.tokens, p.cents, p.iterations, p.seconds};
}

}  // namespace

Result<JobStore> open_default() {
  auto home = home_dir();
  if (!home) return fail(io_error("HOME/USERPROFILE not set"));
  JobStore store{*home / ".orrivel-studio" / "jobs"};
  if (std::error_code ec = make_private_job_dirs(store.root))
    return fail(io_error("create_dir_all(" + store.root.string() + "): " + ec.message()));
  return store;
}

Result<std::vector<Job>> list_jobs(const JobStore& store) {
  std::vector<Job> jobs;
  if (!is_directory_at(store.root)) return jobs;
  std::error_code ec;
  stdfs::directory_iterator it(store.root, ec);
  if (ec) return fail(io_error("readdir: " + ec.message()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends what can be listed
    std::error_code entry_ec;
    // The separate error code lets one unreadable entry be skipped without ending the listing.
    // This also passes over `store.lock`, which lies in the same root.
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    // Reads without the lock, so the list is not one snapshot: jobs may be saved while it is being
    // built, though each record is read whole.
    if (auto job = load_job_unlocked(store, name)) jobs.push_back(std::move(*job));
  }
  // The group outranks time: a running job updated at 100 comes before a paused one updated at
  // 900. The stable sort keeps jobs with equal group and time in directory order.
  std::ranges::stable_sort(jobs, [](const Job& a, const Job& b) {
    const int ga = list_group(a.status), gb = list_group(b.status);
    if (ga != gb) return ga < gb;
    return a.updatedAt > b.updatedAt;
  });
  return jobs;
}

bool is_active_job_status(JobStatus status) {
  return status == JobStatus::pending || status == JobStatus::planning || status == JobStatus::running;
}

// Every failure becomes 0, so callers cannot tell an unreadable store from an idle one. Paused and
// waiting_user jobs are not counted.
std::size_t count_active_jobs() {
  auto store = open_default();
  if (!store) return 0;
  auto all = list_jobs(*store);
  if (!all) return 0;
  return static_cast<std::size_t>(
      std::count_if(all->begin(), all->end(), [](const Job& job) { return is_active_job_status(job.status); }));
}

Job new_job(std::string goal, JobClass classification, JobOrigin origin) {
  const std::uint64_t now = now_secs();
  Job job;
  job.id = new_job_id();
  job.goal = std::move(goal);
  job.status = JobStatus::pending;
  job.classification = classification;
  job.origin = origin;
  job.createdAt = now;
  job.updatedAt = now;
  job.lastHeartbeat = now;
  job.budget = budget_preset(classification);
  job.safetyEnvelope = default_safety_envelope();
  job.runtimeBackend = "agent_session";
  return job;
}

Result<Job> create_job_dir(const JobStore& store, Job job) {
  const StoreHold hold = TRY(hold_store(store, job.id));
  const stdfs::path dir = store.root / job.id;
  if (std::error_code ec = make_private_job_dirs(dir))
    return fail(io_error("create_dir_all(" + dir.string() + "): " + ec.message()));
  if (std::error_code ec = fs::ensure_private_dir(dir / "artifacts"))
    return fail(io_error("create_dir_all artifacts: " + ec.message()));
  // `state.json` is written last because it makes the job loadable. In a new directory, a creation
  // that stops earlier leaves a job that `list_jobs` skips.
  TRY(replace_job_file(dir / "goal.md", job.goal));
  TRY(write_empty_plan(dir));
  TranscriptEvent first{event::UserPrompt{job.goal}, now_secs(), 0};
  // Appended directly because `append_unlocked` would also write `state.json`, which here must
  // wait until the count and times are set.
  TRY(append_jsonl_line(dir / "transcript.jsonl", first));
  job.transcriptCount = 1;
  const std::uint64_t now = now_secs();
  job.updatedAt = now;
  job.lastHeartbeat = now;
  TRY(write_state_file(store, job));
  return job;
}

Result<WriteOutcome> save_job_state(const JobStore& store, Job& job, std::optional<JobStatus> expected) {
  const StoreHold hold = TRY(hold_store(store, job.id));
  if (expected) {
    // The times are set whatever happens next, as for an unguarded save.
    const std::uint64_t now = now_secs();
    job.updatedAt = now;
    job.lastHeartbeat = now;
    // The check reads the status on disk, not `job.status`, which the caller may already have
    // moved to its new value. Check and save share one hold, so no other writer of the store can
    // come between them.
    if (!TRY(stored_status_is(store, job, *expected))) return WriteOutcome::status_changed;
  }
  TRY(save_unlocked(store, job));
  return WriteOutcome::written;
}

Result<Job> load_job(const JobStore& store, std::string_view id) { return load_job_unlocked(store, id); }

Status save_plan(const JobStore& store, std::string_view id, const Plan& plan) {
  // Only the id's form is checked and only the plan is replaced; the job's `updatedAt` stays as it
  // was.
  const StoreHold hold = TRY(hold_store(store, id));
  return replace_job_file(store.root / std::string(id) / "plan.json", write_plan(plan, Rendering::pretty));
}

Result<Plan> load_plan(const JobStore& store, std::string_view id) {
  if (!names_job_directory(id)) return fail(no_job_dir(id));
  // There is no directory check, so an unknown but well-formed id gives the io error for
  // `plan.json` rather than not_found.
  auto text = fs::read_file_bounded(store.root / std::string(id) / "plan.json", kStoreFileLimit);
  if (!text) return fail(io_error("read plan.json: " + text.error().message()));
  auto plan = read_plan(*text);
  if (!plan) return fail(parse_error("parse plan.json: " + plan.error().message));
  return plan;
}

Result<std::optional<TranscriptEvent>> append_transcript_event(const JobStore& store, Job& job, TranscriptEvent event,
                                                               std::optional<JobStatus> expected) {
  const StoreHold hold = TRY(hold_store(store, job.id));
  // An empty optional means the guard did not match; a stored record that cannot be loaded is an
  // error instead.
  if (expected && !TRY(stored_status_is(store, job, *expected))) return std::optional<TranscriptEvent>{};
  return std::optional<TranscriptEvent>(TRY(append_unlocked(store, job, std::move(event))));
}

Result<Job> update_job(const JobStore& store, std::string_view id, const JobChangeFn& change) {
  const StoreHold hold = TRY(hold_store(store, id));
  Job job = TRY(load_job_unlocked(store, id));
  // Runs with the store lock held, so neither `change` nor `after_event` may call a public writer
  // such as `save_job_state`: the mutex would be locked again by its own thread. Plain readers
  // such as `load_plan` are fine.
  JobChange asked = TRY(change(job));
  if (asked.event) {
    // The two zeros are placeholders; `append_unlocked` sets the sequence number and the time.
    auto appended = append_unlocked(store, job, TranscriptEvent{std::move(*asked.event), 0, 0});
    if (!appended && !asked.ignore_event_failure) return fail(appended.error());
  }
  if (asked.after_event) asked.after_event(job);
  // An event alone needs no further save, since appending it already wrote the record. With
  // neither event, `after_event` nor `save`, whatever `change` did exists only in the returned
  // job.
  if (asked.after_event || asked.save) TRY(save_unlocked(store, job));
  return job;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  if (text::scalar_count(text) <= max_chars) return std::string(text);
  if (max_chars == 0) return {};
  // One place is kept for the ellipsis: "abcdef" cut to 4 gives "abc…", and a limit of 1 gives
  // just "…". Counting scalar values rather than bytes avoids splitting a UTF-8 sequence.
  std::string out(text::cut_scalars(text, max_chars - 1));
  out += "\u2026";
  return out;
}

nlohmann::json job_summary_json(const Job& job) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = job.id;
  out["status"] = std::string(job_status_text(job.status));
  // Uses the stored plain goal; a sealed owner text is not opened for a summary.
  out["goal"] = truncate_chars(job.goal, 240);
  if (job.label) out["label"] = truncate_chars(*job.label, 120);
  return out;
}

}  // namespace orrivel::jobs
