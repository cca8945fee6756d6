// The match of a material call against the exact-action approval its approvalRef names: the
// approval must bind this very call (its authority, invocation, arguments, session, turn,
// sequence, tool, schema, nonce and capabilities), be recent and not outlive the envelope.
#pragma once

#include <cstdint>
#include <string_view>

#include "bridge/error.h"
#include "bridge/local_tool_broker/dispatch_context.h"
#include "bridge/local_tool_broker/envelope.h"

namespace orrivel::local_tool_broker {

// How long after its issue an approval may still authorize its call.
inline constexpr std::uint64_t kApprovalFreshnessMs = 300'000;

// True for the confirmation methods an approval may carry: "password", "biometric",
// "security_key", and "owner_confirmation", the only one this platform can establish (the owner's
// confirmation in the overlay, after the review's challenge).
bool approval_method_accepted(std::string_view method);

// Passes when all hold, else {"approval_denied", "material action approval does not match this
// invocation"}: an accepted method; issued at or before `now_ms` and at most 300,000 ms before
// it; the authority and invocation digests equal the call's (`identity`); session, turn,
// sequence, tool, schema digest and nonce equal the envelope's; the arguments digest equals the
// call's; the capabilities equal the envelope's as a set; the expiry lies between `now_ms` and
// the envelope's expiresAtMs, both included.
Status match_material_approval(const InvocationEnvelope& envelope, const ExactActionApproval& approval,
                               const ExecutionIdentity& identity, std::uint64_t now_ms);

}  // namespace orrivel::local_tool_broker
