// Saved sub-agent runs: one turn whose prompt wraps the request in a saved persona.
#include <sys/stat.h>

#include <algorithm>

#include "bridge/agent.h"
#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/operator_authorization/request_grant.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/self_healing.h"
#include "bridge/text.h"

namespace orrivel::agent {
namespace {

// A persona is a prompt, not a document: anything larger is not one the save path wrote.
constexpr std::uint64_t kMaxPersonaBytes = 4 << 20;
// Upper bound on the uses handed to one child grant, however many the caller has left.
constexpr std::uint32_t kMaxChildUses = 8;

std::string error_text(const ErrorRecord& error) { return error.kind + ": " + error.message; }

// The persona file's text. `missing_message` words the absent file for each caller.
Result<std::string> read_persona(std::string_view name, const std::string& missing_message) {
  auto data_dir = TRY(ensure_state_dir());
  // The name was validated first: it is one plain path component.
  std::filesystem::path file = data_dir / "agents" / std::string(name) / "AGENT.md";
  // Checked before reading so that an absent persona gets the caller's own wording, while later
  // failures name the file that could not be read.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(invalid_request_error(missing_message));
  std::string prefix = "read AGENT.md for '" + std::string(name) + "': ";
  auto bytes = fs::read_file_bounded(file, kMaxPersonaBytes);
  if (!bytes) return fail(io_failed_error(prefix + bytes.error().message()));
  // Checked here because the text goes straight into a prompt string.
  if (!text::is_valid_utf8(*bytes)) return fail(io_failed_error(prefix + "stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Builds the child turn's authorization in one of two forms. Without a caller authorization, the
// wrapped prompt itself is the source and no grant is attached. With one, a narrower grant is
// derived and the caller's source, owner and binding are carried over.
Result<TurnAuthorization> child_authorization(const InvocationContext& context, const std::string& prompt,
                                              const std::string& context_id, std::uint64_t now) {
  TurnAuthorization auth;
  auth.context_id = context_id;
  auth.use_offset = 0;
  auth.ingress = RequestIngress::scheduled;
  if (!context.authorization) {
    auth.source_sha256 = sha256_hex(prompt);
    auth.source_text = prompt;
    return auth;
  }
  const CallerAuthorization& caller = *context.authorization;
  // A caller that has an authorization but no standing grant is refused; it does not fall back to
  // the form without a grant.
  if (!caller.standing)
    return fail(error_of_kind("request_derivation_invalid", "no standing grant to derive the child grant under"));
  std::uint32_t uses = child_grant_uses(caller.uses_spent, caller.grant.useLimit);
  auth.request_grant = TRY(derive_request_grant(*caller.standing, caller.grant, context_id, uses, now));
  // Copied from the caller's grant, not computed from the prompt, so the child stays tied to the
  // message that the grant was made for.
  auth.source_sha256 = caller.grant.sourceMessageSha256;
  auth.owner_principal = caller.owner_principal;
  auth.binding_generation = caller.grant.bindingGeneration;
  auth.source_text = caller.source_text;
  return auth;
}

}  // namespace

// With a limit of 20, 3 spent gives min(17, 8) = 8, 15 spent gives 5, and 20 spent gives 1. The
// early return also keeps the unsigned subtraction from wrapping.
std::uint32_t child_grant_uses(std::uint32_t spent, std::uint32_t use_limit) {
  if (spent >= use_limit) return 1;
  return std::min(use_limit - spent, kMaxChildUses);
}

// The persona comes before the request, under its own heading, and the closing instructions follow
// both. The sentence about delegation appears only when can_delegate is false.
std::string persona_prompt(std::string_view name, std::string_view persona, std::string_view request,
                           bool can_delegate) {
  std::string out = "[You are operating as the saved sub-agent '";
  out += name;
  out += "'. Follow this persona definition strictly \u2014 its role, scope, and constraints:]\n";
  out += persona;
  out += "\n\n[request]\n";
  out += request;
  out += "\n\nComplete the request as this sub-agent. ";
  if (!can_delegate) out += "You cannot delegate further. ";
  out += "When done, summarize what you produced in one sentence.";
  return out;
}

std::expected<std::string, std::string> run_saved_subagent(std::string_view name, std::string_view request,
                                                           const InvocationContext& context) {
  // Has to come first, because the name becomes part of a file path in read_persona.
  if (auto valid = self_healing::validate_artifact_name(name); !valid) return std::unexpected(error_text(valid.error()));
  auto persona = read_persona(name, "no saved sub-agent named '" + std::string(name) +
                                        "'; call agents.list to see saved personas or agents.save to create one");
  if (!persona) return std::unexpected(error_text(persona.error()));
  std::string prompt = persona_prompt(name, *persona, request, false);
  // Context and session get separate random ids, so each run starts under a session id of its own.
  std::string context_id = "agent-run:" + std::string(name) + ":" + uuid_v4_simple();
  std::string session_id = "agent:" + std::string(name) + ":" + uuid_v4_simple();
  // Needs the prompt intact, as it may hash and copy it; the prompt is moved away only in the
  // begin_turn call below.
  auto auth = child_authorization(context, prompt, context_id, now_ms());
  if (!auth) return std::unexpected(error_text(auth.error()));
  auto result = begin_turn(std::move(prompt), std::move(session_id), AgentSendOpts{}, std::nullopt, std::move(*auth));
  if (!result) return std::unexpected(agent_error_text(result.error()));
  return std::move(result->text);
}

// Runs the persona for a direct request. The session id is built from the name alone, so repeated
// requests to one persona share it, and the prompt leaves out the ban on delegating.
Result<std::string> subagent_persona_request(std::string_view name, std::string_view request) {
  TRY(self_healing::validate_artifact_name(name));
  // A request of nothing but whitespace is refused before the persona file is read.
  if (text::trim(request).empty()) return fail(invalid_request_error("request is empty"));
  std::string persona = TRY(read_persona(
      name, "no saved sub-agent named '" + std::string(name) + "' (save one with --cli-agent-save first)"));
  std::string prompt = persona_prompt(name, persona, request, true);
  // No separate source text is passed, so run_agent_turn records the whole wrapped prompt as the
  // source.
  auto answer = run_agent_turn(std::nullopt, std::nullopt, std::move(prompt), "agent:" + std::string(name),
                               std::nullopt, std::nullopt, RequestIngress::deep_link);
  if (!answer) return fail(io_failed_error(std::move(answer.error())));
  return std::move(*answer);
}

}  // namespace orrivel::agent
