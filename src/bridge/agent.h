// Agent turns: the one road every turn takes (the overlay's turn commands, job steps, the channel
// router, saved sub-agents), the process-wide active-turn and turn-progress tables behind the
// progress and stop commands, the runtime-backend choice and the bootstrap status.
//
// This build has no agent-session backend: a turn is registered, honours a stop that arrived
// first, and otherwise ends at once with `platform_unsupported`. No process, socket or request is
// made for a turn.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/fsutil.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "bridge/runtime.h"

namespace orrivel::commands {
class CommandRegistry;
struct CommandError;
}  // namespace orrivel::commands

namespace orrivel::agent {

// The error of the turn and agent-runtime commands. `debug` is a sorted JSON tree, left out of the
// page form when absent. Kinds:
//   "duplicate_turn_id"          "A turn with this id is already active."  debug {"turnId"}
//   "cancelled"                  "Stopped by user (turn <id>)."  debug {"reason": "user_stop", "turn_id"}
//   "platform_unsupported"       "agent runtime is only wired for macOS + Windows in v0"
//   "request_ingress_untrusted"  "External turns accept only deep_link or local_ipc provenance."
//   "runtime_bootstrap_failed"   report_bootstrap_failure's text, debug with the captured error
struct AgentError {
  std::string kind;
  std::string message;
  std::optional<nlohmann::json> debug{};
  bool operator==(const AgentError&) const = default;
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

// The form handed to callers that hold only text: kind, ": ", message (debug dropped).
std::string agent_error_text(const AgentError& error);
// The page's form through the command registry.
commands::CommandError to_command_error(AgentError error);

// Options for the agent-session backend; this build passes them on and drops them.
struct AgentSendOpts {
  std::optional<std::string> binary;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::string> agent_id;
  std::optional<std::string> thinking;
  std::optional<std::string> runtime_backend;
  bool operator==(const AgentSendOpts&) const = default;
};
// From the decoded command argument: an object with the five optional members, or their array.
AgentSendOpts send_opts_from_json(const nlohmann::json& value);

// Who asked for a turn and through which entrance.
struct TurnAuthorization {
  std::string source_sha256;  // SHA-256 hex of the owner's source message
  std::optional<RequestGrant> request_grant;
  std::optional<std::string> owner_principal;
  std::optional<std::string> binding_generation;
  std::optional<std::string> source_text;
  std::optional<std::string> context_id;
  std::uint32_t use_offset = 0;
  RequestIngress ingress = RequestIngress::desktop_composer;
  bool operator==(const TurnAuthorization&) const = default;
};

// The result of a turn that reached the backend.
struct AgentTurnResult {
  std::string text;
  std::vector<nlohmann::json> evidence;
  std::optional<std::string> run_id;
  std::optional<std::string> status;
  std::optional<std::string> summary;
  std::string session_id;
  std::uint64_t latency_ms = 0;
  std::vector<std::string> media_urls;
  std::string runtime_backend;
  std::optional<std::string> shadow_backend;
  std::optional<std::string> terminal_state;
  std::vector<nlohmann::json> receipts;
  std::vector<nlohmann::json> steps;
  std::vector<nlohmann::json> notes;
};
// Members in declared order.
nlohmann::ordered_json turn_result_to_json(const AgentTurnResult& result);

// The runtime process serving a turn, as the backend that started it records it. It is held by a
// pidfd taken while the child was not yet waited for, so a stop can only ever reach that process:
// once the child has been reaped the signal fails instead of landing on whatever program was
// given its pid later.
class TurnProcess {
 public:
  // `pid` must be a child of this process that has not been waited for. Error "io_failed".
  static Result<TurnProcess> adopt_child(pid_t pid);
  pid_t pid() const noexcept { return pid_; }
  // SIGTERM to that process; false when it is gone or cannot be signalled.
  bool terminate() const noexcept;

 private:
  TurnProcess(pid_t pid, fs::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_;
  fs::UniqueFd pidfd_;
};

// One entry of the active-turn table. `cancel` is the sending half of the turn's one-shot stop
// signal; the turn holds its token.
struct ActiveTurn {
  std::optional<runtime::CancelSource> cancel;
  std::optional<TurnProcess> process;
  runtime::Clock::time_point started_at;
  bool uncancellable = false;
};

// Inserts the entry and gives true; an id already present leaves the table unchanged, drops the
// given entry and gives false. Ids compare byte for byte.
bool register_active_turn(const std::string& turn_id, ActiveTurn turn);
// Removes the entry when present; an absent id is no error.
void unregister_active_turn(std::string_view turn_id);
// The number of registered turns.
std::uint32_t active_turn_count();

// What the backend receives for one turn. `stop` fires when the turn is stopped.
struct TurnRequest {
  std::string turn_id;
  std::string prompt;
  std::string session_id;
  std::optional<AgentSendOpts> opts;
  std::optional<TurnAuthorization> authorization;
  runtime::CancelToken stop;
};
using AgentSessionBackend = std::function<AgentResult<AgentTurnResult>(const TurnRequest&)>;
// This build installs none, so every turn that was not stopped ends `platform_unsupported`; a test
// installs one to see what a turn hands on and to keep a turn registered while it runs. An empty
// function restores the build's behaviour.
void set_agent_session_backend(AgentSessionBackend backend);

AgentError stop_turn(std::string_view turn_id);
AgentError agent_runtime_unsupported();

// Registers the turn (given id, or "tx_" + nanoseconds since the epoch), ends it as stopped when a
// stop arrived before it was handed on, else hands it to the backend, and always unregisters it.
AgentResult<AgentTurnResult> begin_turn(std::string prompt, std::string session_id, std::optional<AgentSendOpts> opts,
                                        std::optional<std::string> turn_id,
                                        std::optional<TurnAuthorization> authorization);

// For callers that hold only text: the answer, or the error's text (agent_error_text) on the
// error side, so a failure can never pass for an answer.
std::expected<std::string, std::string> run_agent_turn(std::optional<std::string> owner_principal,
                                   std::optional<std::string> binding_generation, std::string prompt,
                                   std::string session_id, std::optional<std::string> runtime_backend,
                                   std::optional<std::string> source_text, RequestIngress ingress);

// The three turn commands' bodies, after the shell has checked their arguments.
AgentResult<AgentTurnResult> send_turn(std::string prompt, std::string owner_message, std::string session_id,
                                       std::optional<AgentSendOpts> opts, std::optional<std::string> turn_id);
AgentResult<AgentTurnResult> send_voice_turn(std::string prompt, std::string session_id,
                                             std::optional<AgentSendOpts> opts, std::optional<std::string> turn_id);
AgentResult<AgentTurnResult> send_external_turn(std::string prompt, std::string session_id,
                                                std::optional<AgentSendOpts> opts, std::optional<std::string> turn_id,
                                                std::string_view source);

// ---- Progress and cancellation ----

struct TurnProgressStep {
  std::uint32_t sequence = 0;
  std::uint32_t iteration = 0;
  std::string tool;
  std::optional<std::string> argsPreview;
  std::optional<std::string> why;
  std::string status;
  std::uint64_t startedAtMs = 0;
  std::optional<std::uint64_t> finishedAtMs;
  std::optional<std::string> outputPreview;
  std::optional<std::string> error;
  std::optional<std::string> proposalId;
};

struct TurnProgressNote {
  std::uint32_t iteration = 0;
  std::string kind;
  std::string text;
};

struct TurnProgress {
  std::string turnId;
  std::uint64_t startedAtMs = 0;
  std::uint64_t updatedAtMs = 0;
  std::uint32_t iteration = 0;
  std::uint32_t toolCallsAttempted = 0;
  std::uint32_t toolCallsExecuted = 0;
  std::uint32_t checkpoints = 0;
  std::string phase;
  std::optional<std::string> lastTool;
  std::optional<std::string> lastStatus;
  std::string modelState;
  std::uint32_t modelWrittenChars = 0;
  std::vector<TurnProgressStep> steps;
  std::uint32_t stepsOmitted = 0;
  std::vector<TurnProgressNote> notes;
};
// Members in declared order, absent optionals as null.
nlohmann::ordered_json turn_progress_to_json(const TurnProgress& progress);

// The backend's side of the progress table (nothing in this build writes it).
void publish_turn_progress(TurnProgress progress);
void remove_turn_progress(std::string_view turn_id);

// A copy of the record stored for the id, or none.
std::optional<TurnProgress> turn_progress(std::string_view turn_id);

struct CancelTurnResult {
  std::string turn_id;
  bool cancelled = false;
  std::uint32_t remaining_active = 0;
};
nlohmann::ordered_json cancel_result_to_json(const CancelTurnResult& result);

// Fires the turn's stop signal once (a second call, an unknown id or an uncancellable turn is not
// cancelled) and sends SIGTERM to the process the turn recorded, still under the table's lock.
// The entry stays until the turn ends. An "agent.turn.cancelled" audit line is written by a
// detached task; its failure is ignored.
CancelTurnResult cancel_active_turn(const std::string& turn_id);

// ---- Runtime backend, status and bootstrap ----

enum class AgentRuntimeBackend { agent_session };

// From LUMIVANE_AGENT_RUNTIME_BACKEND (unset: agent_session). The error is the plain text that
// job creation shows: "OpenClaw legacy backend removed; use agent_session", or
// "unknown agent runtime backend: " + the value exactly as set.
std::expected<AgentRuntimeBackend, std::string> select_agent_runtime_backend();

struct BootstrapStatus {
  std::string stage;
  std::string message;
  std::uint64_t startedAtMs = 0;
  std::uint64_t updatedAtMs = 0;
  std::string appVersion;
  std::string osFamily;
};
nlohmann::ordered_json bootstrap_status_to_json(const BootstrapStatus& status);
// The recorded status, or "idle" stamped with one reading of the clock.
BootstrapStatus bootstrap_status();

// The product's download page named in the bootstrap-failure message.
inline constexpr std::string_view kDownloadPageUrl = "https://orrivel.studio/download";

// "runtime_bootstrap_failed" with the person's message and a debug object holding the captured
// error text ("neither HOME nor USERPROFILE is set").
AgentError report_bootstrap_failure();
// `agent-runtime` in the data directory; report_bootstrap_failure() without a home directory.
AgentResult<std::filesystem::path> agent_runtime_dir();

// ---- Saved sub-agents ----

// The caller's request authorization, as the tool dispatcher admitted it.
struct CallerAuthorization {
  // The live standing grant the call was admitted under; a child grant is derived only against it.
  std::shared_ptr<const StandingGrantHandle> standing;
  RequestGrant grant;
  std::string owner_principal;
  std::uint32_t uses_spent = 0;
  std::optional<std::string> source_text;
};
// What the tool dispatcher hands a sub-agent run.
struct InvocationContext {
  std::optional<CallerAuthorization> authorization;
};

// How many uses a child grant asks for: the parent's remaining uses capped at 8, or 1 when none
// remain.
std::uint32_t child_grant_uses(std::uint32_t spent, std::uint32_t use_limit);

// The persona prompt of a saved sub-agent; `can_delegate` false adds "You cannot delegate further."
std::string persona_prompt(std::string_view name, std::string_view persona, std::string_view request,
                           bool can_delegate);

// One turn of the sub-agent `agents/<name>/AGENT.md` with a child grant when the context carries
// the caller's authorization. The answer text, or an error text "kind: message".
std::expected<std::string, std::string> run_saved_subagent(std::string_view name, std::string_view request,
                                                           const InvocationContext& context);
// The same without an invocation context, through run_agent_turn (ingress deep_link). Errors:
// validate_artifact_name's; "invalid_request" "request is empty"; ensure_state_dir's;
// "invalid_request" for a missing persona; "io_failed" for an unreadable one and for a failed turn
// (its text as the message).
Result<std::string> subagent_persona_request(std::string_view name, std::string_view request);

void register_agent_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::agent
