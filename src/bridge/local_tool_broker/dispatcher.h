// The one road by which a governed local tool call takes effect: a fixed sequence of checks from
// the call's digests to its durable admission, then the effect and its terminal receipt. Every
// call leaves an attempted record before its authority is looked at; every refusal before
// admission leaves a rejected record (unless noted); every call admitted ends with a terminal
// receipt. The dispatcher keeps nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "bridge/audit.h"
#include "bridge/desktop_surface_policy.h"
#include "bridge/endpoint_validation.h"
#include "bridge/error.h"
#include "bridge/git_tools/push.h"
#include "bridge/input_halt.h"
#include "bridge/launcher.h"
#include "bridge/local_tool_broker/admission.h"
#include "bridge/local_tool_broker/dispatch_context.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/tools/catalog.h"

namespace orrivel::local_tool_broker {

// ---- Records a preflight prepares for the executor ----

// The foreground surface a desktop input call was vetted against: the process, and the
// normalised application and executable names.
using desktop_surface_policy::ExpectedSurface;

// What an application launch would act on: the inspected identity of the launch target.
using launcher::LaunchFacts;
using launcher::LaunchTrust;

// The one record a call's preflight prepared, handed to its executor as the preflight made it:
// the vetted surface of a desktop input call, the launch target of apps.launch, the endpoint of
// web.fetch; nothing for every other call.
using PreparedRecord = std::variant<std::monostate, ExpectedSurface, LaunchFacts, FetchEndpoint>;
inline const PreparedRecord kNothingPrepared{};
inline const std::optional<ValidatedRequestGrant> kNoOwnerGrant{};

// What an executor is handed for one admitted call.
struct ExecutorCall {
  const DispatchContext& ctx;
  const InvocationEnvelope& envelope;
  const tools::ToolDefinition& definition;
  const nlohmann::json& args;                          // validated, as the envelope carries them
  const std::optional<HostFacts>& facts;               // captured or bound at review
  const std::optional<RollbackScopeIds>& rollbackScope;  // for the file and document mutations
  // What git.push's routine preflight captured: all the push is given.
  const std::optional<git_tools::RoutinePushFacts>& pushFacts;
  std::uint64_t timeBudgetMs = 1;
  const PreparedRecord& prepared = kNothingPrepared;
  // The owner request grant as the policy stage validated it for this call (jobs.create under a
  // request authorization only); executors use it as it is and never validate it again.
  const std::optional<ValidatedRequestGrant>& ownerGrant = kNoOwnerGrant;
};

// How a failed executor ends the call: with the receipt its class gives (a material tool's
// outcome is then unknown); with a failed receipt and its own error, because it refused before
// its effect could start; or with its own error and no receipt from here.
enum class ExecutorFailure { effect_unknown, before_effect, without_receipt };

// What a routine preflight binds to the call: the new host identity digest, for a Git push or a
// web fetch the audit event that records the bound facts once the call is admitted, and the
// record its executor is handed.
struct RoutinePreflight {
  std::optional<std::string> hostIdentitySha256;
  std::optional<AuditEvent> boundFactsEvent;
  std::optional<git_tools::RoutinePushFacts> pushFacts;
  PreparedRecord prepared;
};

// Where the dispatcher hands a call's tool-specific work. The executors, the preflights, the
// output envelope and the rollback belong to their own modules; this interface is the seam
// between them and the dispatcher's order of checks. Every member must fail closed for a tool
// it does not know.
class DispatchRouting {
 public:
  virtual ~DispatchRouting() = default;
  // The executor of the tool (takes the host pin first and verifies it before any effect).
  virtual Result<nlohmann::json> execute(const ExecutorCall& call) const = 0;
  // How the executor's failure `error` ends the call.
  virtual ExecutorFailure classify_failure(const ExecutorCall&, const ErrorRecord&) const {
    return ExecutorFailure::effect_unknown;
  }
  // The facts of a material call captured now; none when the tool has no preflight.
  virtual std::optional<Result<HostFacts>> material_preflight(const DispatchContext& ctx,
                                                              const InvocationEnvelope& envelope,
                                                              std::uint64_t now_ms) const = 0;
  // The routine preflight of git.push, web.fetch, apps.launch and shell.run with a cwd, given the
  // current host identity digest; nothing to bind for other tools. An error is a refusal.
  virtual Result<RoutinePreflight> routine_preflight(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                                     const std::optional<std::string>& host_identity) const = 0;
  // The registered MCP servers (the mcp.servers listing) for the registration guard.
  virtual Result<nlohmann::json> mcp_server_listing(const DispatchContext& ctx) const = 0;
  // The owner-facing sentence of a material proposal.
  virtual std::string approval_prompt(const InvocationEnvelope& envelope) const = 0;
  // Undoes the effect an output names through its rollbackReference; nothing to do without one.
  virtual Status roll_back(const nlohmann::json& output, const std::optional<RollbackScopeIds>& scope) const = 0;
  // The host identity digest once the output's rollback or staging references are bound to it;
  // unchanged when the output names none.
  virtual Result<std::optional<std::string>> bind_references(BrokerKey key, const std::optional<std::string>& host_identity,
                                                             const nlohmann::json& output) const = 0;
  // The output shortened to the envelope cap, and its check for the definition and tenant.
  virtual nlohmann::json trim_output(nlohmann::json output) const = 0;
  virtual Status check_output(const nlohmann::json& output, const tools::ToolDefinition& definition,
                              std::string_view tenant_id) const = 0;
};

// The routing the application uses while its executors are not wired: no tool has an executor,
// a preflight or a rollback, so every call that needs one is refused or fails; an output is only
// accepted as a JSON object within the envelope cap, and an output that names references cannot
// be bound. Never lets a call through that nothing checked.
std::shared_ptr<const DispatchRouting> closed_routing();

// A completed call.
struct CompletedToolCall {
  std::string toolName;
  std::string auditKind;
  std::string auditSummary;
  std::string auditEventId;  // the terminal ledger record
  nlohmann::json output;
};

using DispatchOutcome = std::variant<CompletedToolCall, MaterialProposal, ErrorRecord>;

// The whole pipeline for one call. `now_ms` is the caller's clock reading taken before the call:
// the time of every freshness comparison and every ledger record.
DispatchOutcome dispatch_local_tool(const DispatchContext& ctx, const InvocationEnvelope& envelope, std::uint64_t now_ms);

// ---- Pieces the pipeline is made of (also used by the material execution and tests) ----

// Plain SHA-256 over content_sha256, path_sha256, file_size and modified_ns as decimal text and
// attestation, each preceded by its byte length as an 8-byte big-endian integer.
std::string host_identity_digest(const local_tool_host::HostIdentity& identity);


// The error of a lease that can no longer be used at `stage`: input_halted for a halt (with the
// rollback sentence after the effect), halt_lease_expired otherwise.
ErrorRecord check_pause_state(LeaseCancelReason reason, std::string_view stage);

// The one-sentence completion summary of a tool call.
std::string completion_summary(std::string_view tool_name, const nlohmann::json& args, std::string_view args_sha256);

}  // namespace orrivel::local_tool_broker
