// The orchestrator: the background task that keeps jobs moving when nobody else drives them and
// tells the person, in the job's chat, when a job needs them or has ended.
//
// Each tick has two passes over the job store:
//  - the worker pass starts a worker (`run_background_worker`, on the worker pool) for each job
//    that is ready and not already driven, up to the worker window;
//  - the handoff pass queues one notice per kind on each chat job that waits, is done or failed,
//    appends every undelivered notice to the job's chat as an assistant message and announces it
//    to the pages with the event "orrivel:task-handoff" {chatId, jobId, kind, message}.
//
// The orchestrator never changes a job's status and never runs a step. The only member of a job
// it writes is `handoffQueue`, through `update_job`: the job is re-read under the store lock, so a
// driver's or a command's write between the listing and the save is kept, and an entry already
// stored is not added twice. A chat is read, changed and written under its `ChatLock`, so only its
// current messages gain the notice. The event's members are sorted (the pages read them by name).
//
// Nothing here fails to its caller: what goes wrong is dropped or logged on standard error:
//   "[orchestrator] drive tick error: <message> (<kind>)"        the worker pass cannot list jobs
//   "[orchestrator] worker <job id> failed: <message> (<kind>)"  a worker's driver run failed
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "bridge/jobs.h"

namespace orrivel::shell {
class AppShell;
}

namespace orrivel::orchestrator {

inline constexpr std::string_view kHandoffEvent = "orrivel:task-handoff";
// The count both variables fall back to, and the wait before the first tick.
inline constexpr std::uint64_t kDefaultCount = 4;
inline constexpr std::chrono::seconds kFirstTickDelay{15};
// How old a job's heartbeat must be before a worker is started for it.
inline constexpr std::uint64_t kHeartbeatQuietSecs = 30;

// An unsigned decimal with one optional leading "+" and nothing else (no space, no sign "-", at
// most the 64-bit range); a missing, malformed or zero value gives 4. No upper bound.
std::uint64_t parse_count(const char* raw);
// LUMIVANE_WORKER_WINDOW, read at every tick.
std::uint64_t worker_window();
// LUMIVANE_ORCHESTRATOR_TICK_SECS, read once by the start-up.
std::uint64_t tick_interval_secs();

// The ids of jobs whose worker runs, behind one lock: added by the worker pass before the worker
// is spawned, removed by the worker when it ends, whatever its result.
struct InFlightJobs {
  std::mutex mutex;
  std::set<std::string> ids;
};
InFlightJobs& in_flight_jobs();
// A copy of the ids, taken under the lock.
std::vector<std::string> in_flight_snapshot();

// What a worker runs for its job: by default `jobs::run_job_iterations` with no limit of its own.
using WorkerBody = std::function<Status(const std::string& job_id)>;
Status run_job_driver(const std::string& job_id);

// One worker: runs the body, logs its failure, removes the id from the set.
void run_background_worker(const std::string& job_id, const WorkerBody& body = run_job_driver);

// What a tick reads from outside, replaceable by tests.
struct TickOptions {
  // Unix seconds; none when the clock reads before 1970 (then nobody is eligible). Empty: the
  // system clock.
  std::function<std::optional<std::uint64_t>()> now{};
  // The worker's body, run on the worker pool (runtime::spawn_detached).
  WorkerBody worker{};
};

// The worker pass: eligibility (pending, planning or running; every dependency a listed done job;
// heartbeat at least 30 s old, a future one counting 0; not in flight; a plan that reads and has
// steps), the window counting only eligible jobs, then the spawns, all under the set's lock.
void worker_pass(const TickOptions& options = {});
// The handoff pass (see above); events go to `app` after the last job, and none at all when a
// job's save fails.
void handoff_pass(shell::AppShell& app);
// One tick: the worker pass, then the handoff pass.
void run_tick(shell::AppShell& app, const TickOptions& options = {});

// The notice of a kind for a job: the kind's sentence around the job's display label, then the
// detail (the first present of `waitingReason`, `summary`, `progress`, trimmed; " " + it when not
// empty; for `failed`, " Reason: " + the trimmed `failureReason` instead when it is not blank).
// `update` has no notice and gives an empty text.
std::string notice_text(jobs::HandoffKind kind, const jobs::Job& job);
// The kind a job's status asks for: failed, done, or for waiting_user needs_approval when the
// ASCII-lowered reason holds an approval word, else needs_input; none for any other status.
std::optional<jobs::HandoffKind> handoff_kind_for(const jobs::Job& job);
// The kind as the event writes it: "update", "needsinput", "needsapproval", "done", "failed".
std::string_view handoff_event_kind(jobs::HandoffKind kind);

// The orchestrator task: 15 s, then a tick, the interval, a tick, ... for ever.
[[noreturn]] void orchestrator_drive_tick(shell::AppShell& app, std::uint64_t interval_secs);
// The start-up's background task: the interval read once, then the loop on the process's shell.
void run_orchestrator_task();

}  // namespace orrivel::orchestrator
