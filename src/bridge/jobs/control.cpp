// Cancellation, start-up recovery, pause, resume and the approval answers, each one update of the
// store; and the size cap of the jobs tool's summary.
#include "bridge/jobs/control.h"

#include <cstdio>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/jobs/diagnostics.h"
#include "bridge/json_strict.h"
#include "bridge/runtime.h"
#include "bridge/text.h"
#include "bridge/wizard.h"

namespace orrivel::jobs {
namespace {

// A heartbeat exactly 60 seconds old still counts as alive; 61 is the first age that gets a job
// paused.
constexpr std::uint64_t kInterruptedAfterSecs = 60;
// How far back pending_approval looks: a request with 5000 or more later events is not found.
constexpr std::uint32_t kApprovalScanEvents = 5000;
// Compared with the size in bytes of the whole value in compact form, while the cuts below are
// counted in characters.
constexpr std::size_t kSummaryByteLimit = 30720;
// Bounds the loop for a value that stays over the limit even with its texts at their shortest.
constexpr int kSummaryPasses = 512;
constexpr std::size_t kSummaryCutPerPass = 32;
constexpr std::size_t kSummaryShortest = 16;

// pause_job and resume_job refuse these three states; cancel_job accepts them and changes nothing.
bool control_job_ended(JobStatus status) {
  return status == JobStatus::done || status == JobStatus::failed || status == JobStatus::cancelled;
}

std::string refusal(std::string_view job_id, JobStatus status, std::string_view what) {
  return fmt::format("job {} is {}; cannot {}", job_id, fmt_job_status(status), what);
}


// The checks an owner-authorized job passes before it may run again, in their order.
Status check_owner_authorization(const Job& job) {
  // A job without a request grant needs none of the bindings below and passes at once.
  if (!job.requestGrant) return {};
  if (!job.authorizationOwnerPrincipal) return fail(invalid_error("job owner principal binding is missing"));
  if (!job.authorizationBindingGeneration) return fail(invalid_error("job pairing generation binding is missing"));
  if (!job.authorizationSourceSha256) return fail(invalid_error("job authorization source digest is missing"));
  // Comes last, so a record with a missing binding is refused without reaching the credential
  // store.
  auto credential = load_tenant_credential();
  if (!credential) return fail(io_error("load owner credential: " + credential.error().message));
  return {};
}

// Shortens "goal" and then "label" of one summary by one pass.
void shorten_summary_texts(nlohmann::json& summary) {
  if (!summary.is_object()) return;
  for (const char* key : {"goal", "label"}) {
    auto it = summary.find(key);
    if (it == summary.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    const std::size_t n = text::scalar_count(value);
    // 100 characters are cut to 68 and 49 to 17; from 48 down to 17 the result is 16, and a text
    // of 16 or fewer is left alone. Testing against the sum first keeps the unsigned subtraction
    // from wrapping.
    const std::size_t allowed = n > kSummaryShortest + kSummaryCutPerPass ? n - kSummaryCutPerPass : kSummaryShortest;
    if (n > allowed) *it = truncate_chars(value, allowed);
  }
}

}  // namespace

// Cancelling an ended job is no error: the empty change leaves its status and adds no Cancel
// event. The `cancelled` flag carries out of the callback whether this call made the change, so a
// repeated cancel does not upload the diagnostics again.
Result<Job> cancel_job(std::string_view job_id) {
  JobStore store = TRY(open_default());
  bool cancelled = false;
  Job job = TRY(update_job(store, job_id, [&](Job& j) -> Result<JobChange> {
    if (control_job_ended(j.status)) return JobChange{};
    j.status = JobStatus::cancelled;
    cancelled = true;
    return JobChange{.event = event::Cancel{}};
  }));
  if (cancelled) {
    // The id is captured by value because the detached work can outlast this call.
    runtime::spawn_detached([id = job.id] { upload_job_diagnostics(id, app_version); });
  }
  return job;
}

// Failures are written as diagnostic lines and end the recovery; nothing is returned to the
// caller. `now` is in seconds, like the heartbeats it is compared with.
void mark_crashed_jobs_paused_at(std::uint64_t now) {
  auto store = open_default();
  if (!store) {
    diagnostic_line(fmt::format("[jobs] open_default failed at boot: {} {}", store.error().kind, store.error().message));
    return;
  }
  auto jobs = list_jobs(*store);
  if (!jobs) {
    diagnostic_line(fmt::format("[jobs] mark_crashed_jobs_paused failed: {} {}", jobs.error().kind, jobs.error().message));
    return;
  }
  std::size_t count = 0;
  for (const Job& listed : *jobs) {
    // A first filter on the listing, which spares jobs that are not active an update.
    if (!is_active_job_status(listed.status)) continue;
    bool paused = false;
    // Judged again on the record under the lock: a job that moved on since the listing is left.
    auto updated = update_job(*store, listed.id, [&](Job& j) -> Result<JobChange> {
      if (!is_active_job_status(j.status)) return JobChange{};
      // A heartbeat later than `now`, as after the clock was set back, counts as age 0; a plain
      // unsigned subtraction would wrap to a huge age and pause the job.
      const std::uint64_t age = now > j.lastHeartbeat ? now - j.lastHeartbeat : 0;
      if (age <= kInterruptedAfterSecs) return JobChange{};
      // A pending job was never driven: it was queued, not interrupted.
      j.waitingReason = j.status == JobStatus::pending
                            ? fmt::format("Lumivane restarted before this job started (queued {}s ago).", age)
                            : fmt::format("Lumivane restarted while this job was running ({}s ago).", age);
      // Must follow the choice of waitingReason, which still reads the old status to tell a queued
      // job from a running one.
      j.status = JobStatus::paused;
      paused = true;
      // The reason text tells this pause apart in the transcript from the "user_request" of
      // pause_job.
      return JobChange{.event = event::Pause{"app_restart"}, .ignore_event_failure = true, .save = true};
    });
    if (!updated) {
      diagnostic_line(fmt::format("[jobs] mark_crashed_jobs_paused failed: {} {}", updated.error().kind,
                            updated.error().message));
      // Jobs paused earlier in the loop stay paused; the rest of the listing is not visited.
      return;
    }
    if (paused) ++count;
  }
  if (count > 0)
    diagnostic_line(fmt::format("[jobs] recovered {} crashed job(s) from previous run; surfacing in Active Jobs panel", count));
}

void mark_crashed_jobs_paused() { mark_crashed_jobs_paused_at(now_secs()); }

// Any job that has not ended can be paused. One paused while waiting for an approval is no longer
// `waiting_user`, so approve_action refuses it from then on.
Result<Job> pause_job(std::string_view job_id) {
  JobStore store = TRY(open_default());
  return update_job(store, job_id, [&](Job& j) -> Result<JobChange> {
    if (control_job_ended(j.status)) return fail(invalid_error(refusal(j.id, j.status, "pause")));
    j.status = JobStatus::paused;
    return JobChange{.event = event::Pause{"user_request"}};
  });
}

// Walks the events from newest to oldest and returns the first request with no later answer. For
// request, grant, request of the same step and action, the second request is returned, since the
// grant came before it.
Result<nlohmann::ordered_json> pending_approval(std::string_view job_id) {
  JobStore store = TRY(open_default());
  // Loaded before the transcript, so that a job that cannot be loaded is an error; the tail alone
  // would give an empty list and so null.
  Job job = TRY(load_job(store, job_id));
  std::vector<TranscriptEvent> events = TRY(tail_transcript(store.root, job_id, kApprovalScanEvents));
  std::set<std::pair<std::string, std::string>> answered;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (auto* granted = std::get_if<event::ApprovalGranted>(&it->payload)) {
      answered.emplace(granted->step_id, granted->action_name);
    } else if (auto* denied = std::get_if<event::ApprovalDenied>(&it->payload)) {
      answered.emplace(denied->step_id, denied->action_name);
    } else if (auto* asked = std::get_if<event::ApprovalRequested>(&it->payload)) {
      // One answer settles all earlier requests for the same pair, because the pair stays in the
      // set for the rest of the walk.
      if (answered.contains({asked->step_id, asked->action_name})) continue;
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      out["step_id"] = asked->step_id;
      out["action_name"] = asked->action_name;
      out["requested_at"] = it->ts;
      // An open request does not mean the job still waits: it may have been paused or cancelled
      // since, and this member tells the caller so.
      out["job_waiting_user"] = job.status == JobStatus::waiting_user;
      return out;
    }
  }
  return nlohmann::ordered_json(nullptr);
}

// The status is checked inside the update, so a second answer finds the job no longer
// `waiting_user` and is refused. The new status and reason are set in `after_event`, not on `j`
// here.
Result<Job> approve_action(std::string_view job_id, std::string_view step_id, std::string_view action_name,
                           bool approve) {
  JobStore store = TRY(open_default());
  const std::string step(step_id), action(action_name);
  return update_job(store, job_id, [&](Job& j) -> Result<JobChange> {
    if (j.status != JobStatus::waiting_user)
      return fail(invalid_error(
          fmt::format("job {} not waiting for approval (status={})", j.id, fmt_job_status(j.status))));
    JobChange change;
    if (approve) {
      change.event = event::ApprovalGranted{step, action};
      change.after_event = [action](Job& after) {
        auto& preapproved = after.safetyEnvelope.preapproved;
        // The approval is kept by action name, without the step, so it covers later steps of this
        // job with the same action. The search avoids a duplicate entry.
        if (std::ranges::find(preapproved, action) == preapproved.end()) preapproved.push_back(action);
        after.status = JobStatus::running;
        after.waitingReason.reset();
      };
    } else {
      change.event = event::ApprovalDenied{step, action};
      change.after_event = [action](Job& after) {
        // A denial does not end the job: resume_job accepts the paused state and clears this
        // reason.
        after.status = JobStatus::paused;
        after.waitingReason = "Approval denied for " + action;
      };
    }
    return change;
  });
}

Result<Job> resume_job(std::string_view job_id) {
  JobStore store = TRY(open_default());
  // The checks come before the lock: the credential store may wait on the outside.
  Job seen = TRY(load_job(store, job_id));
  // An ended job is refused here before the credential is loaded.
  if (control_job_ended(seen.status)) return fail(invalid_error(refusal(seen.id, seen.status, "resume")));
  TRY(check_owner_authorization(seen));
  return update_job(store, job_id, [&](Job& j) -> Result<JobChange> {
    // Checked again because the job may have ended between the load above and this update.
    if (control_job_ended(j.status)) return fail(invalid_error(refusal(j.id, j.status, "resume")));
    j.status = JobStatus::running;
    j.waitingReason.reset();
    return JobChange{.event = event::Resume{}};
  });
}

// Each pass measures the value and then makes one cut. A list loses its last job per pass until
// one is left, and then that job's texts shrink: 40 jobs take 39 passes to reach one, which leaves
// 473 for its texts.
nlohmann::json cap_job_summary(nlohmann::json value) {
  for (int pass = 0; pass < kSummaryPasses; ++pass) {
    if (!value.is_object() || json::dump_compact(value).size() <= kSummaryByteLimit) return value;
    auto jobs = value.find("jobs");
    if (jobs != value.end() && jobs->is_array() && !jobs->empty()) {
      if (jobs->size() > 1) jobs->erase(jobs->size() - 1);
      else shorten_summary_texts((*jobs)[0]);
      continue;
    }
    auto job = value.find("job");
    // With neither a filled "jobs" array nor a "job" member there is nothing to shorten, so the
    // value goes back over the limit.
    if (job == value.end()) return value;
    shorten_summary_texts(*job);
  }
  return value;
}

}  // namespace orrivel::jobs
