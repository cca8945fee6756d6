/*
 * Carries out the changes to the standing grant file under the grant lock. Revoking and
 * re-enabling read the live record, verify it, sign a new form, publish that over the old file and
 * verify what is read back; archiving only renames the file. Revocation raises the keyring
 * high-water before publishing, and re-enabling picks a generation above it, which ties the file
 * and the keyring together. Functions that take a GrantLock reference expect the caller to hold
 * the lock, while the others check the tenant id, take the lock and forward.
 */
#include "bridge/operator_authorization/publication.h"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "bridge/codec.h"
#include "bridge/json_strict.h"
#include "bridge/operator_authorization/high_water.h"
#include "bridge/operator_authorization/secure_file.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/text.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;

// The identity every grant operation verifies against, reported as the authorization layer does.
Result<DeviceIdentity> grant_identity() {
  auto identity = load_device_identity();
  if (!identity) return fail(device_identity_unavailable(identity.error()));
  return std::move(*identity);
}

// Path, trusted directories and the file rules; none when there is no grant.
Result<std::optional<StandingGrantRecord>> read_live_grant(fsys::path& path) {
  // The path is handed back through the parameter so that the caller publishes to, or renames, the
  // very file that was read.
  path = TRY(standing_grant_path());
  TRY(checked_grant_path(path));
  return read_standing_grant_file(path);
}

Result<StandingGrantRecord> read_live_grant_required(fsys::path& path) {
  auto record = TRY(read_live_grant(path));
  if (!record) return auth_fail("grant_missing", "standing autonomy grant is missing");
  return std::move(*record);
}

std::string_view publish_context(authz_files::PublishStep step) {
  using authz_files::PublishStep;
  switch (step) {
    case PublishStep::create: return "create standing grant temporary file";
    case PublishStep::protect: return "set standing grant temporary permissions";
    case PublishStep::write: return "write standing grant temporary file";
    case PublishStep::flush: return "flush standing grant temporary file";
    case PublishStep::replace: return "replace standing grant";
    case PublishStep::link: return "publish standing grant without clobber";
    case PublishStep::unlink_temp: return "unlink standing grant publication link";
    case PublishStep::sync_dir: return "flush standing grant parent directory";
  }
  // The switch has no default, which lets a compiler warn about a newly added step; this text
  // serves a value outside the listed ones.
  return "publish standing grant";
}

}  // namespace

Result<std::string> serialize_standing_grant(const StandingGrantRecord& r) {
  nlohmann::ordered_json doc;
  doc["schemaVersion"] = r.schemaVersion;
  doc["tenantId"] = r.tenantId;
  doc["deviceId"] = r.deviceId;
  doc["grantId"] = r.grantId;
  doc["generation"] = r.generation;
  doc["tombstoneGeneration"] = r.tombstoneGeneration;
  doc["basis"] = grant_basis_name(r.basis);
  doc["scopes"] = r.scopes;
  doc["issuedAtMs"] = r.issuedAtMs;
  // An active grant writes the member as null and does not omit it, so the set of members is the
  // same for active and revoked grants.
  doc["revokedAtMs"] = r.revokedAtMs ? nlohmann::ordered_json(*r.revokedAtMs) : nlohmann::ordered_json(nullptr);
  doc["signature"] = r.signature;
  std::string bytes = json::dump_pretty(doc);
  // The bound applies to the finished text, indentation included; a text of exactly the bound
  // still passes.
  if (bytes.size() > kStandingGrantMaxBytes)
    return fail(error_of_kind("grant_serialize_failed", "standing grant exceeds its storage bound"));
  return bytes;
}

Result<bool> publish_standing_grant(const fsys::path& path, std::string_view bytes, bool replace) {
  fsys::path parent = path.parent_path();
  if (parent.empty()) return fail(error_of_kind("grant_path_untrusted", "standing grant path has no parent"));
  TRY(checked_grant_path(path));
  std::string name = path.filename().string();
  if (!text::is_valid_utf8(name))
    return fail(error_of_kind("grant_path_untrusted", "standing grant file name is not valid UTF-8"));
  // The temporary file sits in the target's own directory because a rename is atomic only within
  // one file system. The process id and a fresh UUID keep concurrent writers apart: for "g.json"
  // in process 41 the name is ".g.json.41.", the UUID and ".tmp".
  fsys::path temp = parent / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), uuid_v4());
  auto published = authz_files::publish_file(temp, path, bytes, replace);
  if (!published) return fail(grant_io_error(publish_context(published.error().step), published.error().error));
  return *published;
}

namespace {

// The rollback refusal of a live grant is this revocation's own half-done work when the
// high-water stops exactly at the grant's generation and was raised within the window.
Status check_raised_by_this_revocation(const StandingGrantRecord& record, std::string_view tenant_id,
                                       const DeviceIdentity& identity, std::uint64_t raised_since_ms,
                                       ErrorRecord refusal) {
  // An interrupted revocation leaves the file still active, since the high-water is raised before
  // the file changes. A record already marked revoked cannot be that case and keeps its original
  // refusal.
  if (record.revokedAtMs) return fail(std::move(refusal));
  auto high_water = TRY(read_grant_high_water(tenant_id, identity.deviceId, identity));
  // Take a grant of generation 4 and a window starting at 900. A high-water of 4 raised at 1000 is
  // accepted as unfinished work; a high-water of 5 means an older file is in place, and one raised
  // at 800 predates this revocation, so both are refused.
  if (!high_water || high_water->deniedThroughGeneration != record.generation ||
      high_water->updatedAtMs < raised_since_ms)
    return fail(std::move(refusal));
  return {};
}

// Without raised_since_ms this is a plain revocation, in which a rollback refusal is final. With
// it, that one refusal may be resolved by check_raised_by_this_revocation; any other verification
// error is returned in both forms.
Result<bool> revoke(std::string_view tenant_id, std::uint64_t now_ms, std::optional<std::uint64_t> raised_since_ms) {
  fsys::path path;
  auto record = TRY(read_live_grant_required(path));
  auto identity = TRY(grant_identity());
  auto checked = verify_standing_grant(record, tenant_id, identity, now_ms, true);
  const bool resuming = !checked && raised_since_ms && checked.error().kind == "grant_rollback_detected";
  if (!checked && !resuming) return fail(std::move(checked.error()));
  if (resuming) TRY(check_raised_by_this_revocation(record, tenant_id, identity, *raised_since_ms, checked.error()));
  // A repeated revocation writes nothing, so the first revocation time and its signature stay as
  // they are.
  if (record.revokedAtMs) return false;
  // Revoking at the very millisecond of issue is allowed; only an earlier time is refused, before
  // the record or the high-water has changed.
  if (now_ms < record.issuedAtMs)
    return auth_fail("grant_not_yet_valid", "revocation time precedes the standing grant issue time");
  record.revokedAtMs = now_ms;
  record.tombstoneGeneration = record.generation;
  // Signed after both revocation fields are set, because the signature must be made over the
  // revoked form; a later change to a signed field would need a new one.
  record.signature = sign_with_device_key(identity.signing_key, standing_grant_signing_message(record));
  // The checks the rollback refusal cut short run on the revoked form before it is published.
  if (resuming) TRY(verify_standing_grant(record, tenant_id, identity, now_ms, true));
  // Raised first: should the publication below fail, the still-active file no longer exceeds the
  // high-water and verification refuses it, so a failed revocation still ends standing authority.
  TRY(write_grant_high_water(tenant_id, identity.deviceId, identity, record.generation, now_ms));
  auto bytes = TRY(serialize_standing_grant(record));
  TRY(publish_standing_grant(path, bytes, true));
  auto back = TRY(read_standing_grant_file(path));
  if (!back) return auth_fail("grant_write_failed", "revoked standing grant disappeared after replacement");
  auto verified = TRY(verify_standing_grant(*back, tenant_id, identity, now_ms, true));
  // Comparing the time shows that the file holds this call's revocation and not merely some valid
  // grant.
  if (verified.revokedAtMs != now_ms)
    return auth_fail("grant_write_failed", "revoked standing grant failed read-back verification");
  return true;
}

}  // namespace

// The unnamed lock parameter is never read; it makes the caller show a lock object, so that
// reading, raising and publishing happen as one unit.
Result<bool> revoke_standing_grant(const GrantLock&, std::string_view tenant_id, std::uint64_t now_ms) {
  return revoke(tenant_id, now_ms, std::nullopt);
}

Result<bool> revoke_standing_grant_again(const GrantLock&, std::string_view tenant_id, std::uint64_t now_ms,
                                         std::uint64_t raised_since_ms) {
  return revoke(tenant_id, now_ms, raised_since_ms);
}

Result<bool> revoke_standing_grant_checked(std::string_view tenant_id, std::uint64_t now_ms) {
  TRY(check_tenant_id(tenant_id));
  // Held until the function returns, so the read-back inside is covered as well as the write.
  GrantLock lock;
  return revoke_standing_grant(lock, tenant_id, now_ms);
}

Result<StandingGrantRecord> reenable_standing_grant(std::string_view tenant_id, std::uint64_t now_ms) {
  TRY(check_tenant_id(tenant_id));
  GrantLock lock;
  return reenable_standing_grant_locked(lock, tenant_id, now_ms);
}

Result<StandingGrantRecord> reenable_standing_grant_locked(const GrantLock&, std::string_view tenant_id,
                                                           std::uint64_t now_ms) {
  TRY(check_tenant_id(tenant_id));
  fsys::path path;
  auto old = TRY(read_live_grant_required(path));
  auto identity = TRY(grant_identity());
  TRY(verify_standing_grant(old, tenant_id, identity, now_ms, true));
  // A grant that is still active is returned as it stands, with no new generation, id or
  // signature, so repeating the call changes nothing.
  if (!old.revokedAtMs) return old;

  TRY(grant_high_water_path());
  auto high_water = TRY(read_grant_high_water(tenant_id, identity.deviceId, identity));
  // The high-water can stand above the file's generation, so both count: with 4 in the file and 6
  // in the keyring the new grant gets 7. Using 5 would produce a grant already covered by the
  // denial.
  std::uint64_t base = std::max(old.generation, high_water ? high_water->deniedThroughGeneration : 0);
  // At the largest 64-bit value, adding one would wrap to 0, far below the high-water.
  if (base == std::numeric_limits<std::uint64_t>::max())
    return auth_fail("grant_generation_exhausted", "standing grant generation exhausted");

  StandingGrantRecord fresh;
  fresh.schemaVersion = 2;
  fresh.tenantId = std::string(tenant_id);
  fresh.deviceId = identity.deviceId;
  fresh.grantId = uuid_v4();
  fresh.generation = base + 1;
  // Carries forward the highest generation the old file recorded as given up: an old grant of
  // generation 4 with tombstone 4 gives 4 here, even when the new generation is 7.
  fresh.tombstoneGeneration = std::max(old.generation, old.tombstoneGeneration);
  // Basis and scopes are set anew and not copied, so nothing particular to the revoked grant's
  // scopes carries over.
  fresh.basis = GrantBasis::explicit_full_control;
  fresh.scopes = default_grant_scopes();
  fresh.issuedAtMs = now_ms;
  fresh.signature = sign_with_device_key(identity.signing_key, standing_grant_signing_message(fresh));
  auto bytes = TRY(serialize_standing_grant(fresh));
  TRY(publish_standing_grant(path, bytes, true));
  auto back = TRY(read_standing_grant_file(path));
  if (!back) return auth_fail("grant_write_failed", "re-enabled standing grant disappeared after publication");
  return verify_standing_grant(*back, tenant_id, identity, now_ms, false);
}

Result<std::optional<ArchivedStandingGrant>> archive_foreign_standing_grant(std::string_view tenant_id,
                                                                            std::uint64_t now_ms) {
  TRY(check_tenant_id(tenant_id));
  GrantLock lock;
  return archive_foreign_standing_grant_locked(lock, tenant_id, now_ms);
}

Result<std::optional<ArchivedStandingGrant>> archive_foreign_standing_grant_locked(const GrantLock&,
                                                                                   std::string_view tenant_id,
                                                                                   std::uint64_t now_ms) {
  TRY(check_tenant_id(tenant_id));
  auto identity = ensure_device_identity();
  if (!identity) return fail(device_identity_unavailable(identity.error()));
  // Both authority checks come before the file is read, so a refusal leaves the present grant in
  // place.
  TRY(ensure_device_authority_allowed(identity->deviceId));
  TRY(ensure_standing_authority_allowed(identity->deviceId));
  fsys::path path;
  // Only the file rules apply: a foreign grant cannot be verified against this tenant or device.
  auto record = TRY(read_live_grant(path));
  if (!record) return std::optional<ArchivedStandingGrant>();
  // Both ids must match for the grant to stay; a difference in either one is enough to archive it.
  if (record->tenantId == tenant_id && record->deviceId == identity->deviceId)
    return std::optional<ArchivedStandingGrant>();
  fsys::path archive =
      path.parent_path() / fmt::format("{}.superseded.{}.{}.json", kStandingGrantFileName, now_ms, uuid_v4());
  // The rename frees the grant path and keeps the old contents intact under the archive name. It
  // stays within one directory, and errno is read before another call can overwrite it.
  if (::rename(path.c_str(), archive.c_str()) != 0) return fail(grant_io_error("archive foreign standing grant", errno));
  return std::optional<ArchivedStandingGrant>(ArchivedStandingGrant{
      record->tenantId, record->deviceId, record->generation, archive, record->tenantId == tenant_id});
}

}  // namespace orrivel
