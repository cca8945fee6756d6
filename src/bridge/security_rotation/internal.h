// The step operations of the rotation transaction, shared by its files. Each returns the
// ErrorRecord of the step ({code, message}); the transaction decides which stop fail closed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/rotation_records.h"

namespace orrivel::security_rotation::detail {

// Full control off in the profile, written durably and read back. Kind "io" on failure.
Status disable_full_control_profile();
// The cached authority identity (tenant, principal) becomes none.
void clear_cached_authority_identity();
// Deletes the local-tool registration credential of the tenant from the keyring.
Status invalidate_registration_credential(std::string_view tenant_id);
// Revokes and archives the standing grant of the old device (the authorities step proper).
Status invalidate_standing_grant(const RotationJournal& journal);
// Deletes a standing grant file that reappeared after the authorities step.
Status remove_restored_standing_grant();
// Runs the librarian's purge; success only when it answers that the latch is recorded.
Status purge_librarian_for_rotation();
// The fresh identity staged for this transaction: the one staged earlier, or a new one.
Result<DeviceIdentity> stage_fresh_identity(std::string_view transaction_id);
// Moves the old identity aside and the staged one into place; the active identity afterwards.
Result<DeviceIdentity> activate_staged_identity(const RotationJournal& journal, const DeviceIdentity& staged);
// The active identity's device id when its file exists and reads strictly; none otherwise.
std::optional<std::string> active_device_id();
// Deletes the archived old identity (an absent archive is fine).
Status remove_archived_identity(std::string_view transaction_id);

// A directory the rotation writes identity files into: a real directory owned by the effective
// user. Errors: io "inspect rotation identity parent: ...", "rotation_identity_parent_untrusted".
Status check_identity_parent(const std::filesystem::path& dir);
Status sync_identity_parent(const std::filesystem::path& dir);

// The directory of `device-identity.json`; "identity_path" without a parent.
Result<std::filesystem::path> identity_parent();

ErrorRecord identity_record(const IdentityError& error);

}  // namespace orrivel::security_rotation::detail
