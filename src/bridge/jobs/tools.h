// The agent's three job tools: jobs.status, jobs.cancel and jobs.create, the last on two paths:
// the plain one, and the owner-authorized one that the dispatcher takes when the call carries an
// owner's validated request grant, a standing authorization and the owner's own words.
//
// Each executor verifies the host pin first and returns its error unchanged; none checks the halt
// itself (the dispatcher does). The work runs on the calling thread, inside a BlockingScope when
// that is a pool worker, so no runtime is ever built for it. Errors of the store and of the job
// operations keep their kind and message.
//
// Refusals of building a job (kind "invalid"):
//   "goal is empty"
//   the runtime backend's refusal text
//   "policy_context_unavailable: <context error>"      (context mode external-retrieval)
// and of the owner-authorized path, in this order, before anything is written:
//   "job authorization source text does not match the verified owner digest"
//   "parent owner authorization has no remaining lifetime or uses"
//   "owner binding is stale: <code>"
//   "derive job authorization: <code>"
//   "job authorization is already attached and cannot be replaced"
//   "load device key: <code>"
//   "seal owner job source: seal_failed"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/jobs.h"
#include "bridge/local_tool_broker/dispatch_context.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/local_tool_host.h"

namespace orrivel::jobs {

// The arguments of a jobs.create call as the dispatcher reads them.
struct JobCreateArgs {
  std::string goal{};
  std::optional<std::string> classification{};
  std::optional<std::string> origin{};
  std::optional<std::string> chatId{};
  std::optional<std::string> label{};
  std::vector<std::string> dependsOn{};
  std::optional<std::string> parentTaskId{};
};

inline constexpr std::string_view kOwnerJobGoal = "Owner-authorized request (encrypted on this device)";
inline constexpr std::string_view kOwnerJobLabel = "Owner request";
inline constexpr std::string_view kOwnerJobSummary = "Owner-authorized background request";

// The new job the arguments describe, not yet written: the trimmed goal, the class and origin
// (ASCII-lower-cased, untrimmed; multi_step_job and user_chat for anything else), the backend
// check, the cleaned optional members, and the context envelope as the context mode says. In the
// shadow mode a context that fails is reported on standard error and the job has no envelope.
Result<Job> job_policy_context(const JobCreateArgs& args);
// job_policy_context, then the job's directory in the default store.
Result<Job> create_tool_job(const JobCreateArgs& args);

// {"job": summary} for a jobId, else {"jobs": [summary, ...]}, the first `limit` of the store's
// listing; then kept within the summary cap.
Result<nlohmann::json> jobs_status_tool(const local_tool_host::HostPin& pin, const std::optional<std::string>& job_id,
                                        std::uint32_t limit);
// {"job": summary} of the cancelled job (or of the ended job, unchanged).
Result<nlohmann::json> jobs_cancel_tool(const local_tool_host::HostPin& pin, const std::string& job_id);
// {"job": summary} of the new job.
Result<nlohmann::json> jobs_create_tool(const local_tool_host::HostPin& pin, const JobCreateArgs& args);

// What the owner-authorized path needs beyond the arguments.
struct OwnerAuthorizedCreate {
  const local_tool_broker::DispatchContext& ctx;  // its standing grant is the live authorization
  // The grant the dispatcher's policy stage validated, with the owner principal it checked.
  const local_tool_broker::ValidatedRequestGrant& ownerGrant;
  std::string_view ownerText;
  std::uint32_t usesConsumed = 0;
  std::uint64_t nowMs = 0;
};

// The job is built from the arguments but stores fixed goal, label and summary texts; the owner's
// words are kept only sealed, and the job carries a grant derived from the owner's (same scopes,
// targets, expiry and use limit) with the uses already spent as its offset. The copy of the
// device seed loaded for sealing is wiped on every path.
Result<nlohmann::json> authorized_jobs_create_tool(const local_tool_host::HostPin& pin, const JobCreateArgs& args,
                                                   const OwnerAuthorizedCreate& owner);

}  // namespace orrivel::jobs
