// What a caller hands the dispatcher for one call, and the digests computed once per call. Read
// only by the dispatcher and the operations it calls; nothing here changes during a call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/codec.h"
#include "bridge/local_tool_authority.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/local_tool_host.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/operator_authorization/standing_grant.h"

namespace orrivel::local_tool_broker {

// The owner request that authorizes a call; only jobs.create consumes it.
struct RequestAuthorization {
  RequestGrant grant;
  std::string ownerPrincipal;
  std::string bindingGeneration;
  std::string sourceMessageSha256;
  std::optional<std::string> jobId;
  std::string requestGrantId;
  std::string rootGrantId;
  RequestIngress ingress = RequestIngress::desktop_composer;
};

class DispatchRouting;

// The one approval the material execution mints for an approved call, found by the envelope's
// approvalRef and matched against the call in every bound value before the call is admitted.
struct ExactActionApproval {
  std::string approvalId;       // the approval reference
  std::string authoritySha256;  // of the authority that executes the call
  std::string brokerSessionId;
  std::string turnId;
  std::string toolName;
  std::string schemaSha256;
  std::string invocationSha256;  // envelope digest of the call, approvalRef cleared
  std::string argsSha256;
  std::string nonce;
  std::vector<std::string> requiredCapabilities;
  std::string confirmationMethod;  // "owner_confirmation" for what the execution mints
  std::uint64_t issuedAtMs = 0;
  std::uint64_t expiresAtMs = 0;
  std::uint32_t sequence = 0;
};

struct DispatchContext {
  // The verified grant the session was opened under (its signing key left empty); absent when
  // full computer control is not granted.
  std::optional<StandingGrantHandle> standingGrant;
  std::optional<RequestAuthorization> requestAuthorization;
  std::optional<std::string> ownerSourceText;
  // Request-grant uses spent before this session, and the sequence of the session's first call
  // under the request authorization (request_use_index).
  std::uint32_t priorGrantUses = 0;
  std::uint32_t grantSequenceBase = 0;
  local_tool_authority::LocalToolAuthority authority;
  // Handed to every executor and preflight, which verify it before any effect.
  local_tool_host::HostPin hostPin;
  std::shared_ptr<const local_tool_ledger::LocalToolLedgerStore> ledger;
  SecretBytes digestKey;  // the broker key: 32 bytes
  std::string brokerSessionId;
  std::string turnId;
  // The facts captured when a material call was reviewed; present when it is executed.
  std::optional<HostFacts> capturedHostFacts;
  // Sorted: the capability names this session may use.
  std::vector<std::string> grantedCapabilities;
  // The exact-action approvals available to this call, by reference.
  std::map<std::string, ExactActionApproval, std::less<>> approvals;
  std::uint32_t expectedSequence = 0;
  // Where the dispatcher sends the call's preflights, effect and output; none: the application's
  // own routing. Only the test tree sets it.
  std::shared_ptr<const DispatchRouting> routing;
};

// The digests of one call, computed once and copied into every ledger record of it.
struct ExecutionIdentity {
  std::string authoritySha256;
  std::string admissionAuthoritySha256;
  std::string invocationSha256;
  std::string argsSha256;
  std::string executionId;
  std::optional<std::string> approvalSha256;
  std::optional<std::string> hostIdentitySha256;  // replaced as facts get bound to the call
};

// Which use of the request grant a call is: `prior` + (`sequence` − `base`), the difference
// stopping at 0 and the sum at the largest 32-bit value, `base` being the sequence of the first
// call under the authorization. The first call is use 0, so a grant of N uses admits exactly N
// calls. The one rule of the request-grant validation, its claim and record here, the consumption
// event and the jobs executor.
std::uint32_t request_use_index(std::uint32_t prior, std::uint32_t sequence, std::uint32_t base);

}  // namespace orrivel::local_tool_broker
