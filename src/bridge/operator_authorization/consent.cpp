#include "bridge/operator_authorization/consent.h"

#include <filesystem>
#include <limits>

#include "bridge/agent/runtime_config.h"
#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/input_halt.h"
#include "bridge/operator_authorization/high_water.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "lib/core/commands.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;

// A first grant for this tenant and device, above any generation given up earlier (a grant that
// was archived or removed by hand may have left a high-water behind).
Result<StandingGrantRecord> mint_first_grant(const GrantLock& held, const fsys::path& path, std::string_view tenant_id,
                                             const DeviceIdentity& identity, std::uint64_t now_ms) {
  auto high_water = TRY(read_grant_high_water(tenant_id, identity.deviceId, identity));
  std::uint64_t denied = high_water ? high_water->deniedThroughGeneration : 0;
  if (denied == std::numeric_limits<std::uint64_t>::max())
    return fail(authorization_error("grant_generation_exhausted", "standing grant generation exhausted"));
  StandingGrantRecord record;
  record.schemaVersion = 2;
  record.tenantId = std::string(tenant_id);
  record.deviceId = identity.deviceId;
  record.grantId = uuid_v4();
  record.generation = denied + 1;
  record.tombstoneGeneration = denied;
  record.basis = GrantBasis::explicit_full_control;
  record.scopes = default_grant_scopes();
  record.issuedAtMs = now_ms;
  record.signature = sign_with_device_key(identity.signing_key, standing_grant_signing_message(record));
  auto bytes = TRY(serialize_standing_grant(record));
  bool published = TRY(publish_standing_grant(path, bytes, false));
  if (!published) {
    // Someone else's file appeared at the path: it is judged like any existing grant.
    auto existing = TRY(read_standing_grant_file(path));
    if (!existing) return fail(authorization_error("grant_write_failed", "standing grant disappeared after publication"));
    auto verified = TRY(verify_standing_grant(*existing, tenant_id, identity, now_ms, true));
    if (verified.revokedAtMs) return reenable_standing_grant_locked(held, tenant_id, now_ms);
    return verified;
  }
  auto back = TRY(read_standing_grant_file(path));
  if (!back) return fail(authorization_error("grant_write_failed", "standing grant disappeared after publication"));
  return verify_standing_grant(*back, tenant_id, identity, now_ms, false);
}

Result<FullControlOutcome> grant_full_control(const GrantLock& held, std::string_view tenant_id, std::uint64_t now_ms) {
  auto identity = ensure_device_identity();
  if (!identity) return fail(device_identity_unavailable(identity.error()));
  TRY(ensure_device_authority_allowed(identity->deviceId));
  TRY(ensure_standing_authority_allowed(identity->deviceId));
  FullControlOutcome outcome;
  outcome.archived = TRY(archive_foreign_standing_grant_locked(held, tenant_id, now_ms));
  auto path = TRY(standing_grant_path());
  TRY(standing_grant_dir(path));
  auto existing = TRY(read_standing_grant_file(path));
  if (!existing) {
    outcome.grant = TRY(mint_first_grant(held, path, tenant_id, *identity, now_ms));
  } else {
    auto verified = TRY(verify_standing_grant(*existing, tenant_id, *identity, now_ms, true));
    if (verified.revokedAtMs) outcome.grant = TRY(reenable_standing_grant_locked(held, tenant_id, now_ms));
    else outcome.grant = std::move(verified);
  }
  return outcome;
}

// `recorded_before`, when given, learns whether the profile already showed full control on.
Status record_choice(Profile& profile, bool granted, bool* recorded_before = nullptr) {
  profile = TRY(update_profile([&](Profile& stored) {
    if (recorded_before) *recorded_before = stored.fullControlGranted.value_or(false);
    std::string now = now_iso8601_ms();
    stored.fullControlGranted = granted;
    stored.fullControlGrantedAt = now;
    if (!stored.savedAt) stored.savedAt = now;
  }));
  return {};
}

}  // namespace

Result<FullControlOutcome> set_full_control(const TenantCredential& credential, bool granted, std::uint64_t now_ms) {
  const std::string& tenant_id = credential.tenant_id;
  TRY(check_tenant_id(tenant_id));
  GrantLock lock;
  if (granted) {
    auto outcome = TRY(grant_full_control(lock, tenant_id, now_ms));
    bool recorded_before = false;
    if (auto recorded = record_choice(outcome.profile, true, &recorded_before); !recorded) {
      // The grant must not stay live while the profile does not show the choice: it is taken
      // back, and when even that fails autonomy stops until the person looks.
      if (!recorded_before) {
        auto revoked = revoke_standing_grant(lock, tenant_id, now_ms);
        if (!revoked) engage_halt(HaltCause::consent_withdrawal);
      }
      return fail(recorded.error());
    }
    return outcome;
  }

  FullControlOutcome outcome;
  auto revoked = revoke_standing_grant(lock, tenant_id, now_ms);
  // No grant means there is no authority to withdraw. Any other failure leaves it unconfirmed
  // that standing authority ended, so autonomy stops until the person looks.
  bool withdrawn = revoked || revoked.error().kind == "grant_missing";
  if (!withdrawn) engage_halt(HaltCause::consent_withdrawal);
  // The person's withdrawal is recorded even when the grant could not be revoked.
  auto recorded = record_choice(outcome.profile, false);
  if (!withdrawn) return fail(revoked.error());
  TRY(recorded);
  return outcome;
}

void register_operator_authorization_commands(commands::CommandRegistry& registry) {
  using commands::ArgType;
  registry.add({"full_control_set",
                {{"granted", ArgType::boolean}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  // The consent belongs to the signed-in account: without its credential nothing
                  // is touched, not even the device identity.
                  auto credential = load_tenant_credential();
                  if (!credential) return fail(credential.error());
                  auto outcome = TRY(set_full_control(*credential, args["granted"].get<bool>(), now_ms()));
                  // The runtime configuration's tool policy follows this choice; a first one is
                  // written now if start-up has not written it yet.
                  if (auto dir = agent::agent_runtime_dir()) {
                    std::error_code ec;
                    if (!std::filesystem::exists(*dir / agent::kRuntimeConfigName, ec) && !ec)
                      agent::seed_runtime_config();
                  }
                  return profile_to_json(outcome.profile);
                }});
}

}  // namespace orrivel
