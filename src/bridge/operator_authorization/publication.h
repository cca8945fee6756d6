// The only ways the standing grant changes: durable publication, revocation (the high-water is
// raised before the revoked grant is published), re-enabling a revoked grant as a new one, and
// archiving a grant that belongs to another tenant or device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/operator_authorization/standing_grant.h"

namespace orrivel {

// Two-space-indented JSON with the eleven members in order and `revokedAtMs` as null while
// active; at most 65,536 bytes.
Result<std::string> serialize_standing_grant(const StandingGrantRecord& record);

// Publishes through a flushed temporary file in the grant's directory. With replace the file is
// renamed over the path; without it an existing file is left alone and the result is false. The
// directory is flushed; no temporary file is left behind on failure.
Result<bool> publish_standing_grant(const std::filesystem::path& path, std::string_view bytes, bool replace);

// True when this call revoked the grant, false when it was already revoked.
Result<bool> revoke_standing_grant(const GrantLock& held, std::string_view tenant_id, std::uint64_t now_ms);
// The same, for a revocation that may be running again after a crash between its high-water
// raise and its publication: a live grant whose generation equals a high-water raised at or
// after `raised_since_ms` counts as revoked, and its revocation is finished instead of being
// refused as a rollback. Every other check of the grant still applies.
Result<bool> revoke_standing_grant_again(const GrantLock& held, std::string_view tenant_id, std::uint64_t now_ms,
                                         std::uint64_t raised_since_ms);
// Checks the tenant id, then takes the grant lock and revokes.
Result<bool> revoke_standing_grant_checked(std::string_view tenant_id, std::uint64_t now_ms);

// The verified active grant: the active grant unchanged, or a new grant above both the revoked
// generation and the high-water.
Result<StandingGrantRecord> reenable_standing_grant(std::string_view tenant_id, std::uint64_t now_ms);
Result<StandingGrantRecord> reenable_standing_grant_locked(const GrantLock& held, std::string_view tenant_id,
                                                           std::uint64_t now_ms);

struct ArchivedStandingGrant {
  std::string tenantId;
  std::string deviceId;
  std::uint64_t generation = 0;
  std::filesystem::path archivePath;
  bool sameTenant = false;  // only the device differed
};

// Moves a grant bound to another tenant or device aside; none when there is no grant or it is
// this tenant's and this device's.
Result<std::optional<ArchivedStandingGrant>> archive_foreign_standing_grant(std::string_view tenant_id,
                                                                            std::uint64_t now_ms);
Result<std::optional<ArchivedStandingGrant>> archive_foreign_standing_grant_locked(const GrantLock& held,
                                                                                   std::string_view tenant_id,
                                                                                   std::uint64_t now_ms);

}  // namespace orrivel
