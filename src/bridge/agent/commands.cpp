// The agent's app commands.
#include "bridge/agent.h"
#include "bridge/agent/runtime_config.h"
#include "lib/core/commands.h"

namespace orrivel::agent {
namespace {

using commands::ArgSpec;
using commands::ArgType;
using commands::CommandResult;
using nlohmann::json;

// Binds the agent module's functions to named app commands on the registry. A turn handler pulls
// its arguments out of the JSON object, runs the turn to its end and passes the outcome through
// turn_answer, which makes either a JSON answer or a command error. The progress, stop, status and
// snapshot handlers call their module function directly and shape the answer on the spot. The
// argument specs point at the record specs below by address, so these must stay at namespace scope
// and outlive the registry's use of them.
const commands::RecordSpec kSendOpts{"AgentSendOpts",
                                     {{"binary", ArgType::string, true},
                                      {"timeout_secs", ArgType::u64, true},
                                      {"agent_id", ArgType::string, true},
                                      {"thinking", ArgType::string, true},
                                      {"runtime_backend", ArgType::string, true}}};
// Shared by the progress and stop commands, which both need just an id. The id sits one level down
// as args.turn_id, while the turn commands take a top-level turnId.
const commands::RecordSpec kCancelTurnArgs{"CancelTurnArgs", {{"turn_id", ArgType::string}}};
const commands::RecordSpec kRestoreSnapshotArgs{
    "RestoreSnapshotArgs", {{"snapshot_path", ArgType::string}, {"fields", ArgType::string_array}}};

// The argument is optional: a missing key becomes nullopt, which is distinct from an options
// object whose members are all absent.
std::optional<AgentSendOpts> opts_arg(const json& args) {
  auto it = args.find("opts");
  if (it == args.end()) return std::nullopt;
  return send_opts_from_json(*it);
}

// With {"turnId": "t1"} the result is "t1", with {} it is nullopt, and begin_turn then makes up an
// id. A present value has to be a string, since get throws on any other JSON type, null included.
std::optional<std::string> text_arg(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  return it->get<std::string>();
}

// Use it just for arguments the spec declares as required. On a const object, operator[] with a
// missing key is undefined behaviour, so the key must have been checked before the handler runs.
std::string required(const json& args, const char* name) { return args[name].get<std::string>(); }

// The one place where the three turn commands turn an AgentResult into a command result, so their
// errors reach the page in the same form.
CommandResult turn_answer(AgentResult<AgentTurnResult> result) {
  if (!result) return std::unexpected(to_command_error(std::move(result.error())));
  return turn_result_to_json(*result);
}

}  // namespace

// The handlers capture nothing; state they share lives in the module's process-wide tables. A key
// read in a handler must match its spec entry in name, type and optional flag, so change both
// together.
void register_agent_commands(commands::CommandRegistry& registry) {
  registry.add({"agent_send_turn",
                {{"prompt", ArgType::string},
                 {"ownerMessage", ArgType::string},
                 {"sessionId", ArgType::string},
                 {"opts", ArgType::record, true, &kSendOpts},
                 {"turnId", ArgType::string, true}},
                [](const json& args, const commands::CommandContext&) -> CommandResult {
                  // C++ leaves the evaluation order of these arguments open. That is harmless here
                  // because the helpers only read args.
                  return turn_answer(send_turn(required(args, "prompt"), required(args, "ownerMessage"),
                                               required(args, "sessionId"), opts_arg(args), text_arg(args, "turnId")));
                }});
  registry.add({"agent_send_voice_turn",
                {{"prompt", ArgType::string},
                 {"sessionId", ArgType::string},
                 {"opts", ArgType::record, true, &kSendOpts},
                 {"turnId", ArgType::string, true}},
                [](const json& args, const commands::CommandContext&) -> CommandResult {
                  return turn_answer(send_voice_turn(required(args, "prompt"), required(args, "sessionId"),
                                                     opts_arg(args), text_arg(args, "turnId")));
                }});
  registry.add({"agent_send_external_turn",
                {{"prompt", ArgType::string},
                 {"sessionId", ArgType::string},
                 {"opts", ArgType::record, true, &kSendOpts},
                 {"turnId", ArgType::string, true},
                 {"source", ArgType::string}},
                [](const json& args, const commands::CommandContext&) -> CommandResult {
                  // The source is taken as a string_view into a temporary string. The temporary
                  // lives until the whole call expression ends, so the view stays valid for the
                  // length of the turn.
                  return turn_answer(send_external_turn(required(args, "prompt"), required(args, "sessionId"),
                                                        opts_arg(args), text_arg(args, "turnId"),
                                                        required(args, "source")));
                }});
  registry.add({"agent_turn_progress",
                {{"args", ArgType::record, false, &kCancelTurnArgs}},
                [](const json& args, const commands::CommandContext&) -> CommandResult {
                  auto progress = turn_progress(args["args"]["turn_id"].get<std::string>());
                  // An id without a progress record is answered with null as a success, so a page
                  // can ask before a first record exists or after it was removed.
                  if (!progress) return commands::Answer(nullptr);
                  return turn_progress_to_json(*progress);
                }});
  registry.add({"agent_cancel_active",
                {{"args", ArgType::record, false, &kCancelTurnArgs}},
                [](const json& args, const commands::CommandContext&) -> CommandResult {
                  // A stop that hit nothing is not an error either: the answer carries cancelled
                  // false and the count of active turns.
                  return cancel_result_to_json(cancel_active_turn(args["args"]["turn_id"].get<std::string>()));
                }});
  registry.add({"agent_runtime_status", {}, [](const json&, const commands::CommandContext&) -> CommandResult {
                  commands::Answer out;
                  // The answer is made of constants and consults no table.
                  out["backend"] = "agent_session";
                  out["message"] = "AgentSession-only runtime ready";
                  out["ready"] = true;
                  return out;
                }});
  registry.add({"bootstrap_status", {}, [](const json&, const commands::CommandContext&) -> CommandResult {
                  return bootstrap_status_to_json(bootstrap_status());
                }});
  registry.add({"agent_runtime_list_recoverable_snapshots", {},
                [](const json&, const commands::CommandContext&) -> CommandResult {
                  auto list = list_recoverable_snapshots();
                  if (!list) return std::unexpected(to_command_error(std::move(list.error())));
                  // Moves the value out of the expected, so the list is not copied into the
                  // answer.
                  return std::move(*list);
                }});
  registry.add({"agent_runtime_restore_from_snapshot",
                {{"args", ArgType::record, false, &kRestoreSnapshotArgs}},
                [](const json& args, const commands::CommandContext&) -> CommandResult {
                  // A reference into args, which outlives the synchronous call below.
                  const json& a = args["args"];
                  auto restored = restore_from_snapshot(a["snapshot_path"].get<std::string>(),
                                                        a["fields"].get<std::vector<std::string>>());
                  if (!restored) return std::unexpected(to_command_error(std::move(restored.error())));
                  commands::Answer out;
                  // The answer is built by hand, and its keys mix styles: safetyBackupPath is
                  // spelled as the page receives it, so renaming the C++ member must not change
                  // the string.
                  out["restored"] = restored->restored;
                  out["safetyBackupPath"] = restored->safetyBackupPath;
                  return out;
                }});
  registry.add({"agent_runtime_dismiss_snapshot",
                {{"snapshotPath", ArgType::string}},
                [](const json& args, const commands::CommandContext&) -> CommandResult {
                  auto done = dismiss_snapshot(args["snapshotPath"].get<std::string>());
                  if (!done) return std::unexpected(to_command_error(std::move(done.error())));
                  // Success has no data to report, so the answer is an explicit null.
                  return commands::Answer(nullptr);
                }});
  registry.add({"bootstrap_repair", {}, [](const json&, const commands::CommandContext&) -> CommandResult {
                  const std::string text = "bootstrap_repair is not supported on this platform";
                  // The sentence goes in twice, as the message of the error record and as a plain
                  // JSON string. This error is built directly, as there is no AgentError to pass
                  // through to_command_error.
                  return std::unexpected(
                      commands::CommandError::bare(ErrorRecord{"platform_unsupported", text}, commands::Answer(text)));
                }});
}

}  // namespace orrivel::agent
