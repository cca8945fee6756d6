// The invocation envelope of one governed tool call, the material proposal that binds it to its
// initiating authority and the host facts captured about its target, and the keyed digests over
// them. A digest made at proposal time and one made at execution time are equal exactly when the
// facts are equal.
//
// Every digest is the lower-case hexadecimal HMAC-SHA256, under the 32-byte broker key, of compact
// JSON built in memory. Two disciplines meet in that text: typed records keep their field order,
// while values held as JSON (`args`, `hostFacts`) have their object members sorted by key in byte
// order at every depth, even inside a record. 1 and 1.0 are different texts; a number that is not
// finite is written as null. Text that is not UTF-8 is written as U+FFFD, so building the text
// never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_authority.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "bridge/tools/catalog.h"

namespace orrivel::local_tool_broker {

using local_tool_authority::LocalToolAuthority;
using BrokerKey = std::span<const std::uint8_t>;

// One tool call, fields in serialisation order.
struct InvocationEnvelope {
  std::uint32_t contractVersion = 1;
  std::string brokerSessionId;
  std::string turnId;
  std::uint32_t sequence = 0;
  std::string toolName;
  std::string schemaSha256;
  nlohmann::json args = nlohmann::json::object();
  tools::GovernanceClass governanceClass = tools::GovernanceClass::read;
  std::vector<std::string> requiredCapabilities;
  std::optional<std::string> approvalRef;  // null when absent; always null in the digest text
  std::string nonce;
  std::uint64_t expiresAtMs = 0;
};

// ---- Host facts: one shape per family of material tools ----

struct GitFacts {
  std::string repoPath, gitDir, gitCommonDir;
  std::optional<std::string> branch, commit;
  std::string operation;  // "force_push_with_lease", "reset_hard", "clean_untracked", "delete_branch"
  std::optional<std::string> target, targetCommit, remote, remoteUrl, reference, remoteCommit;
  std::vector<std::string> paths;
  bool operator==(const GitFacts&) const = default;
};

struct PathTargetFacts {
  std::string canonicalPath, kind;
  bool recursive = false;
  std::uint64_t entries = 0, bytes = 0;
  std::string identitySha256;
  bool operator==(const PathTargetFacts&) const = default;
};

struct BrowserElementFacts {
  std::string snapshotNonce, pageUrl, pageOrigin;
  std::uint32_t reference = 0;
  std::string tag;
  std::optional<std::string> type;
  std::string name;
  std::string effect;  // the browser_effect_name of the classified effect
  std::optional<std::string> targetOrigin;
  std::optional<std::uint64_t> fillChars;  // left out when unknown
  bool operator==(const BrowserElementFacts&) const = default;
};

struct McpCallFacts {
  std::string server, transport, canonicalUrl;
  bool hasAuth = false;
  std::optional<std::string> loopbackConfigSha256;
  std::string tool, argumentsSha256;
  bool operator==(const McpCallFacts&) const = default;
};

struct DeviceRotationFacts {
  std::uint32_t version = 0;
  std::string transactionId, tenantId, principalId, oldDeviceId, oldDeviceSha256;
  std::int64_t latchRecordedAt = 0;
  std::string latchProofSha256, argsSha256;
  std::uint64_t expiresAtMs = 0;
  std::uint32_t useLimit = 0;
  bool operator==(const DeviceRotationFacts&) const = default;
};

struct VaultEntryFacts {
  std::string name;
  std::optional<std::string> label, username, url;
  bool hasPassword = false, hasTotp = false, hasNotes = false;
  std::int64_t createdAt = 0;
  std::string secretMaterialSha256;
  bool operator==(const VaultEntryFacts&) const = default;
};

struct TeamsChannelFacts {
  bool microsoftConnected = false, scopeAlreadyGranted = false;
  std::string requestedScope;
  bool enabled = false, paired = false;
  std::string configSha256;
  bool operator==(const TeamsChannelFacts&) const = default;
};

using HostFacts = std::variant<GitFacts, PathTargetFacts, BrowserElementFacts, McpCallFacts, DeviceRotationFacts,
                               VaultEntryFacts, TeamsChannelFacts>;

// The reviewed facts of one material call; fields in serialisation order, capturedHostFacts held
// but never serialised.
struct MaterialProposal {
  std::string turnId;
  std::uint32_t sequence = 0;
  std::string toolName;
  std::string summary;
  std::vector<std::string> requiredCapabilities;
  std::string tenantId, actorId, deviceId, brokerSessionId, sessionAssertionSha256;
  std::uint64_t authorityAuthenticatedAtMs = 0;
  std::string authoritySha256, admissionAuthoritySha256;
  std::uint64_t authorityExpiresAtMs = 0;
  std::string invocationSha256;  // also the proposal's identifier
  nlohmann::json hostFacts;
  std::string hostFactsSha256;
  std::uint64_t expiresAtMs = 0;  // end of the review window
  std::optional<HostFacts> capturedHostFacts;
};

// An entry of the pending proposal table, keyed by the proposal's invocationSha256.
struct PendingMaterialProposal {
  MaterialProposal proposal;
  InvocationEnvelope invocation;
  std::optional<std::string> challenge;  // absent until the owner begins a review
  std::uint64_t challengeExpiresAtMs = 0;
};

// ---- JSON texts and digests ----

// The envelope as compact JSON in field order, `args` sorted; `approvalRef` written as it is.
std::string invocation_envelope_json(const InvocationEnvelope& envelope);
// The authority's six public fields as compact JSON in their order; the key is never written.
std::string authority_json(const LocalToolAuthority& authority);

// The flat JSON object of the facts' shape (no tag member), members sorted: optional texts null
// when absent, `fillChars` left out when absent.
nlohmann::json host_facts_value(const HostFacts& facts);

// True when `a` is present and structurally equal to `b`.
bool json_values_equal(const std::optional<nlohmann::json>& a, const nlohmann::json& b);

// The keyed digest of the value's compact JSON text (objects sorted at every depth).
std::string json_value_digest(BrokerKey key, const nlohmann::json& value);
// authoritySha256: the keyed digest of authority_json.
std::string authority_digest(BrokerKey key, const LocalToolAuthority& authority);
// admissionAuthoritySha256: the keyed digest of the JSON array [tenant, actor, device].
std::string identity_digest(BrokerKey key, std::string_view tenant_id, std::string_view actor_id,
                            std::string_view device_id);
// invocationSha256: the keyed digest of the envelope's JSON with approvalRef cleared, so that
// the digest names the call and not the approval that carries it.
std::string invocation_envelope_digest(BrokerKey key, const InvocationEnvelope& envelope);

// The re-check at execution: the captured facts are present, their value equals the proposal's
// hostFacts, and the digest of hostFacts equals hostFactsSha256 byte for byte.
bool host_facts_match(BrokerKey key, const MaterialProposal& proposal);

// The standing grant for `tenant_id`, verified now under the grant lock (tenant shape first, before
// the lock). Only the verified record is kept: the signing key the read loaded is wiped before
// this returns. Errors: the tenant check's, or the authorization error of the read, unchanged.
Result<StandingGrantHandle> load_verified_standing_grant(std::string_view tenant_id, std::uint64_t now_ms);

}  // namespace orrivel::local_tool_broker
