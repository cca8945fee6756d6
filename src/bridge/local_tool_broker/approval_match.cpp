/*
 * Decides whether an approval covers one particular material call by checking its confirmation
 * method, its time window and every value that ties it to the call, and gives the same error
 * whichever check fails.
 */
#include "bridge/local_tool_broker/approval_match.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace orrivel::local_tool_broker {
namespace {

// Works on its own copy, so the caller's list keeps its order. Sorting comes first because unique
// drops only neighbouring repeats: b, a, b becomes a, b.
std::vector<std::string> as_set(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool binds_call(const InvocationEnvelope& e, const ExactActionApproval& a, const ExecutionIdentity& id) {
  return a.authoritySha256 == id.authoritySha256 && a.invocationSha256 == id.invocationSha256 &&
         a.brokerSessionId == e.brokerSessionId && a.turnId == e.turnId && a.sequence == e.sequence &&
         a.toolName == e.toolName && a.schemaSha256 == e.schemaSha256 && a.nonce == e.nonce &&
         a.argsSha256 == id.argsSha256 && as_set(a.requiredCapabilities) == as_set(e.requiredCapabilities);
}

}  // namespace

bool approval_method_accepted(std::string_view method) {
  static constexpr std::array<std::string_view, 4> kMethods{"password", "biometric", "security_key",
                                                            "owner_confirmation"};
  // Whole-text comparison, so "Password" is not accepted.
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

Status match_material_approval(const InvocationEnvelope& envelope, const ExactActionApproval& approval,
                               const ExecutionIdentity& identity, std::uint64_t now_ms) {
  // The first test guards the unsigned subtraction, which would wrap for an approval issued in the
  // future. Issued at 1,000, it is recent until 301,000 and no longer at 301,001.
  const bool recent = approval.issuedAtMs <= now_ms && now_ms - approval.issuedAtMs <= kApprovalFreshnessMs;
  const bool live = approval.expiresAtMs >= now_ms && approval.expiresAtMs <= envelope.expiresAtMs;
  if (!approval_method_accepted(approval.confirmationMethod) || !recent || !live ||
      !binds_call(envelope, approval, identity))
    return fail("approval_denied", "material action approval does not match this invocation");
  return {};
}

}  // namespace orrivel::local_tool_broker
