#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "bridge/jobs/driver.h"
#include "bridge/jobs/store.h"
#include "bridge/orchestrator.h"
#include "bridge/runtime.h"
#include "lib/core/shell.h"

namespace orrivel::orchestrator {

namespace {

std::optional<std::uint64_t> system_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool is_drivable(jobs::JobStatus status) {
  return status == jobs::JobStatus::pending || status == jobs::JobStatus::planning ||
         status == jobs::JobStatus::running;
}

bool dependencies_done(const jobs::Job& job, const std::unordered_set<std::string>& done_ids) {
  for (const std::string& dependency : job.dependsOn)
    if (!done_ids.contains(dependency)) return false;
  return true;
}

bool heartbeat_quiet(const jobs::Job& job, std::uint64_t now) {
  // A heartbeat in the future (a clock set back) counts as fresh, not as ancient.
  const std::uint64_t age = now > job.lastHeartbeat ? now - job.lastHeartbeat : 0;
  return age >= kHeartbeatQuietSecs;
}

bool has_runnable_plan(const jobs::JobStore& store, const std::string& job_id) {
  auto plan = jobs::load_plan(store, job_id);
  return plan && !plan->steps.empty();
}

// The jobs the walk picks, in list order, with the window tested before each pick. Only a job
// with a plan to run takes a place: one without could never start, and newer ones of that kind
// would otherwise fill the window for good.
std::vector<const jobs::Job*> pick_jobs(const jobs::JobStore& store, const std::vector<jobs::Job>& listed,
                                        const std::set<std::string>& in_flight, std::uint64_t window,
                                        std::uint64_t now) {
  std::unordered_set<std::string> done_ids;
  for (const jobs::Job& job : listed)
    if (job.status == jobs::JobStatus::done) done_ids.insert(job.id);
  std::vector<const jobs::Job*> picks;
  for (const jobs::Job& job : listed) {
    if (in_flight.size() + picks.size() >= window) break;
    if (!is_drivable(job.status)) continue;
    if (!dependencies_done(job, done_ids)) continue;
    if (!heartbeat_quiet(job, now)) continue;
    if (in_flight.contains(job.id)) continue;
    if (!has_runnable_plan(store, job.id)) continue;
    picks.push_back(&job);
  }
  return picks;
}

}  // namespace

std::uint64_t parse_count(const char* raw) {
  if (!raw) return kDefaultCount;
  std::string_view digits(raw);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultCount;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultCount;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kDefaultCount;
    value = value * 10 + digit;
  }
  return value == 0 ? kDefaultCount : value;
}

std::uint64_t worker_window() { return parse_count(std::getenv("LUMIVANE_WORKER_WINDOW")); }

std::uint64_t tick_interval_secs() { return parse_count(std::getenv("LUMIVANE_ORCHESTRATOR_TICK_SECS")); }

InFlightJobs& in_flight_jobs() {
  // Never destroyed: a worker may still end while the process exits.
  static auto* set = new InFlightJobs();
  return *set;
}

std::vector<std::string> in_flight_snapshot() {
  InFlightJobs& set = in_flight_jobs();
  std::lock_guard hold(set.mutex);
  return {set.ids.begin(), set.ids.end()};
}

Status run_job_driver(const std::string& job_id) {
  auto outcome = jobs::run_job_iterations(job_id, std::nullopt);
  if (!outcome) return fail(outcome.error());
  return {};
}

void run_background_worker(const std::string& job_id, const WorkerBody& body) {
  Status ran = body ? body(job_id) : run_job_driver(job_id);
  if (!ran)
    std::fputs(fmt::format("[orchestrator] worker {} failed: {} ({})\n", job_id, ran.error().message, ran.error().kind)
                   .c_str(),
               stderr);
  InFlightJobs& set = in_flight_jobs();
  std::lock_guard hold(set.mutex);
  set.ids.erase(job_id);
}

void worker_pass(const TickOptions& options) {
  auto store = jobs::open_default();
  if (!store) return;
  auto listed = jobs::list_jobs(*store);
  if (!listed) {
    std::fputs(fmt::format("[orchestrator] drive tick error: {} ({})\n", listed.error().message, listed.error().kind)
                   .c_str(),
               stderr);
    return;
  }
  const std::uint64_t window = worker_window();
  const std::optional<std::uint64_t> now = options.now ? options.now() : system_unix_secs();

  InFlightJobs& set = in_flight_jobs();
  // Held to the last spawn, so two passes never pick the same job and a worker that ends meanwhile
  // does not make room the window did not count.
  std::lock_guard hold(set.mutex);
  if (!now) return;
  for (const jobs::Job* job : pick_jobs(*store, *listed, set.ids, window, *now)) {
    set.ids.insert(job->id);
    runtime::spawn_detached([id = job->id, body = options.worker] { run_background_worker(id, body); });
  }
}

void run_tick(shell::AppShell& app, const TickOptions& options) {
  worker_pass(options);
  handoff_pass(app);
}

void orchestrator_drive_tick(shell::AppShell& app, std::uint64_t interval_secs) {
  const runtime::CancelToken never;
  runtime::sleep_for(kFirstTickDelay, never);
  // Far beyond any useful interval; keeps the conversion to milliseconds from overflowing.
  constexpr std::uint64_t kLongestSecs = 100ull * 365 * 24 * 3600;
  const auto interval = std::chrono::seconds(std::min(std::max<std::uint64_t>(interval_secs, 1), kLongestSecs));
  for (;;) {
    run_tick(app);
    runtime::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(interval), never);
  }
}

void run_orchestrator_task() { orchestrator_drive_tick(shell::app(), tick_interval_secs()); }

}  // namespace orrivel::orchestrator
