// The job diagnostics record and the task that prepares it. Delivery is empty on this platform:
// the prepared body and target are dropped, so nothing leaves the machine.
#include "bridge/jobs/diagnostics.h"

#include <cstdio>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bridge/billing.h"
#include "bridge/json_strict.h"
#include "bridge/jobs/store.h"
#include "bridge/secure_random.h"

namespace orrivel::jobs {
namespace {

// Turns a finished job into a compact JSON record of counts and labels. The upload task calls the
// preparation step, which opens the default store, loads the job, gives up unless it has ended,
// then reads its plan and recent events. The record builder folds these into one struct through a
// visitor that adds each event to the matching counter, and the writer serialises that struct. The
// counts taken from steps and events go through one saturating add.
constexpr std::uint32_t kDiagnosticsTailEvents = 5000;
constexpr std::string_view kDiagnosticsPath = "/api/orrivel/job-diagnostics";

// Compares the amount with the room left before adding, so the sum can't wrap. With a 32-bit total
// of 4294967290 and an amount of 10, the room is 5 and the total stops at 4294967295.
template <class N>
void diag_add(N& total, std::uint64_t amount) {
  const std::uint64_t room = std::numeric_limits<N>::max() - total;
  total = amount > room ? std::numeric_limits<N>::max() : static_cast<N>(total + amount);
}

// Counts the events by kind, as the record's members name them.
struct DiagnosticsEventCounter {
  // A reference, so a temporary counter built for each event still adds to the same record.
  JobDiagnostics& d;
  void operator()(const event::Action& a) const {
    diag_add(d.turns, 1);
    diag_add(d.tokensIn, a.tokens_in);
    diag_add(d.tokensOut, a.tokens_out);
    diag_add(d.costCents, a.cost_cents);
  }
  void operator()(const event::PlanUpdated&) const { diag_add(d.planRevisions, 1); }
  void operator()(const event::Reflection&) const { diag_add(d.reflectionsRun, 1); }
  void operator()(const event::ApprovalRequested&) const { diag_add(d.approvalsRequested, 1); }
  void operator()(const event::ApprovalGranted&) const { diag_add(d.approvalsGranted, 1); }
  void operator()(const event::ApprovalDenied&) const { diag_add(d.approvalsDenied, 1); }
  // A pause for another reason, such as "user_request", lands here too and is not counted.
  void operator()(const event::Pause& p) const {
    if (p.reason == "user_intervention_needed") diag_add(d.userInterventions, 1);
  }
  // Takes the event kinds without an overload above, which std::visit needs in order to compile. A
  // new kind is therefore ignored without a compile error until it gets its own overload.
  void operator()(const auto&) const {}
};

bool job_has_ended(JobStatus status) {
  return status == JobStatus::done || status == JobStatus::failed || status == JobStatus::cancelled;
}


}  // namespace

// Depends on the id alone, so records of the same job carry the same hash in every run.
std::string job_id_hash(std::string_view job_id) { return sha256_hex(job_id).substr(0, 12); }

JobDiagnostics job_diagnostics_record(const Job& job, const Plan& plan, std::span<const TranscriptEvent> events,
                                      std::string_view app_version) {
  JobDiagnostics d;
  d.appVersion = std::string(app_version);
  d.jobIdHash = job_id_hash(job.id);
  d.classification = std::string(job_class_text(job.classification));
  d.goalKind = std::string(goal_kind_text(plan.goalKind));
  d.outcome = std::string(job_status_text(job.status));
  d.origin = std::string(job_origin_text(job.origin));
  // An update time before the creation time gives 0, because a negative difference would become a
  // huge value in the unsigned field. Created at 100 and updated at 160 gives 60.
  d.wallClockSeconds = job.updatedAt > job.createdAt ? job.updatedAt - job.createdAt : 0;
  diag_add(d.stepsPlanned, plan.steps.size());
  // Steps in another state count only as planned. Five steps with two done, one failed, one
  // skipped and one pending give 5, 2, 1 and 1.
  for (const PlanStep& step : plan.steps) {
    if (step.status == PlanStepStatus::done) diag_add(d.stepsCompleted, 1);
    if (step.status == PlanStepStatus::failed) diag_add(d.stepsFailed, 1);
    if (step.status == PlanStepStatus::skipped) diag_add(d.stepsSkipped, 1);
  }
  for (const TranscriptEvent& e : events) std::visit(DiagnosticsEventCounter{d}, e.payload);
  return d;
}

std::string write_job_diagnostics(const JobDiagnostics& d) {
  // The ordered object keeps insertion order, so moving an assignment below changes the written
  // record.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = d.schemaVersion;
  out["appVersion"] = d.appVersion;
  out["platform"] = d.platform;
  out["tenantHash"] = d.tenantHash ? nlohmann::ordered_json(*d.tenantHash) : nlohmann::ordered_json(nullptr);
  out["jobIdHash"] = d.jobIdHash;
  out["classification"] = d.classification;
  out["goalKind"] = d.goalKind;
  out["outcome"] = d.outcome;
  out["origin"] = d.origin;
  out["turns"] = d.turns;
  out["wallClockSeconds"] = d.wallClockSeconds;
  out["tokensIn"] = d.tokensIn;
  out["tokensOut"] = d.tokensOut;
  out["costCents"] = d.costCents;
  out["stepsPlanned"] = d.stepsPlanned;
  out["stepsCompleted"] = d.stepsCompleted;
  out["stepsFailed"] = d.stepsFailed;
  out["stepsSkipped"] = d.stepsSkipped;
  out["planRevisions"] = d.planRevisions;
  out["reflectionsRun"] = d.reflectionsRun;
  out["approvalsRequested"] = d.approvalsRequested;
  out["approvalsGranted"] = d.approvalsGranted;
  out["approvalsDenied"] = d.approvalsDenied;
  out["userInterventions"] = d.userInterventions;
  out["loopDetections"] = d.loopDetections;
  return json::dump_compact(out);
}

std::optional<PreparedJobDiagnostics> prepare_job_diagnostics(std::string_view job_id, std::string_view app_version) {
  auto store = open_default();
  if (!store) {
    diagnostic_line(fmt::format("[job_diag] open_default failed: {} {}", store.error().kind, store.error().message));
    return std::nullopt;
  }
  auto job = load_job(*store, job_id);
  if (!job) {
    diagnostic_line(fmt::format("[job_diag] load job {}: {} {}", job_id, job.error().kind, job.error().message));
    return std::nullopt;
  }
  // Checked before the plan and transcript are read, so a job still active costs one load.
  if (!job_has_ended(job->status)) return std::nullopt;
  Plan plan = load_plan(*store, job_id).value_or(Plan{});
  // For a longer transcript, turns, tokens and cost cover only these last events, not the whole
  // job.
  std::vector<TranscriptEvent> events =
      tail_transcript(store->root, job_id, kDiagnosticsTailEvents).value_or(std::vector<TranscriptEvent>{});
  PreparedJobDiagnostics prepared;
  // The writer renders every record; a failure to serialise cannot happen here.
  prepared.body = write_job_diagnostics(job_diagnostics_record(*job, plan, events, app_version));
  if (auto origin = maker_service_origin()) prepared.target = *origin + std::string(kDiagnosticsPath);
  return prepared;
}

// Takes its strings by value, so a detached task doesn't depend on the caller's copies.
void upload_job_diagnostics(std::string job_id, std::string app_version) {
  // No delivery on this platform: what was prepared is dropped here.
  (void)prepare_job_diagnostics(job_id, app_version);
}

}  // namespace orrivel::jobs
