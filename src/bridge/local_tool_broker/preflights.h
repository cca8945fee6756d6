// The per-tool steps the dispatcher runs before it admits a call: the material preflights that
// capture the facts the owner reviews (and that are compared again when the approved call runs),
// the routine preflights that bind the facts a routine effect will act on, and the conversions
// between the reviewed facts and the records the executors take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/error.h"
#include "bridge/files/tools.h"
#include "bridge/git_tools/rewrite.h"
#include "bridge/local_tool_broker/dispatch_context.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/security_rotation.h"
#include "bridge/vault.h"

namespace orrivel::local_tool_broker {

// The facts of a material call captured now; none when the tool has no material preflight (the
// dispatcher then refuses the call).
std::optional<Result<HostFacts>> capture_material_facts(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                                        std::uint64_t now_ms);

// The routine preflight of git.push, apps.launch, web.fetch and shell.run with a text cwd, given
// the call's host identity digest so far; an empty record for every other call.
Result<RoutinePreflight> run_routine_preflight(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                               const std::optional<std::string>& host_identity);

// ---- Reviewed facts and the executors' records ----

HostFacts host_facts_from(const files::DeleteTargetFacts& facts);
files::DeleteTargetFacts delete_target_from(const PathTargetFacts& facts);

HostFacts host_facts_from(const vault::VaultEntryIdentity& identity);
// The identity digest is computed again from the reviewed fields.
vault::VaultEntryIdentity vault_identity_from(const VaultEntryFacts& facts);

HostFacts host_facts_from(const git_tools::DestructiveGitPreflight& preflight);
// None when the facts name an operation that does not exist.
std::optional<git_tools::DestructiveGitPreflight> destructive_git_from(const GitFacts& facts);

HostFacts host_facts_from(const security_rotation::DeviceRotationPreflight& preflight);
security_rotation::DeviceRotationPreflight device_rotation_from(const DeviceRotationFacts& facts);

}  // namespace orrivel::local_tool_broker
