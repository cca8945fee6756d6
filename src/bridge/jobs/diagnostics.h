// The anonymous diagnostics of a job that ended: counts and labels only, never a text of the job;
// the id only as a short hash. On this platform they are prepared and never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/jobs.h"

namespace orrivel::jobs {

// The 25 members in their written order.
struct JobDiagnostics {
  std::uint32_t schemaVersion = 1;
  std::string appVersion;
  std::string platform = "linux";
  std::optional<std::string> tenantHash;  // no tenant credential to hash here
  std::string jobIdHash;                  // 12 lower-case hex digits of SHA-256(id)
  std::string classification;
  std::string goalKind;
  std::string outcome;  // "done", "failed" or "cancelled"
  std::string origin;
  std::uint64_t turns = 0;  // action events
  std::uint64_t wallClockSeconds = 0;
  std::uint64_t tokensIn = 0;
  std::uint64_t tokensOut = 0;
  std::uint64_t costCents = 0;
  std::uint32_t stepsPlanned = 0;
  std::uint32_t stepsCompleted = 0;
  std::uint32_t stepsFailed = 0;
  std::uint32_t stepsSkipped = 0;
  std::uint32_t planRevisions = 0;  // plan_updated events
  std::uint32_t reflectionsRun = 0;
  std::uint32_t approvalsRequested = 0;
  std::uint32_t approvalsGranted = 0;
  std::uint32_t approvalsDenied = 0;
  std::uint32_t userInterventions = 0;  // pause events whose reason is "user_intervention_needed"
  std::uint32_t loopDetections = 0;
  bool operator==(const JobDiagnostics&) const = default;
};

// The record of a job from its state, plan and the events read (the caller reads at most the last
// 5000). Counts saturate instead of wrapping.
JobDiagnostics job_diagnostics_record(const Job& job, const Plan& plan, std::span<const TranscriptEvent> events,
                                      std::string_view app_version);
// Compact JSON, every member in order, `tenantHash` null when absent.
std::string write_job_diagnostics(const JobDiagnostics& record);

// The first 12 lower-case hexadecimal digits of the SHA-256 of the id's bytes.
std::string job_id_hash(std::string_view job_id);

// What a build that delivers would send: the body and the endpoint.
struct PreparedJobDiagnostics {
  std::string body;
  std::string target;  // maker_service_origin() + "/api/orrivel/job-diagnostics"
};

// Reads the job of the default store without the store lock and prepares its diagnostics; none for
// a job that has not ended (silently) or on a failure, which writes one line to standard error:
//   "[job_diag] open_default failed: <kind> <message>"
//   "[job_diag] load job <id>: <kind> <message>"
// An unreadable plan counts as the empty plan, an unreadable transcript as no events, silently.
// With no usable service origin the target is empty.
std::optional<PreparedJobDiagnostics> prepare_job_diagnostics(std::string_view job_id, std::string_view app_version);

// The detached task of a job that ended: prepares its diagnostics and discards them; reports
// nothing to its starter.
void upload_job_diagnostics(std::string job_id, std::string app_version);

}  // namespace orrivel::jobs
