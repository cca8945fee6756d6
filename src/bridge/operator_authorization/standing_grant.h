// The standing operator grant: the owner's durable, device-signed permission for routine local
// actions, bound to one tenant and this device, with its rollback protection, the verified
// handle later checks compare against, the rotation guards, and the grant lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/records.h"

namespace orrivel {

inline constexpr std::string_view kStandingGrantFileName = "operator-autonomy-grant-v1.json";
inline constexpr std::uint64_t kStandingGrantMaxBytes = 65536;

// Holds the one process-wide grant lock while it lives. It serializes every change of the grant
// and every check that must see one consistent grant. Functions named *_locked take a held lock
// as proof instead of taking it again; taking it twice on one thread aborts instead of
// deadlocking.
class GrantLock {
 public:
  GrantLock();
  ~GrantLock();
  GrantLock(const GrantLock&) = delete;
  GrantLock& operator=(const GrantLock&) = delete;
};

// The verified grant and the signing key of the identity that verified it. Two handles describe
// the same grant when their records are equal.
struct StandingGrantHandle {
  StandingGrantRecord record;
  SigningKey signing_key;
};

// {"grant_io_failed", context + ": " + the system's error text}.
ErrorRecord grant_io_error(std::string_view context, int err);

// `state/operator-autonomy-grant-v1.json` in the data directory.
Result<std::filesystem::path> standing_grant_path();
// Absent or a real directory (not a link).
Status check_authorization_dir(const std::filesystem::path& dir);
// Creates this one level with mode 0700 when absent, then checks it.
Status ensure_authorization_dir(const std::filesystem::path& dir);
// The data directory and its `state` are trusted and the path lies directly in `state`.
Status checked_grant_path(const std::filesystem::path& path);
// Creates the authorization directories when missing, then checked_grant_path.
Status standing_grant_dir(const std::filesystem::path& path);
// Absent, or the record of an owner-only (0600) regular file of at most 65,536 bytes.
Result<std::optional<StandingGrantRecord>> read_standing_grant_file(const std::filesystem::path& path);
// The record's strict reading: unknown members refused, `revokedAtMs` may be missing.
Result<StandingGrantRecord> parse_standing_grant(std::string_view text);

// The full verification: shape, binding to the tenant and this device, signature, rollback
// against the keyring high-water, scope set, issue and revocation times.
Result<StandingGrantRecord> verify_standing_grant(const StandingGrantRecord& record, std::string_view tenant_id,
                                                  const DeviceIdentity& identity, std::uint64_t now_ms,
                                                  bool allow_revoked);
// Reads and verifies the live grant from disk (nothing is cached); takes no lock.
Result<StandingGrantHandle> read_verified_standing_grant(std::string_view tenant_id, std::uint64_t now_ms);
Status ensure_standing_grant_unchanged(const StandingGrantHandle& handle, const StandingGrantHandle& fresh);

// Refused while a device rotation is pending and for a device the rotation denied.
Status ensure_device_authority_allowed(std::string_view device_id);
// Refused while any rotation journal exists.
Status ensure_standing_authority_allowed(std::string_view device_id);

// ["routine.local"], the only scope set schema version 2 accepts.
std::vector<std::string> default_grant_scopes();

}  // namespace orrivel
