// The three signed authorization records: the standing operator grant, its revocation
// high-water, and the request grant of one owner request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel {

enum class GrantBasis { explicit_full_control, legacy_install_grant };
std::string_view grant_basis_name(GrantBasis basis);

// `operator-autonomy-grant-v1.json`; members in this order.
struct StandingGrantRecord {
  std::uint32_t schemaVersion = 2;
  std::string tenantId;
  std::string deviceId;
  std::string grantId;
  std::uint64_t generation = 0;
  std::uint64_t tombstoneGeneration = 0;
  GrantBasis basis = GrantBasis::explicit_full_control;
  std::vector<std::string> scopes;
  std::uint64_t issuedAtMs = 0;
  std::optional<std::uint64_t> revokedAtMs;  // none while active
  std::string signature;
  bool operator==(const StandingGrantRecord&) const = default;
};

// The keyring-held record of the highest generation given up for one tenant and device.
struct GrantHighWaterRecord {
  std::uint32_t schemaVersion = 1;
  std::string tenantId;
  std::string deviceId;
  std::uint64_t deniedThroughGeneration = 0;
  std::uint64_t updatedAtMs = 0;
  std::string signature;
  bool operator==(const GrantHighWaterRecord&) const = default;
};

// Where the owner's request entered.
enum class RequestIngress {
  desktop_composer,
  paired_telegram,
  paired_slack,
  paired_teams,
  paired_email,
  voice,
  scheduled,
  deep_link,
  local_ipc,
};
std::string_view request_ingress_name(RequestIngress ingress);

struct RequestGrant {
  std::uint32_t schemaVersion = 2;
  std::string requestGrantId;
  std::string tenantId;
  std::string deviceId;
  std::string ownerPrincipalClaim;
  std::string bindingGeneration;
  std::string rootGrantId;
  RequestIngress ingress = RequestIngress::desktop_composer;
  std::string turnId;
  std::optional<std::string> jobId;
  std::string standingGrantId;
  std::string sourceMessageSha256;
  std::vector<std::string> allowedEffectScopes;
  std::vector<std::string> authorizedTargets;
  std::uint64_t issuedAtMs = 0;
  std::uint64_t expiresAtMs = 0;
  std::uint32_t useLimit = 0;
  std::string signature;
  bool operator==(const RequestGrant&) const = default;
};

}  // namespace orrivel
