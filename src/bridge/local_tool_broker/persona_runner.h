// agents.run: one request handed to a saved sub-agent persona as a child agent turn, run on a
// thread of its own and waited for within a bound, its final text the tool's response. The child
// inherits the parent call's authorization (a narrower request grant is derived from it by the
// agent module); a call made under such a derived grant cannot delegate again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "bridge/agent.h"
#include "bridge/error.h"
#include "bridge/local_tool_broker/dispatch_context.h"
#include "bridge/local_tool_host.h"

namespace orrivel::local_tool_broker {

// What the parent call hands its child: the standing grant it was admitted under, the owner's
// request authorization and source text when it carried them, and how many uses of that request
// grant are spent once this call is counted.
struct ParentGrant {
  std::shared_ptr<const StandingGrantHandle> standingGrant;
  std::optional<RequestAuthorization> requestAuthorization;
  std::optional<std::string> ownerSourceText;
  std::uint32_t usesSpent = 0;
};

// Empty (no standing grant: the child runs without the parent's authority), the refusal of a call
// made by a sub-agent, or the parent's grant.
using ParentAuthorization = std::variant<std::monostate, ErrorRecord, ParentGrant>;

// The context identifier prefix of every child request grant.
inline constexpr std::string_view kAgentRunContextPrefix = "agent-run:";

// The parent authorization of an agents.run call: empty without a standing grant; the refusal
// subagent_recursion_denied "a sub-agent cannot delegate to another sub-agent" when the call's
// request grant was derived for a child run (its jobId is at least 10 bytes and begins with
// "agent-run:"); otherwise copies of the grant, the request authorization and the source text.
ParentAuthorization parent_authorization_for(const DispatchContext& ctx, const InvocationEnvelope& envelope);

// The two child runs of the agent module; a test hands in stand-ins.
struct ChildPersonaRuns {
  std::function<std::expected<std::string, std::string>(std::string_view name, std::string_view request,
                                                        const agent::InvocationContext& context)>
      authorized;
  std::function<Result<std::string>(std::string_view name, std::string_view request)> plain;
};
const ChildPersonaRuns& saved_subagent_runs();

// How long a caller waits for its child. The longest an envelope or a local tool authority lives
// is five minutes, so a child never outlasts the call that asked for it by more than that.
inline constexpr std::chrono::milliseconds kChildPersonaWait{300'000};

struct ChildPersonaOptions {
  std::chrono::milliseconds wait = kChildPersonaWait;
  const ChildPersonaRuns* runs = nullptr;  // none: saved_subagent_runs()
};

// {agent, response}. Verifies the host pin (and again before a plain run), then runs the child on
// the thread "agents-run" (with the parent's grant) or "self-healing-agents.run" (without) and
// waits for it up to `options.wait`; a child still running then is left to end on its own.
// Errors: the pin's; runtime_failed "spawn child persona: ", "join child persona: " for the
// authorized run and io_failed "spawn temporary runtime for agents.run: ", "join temporary
// runtime for agents.run: " for the plain one (a wait that ran out: "no outcome within <n> ms");
// the child's own error, split from its text (authorized) or as reported (plain). A refusal in the
// parent authorization is answered as it is, before the pin.
Result<nlohmann::json> run_child_persona(const local_tool_host::HostPin& pin, std::string_view name,
                                         std::string_view request, const ParentAuthorization& parent,
                                         const ChildPersonaOptions& options = {});

// The response text, or the error rebuilt from "kind: message" (split at the first ": "; a text
// without one is kind "subagent_failed" with the whole text as its message).
Result<std::string> child_persona_result(const std::expected<std::string, std::string>& outcome);

// The executor of agents.run: the parent's refusal first (not even the pin is checked), then
// `name` and `request` from the envelope's arguments to run_child_persona.
Result<nlohmann::json> agents_run_tool(const local_tool_host::HostPin& pin, const ParentAuthorization& parent,
                                       const InvocationEnvelope& envelope, const ChildPersonaOptions& options = {});

}  // namespace orrivel::local_tool_broker
