// Forward-only rotation of an exposed device identity. The material tool
// `security.rotateDeviceIdentity` writes a journal and then runs ten phases (journal, deny the old
// device, switch full control off, invalidate standing authority, purge the librarian, stage a
// fresh identity, activate it, validate every store, clear the librarian's exposure latch,
// commit), each recorded in the journal before the next begins, so that start-up recovery resumes
// a crashed run at its first unfinished phase. The transaction engages the global halt before its
// first write and never releases it, and it never restores standing authority: after a commit
// standing authority stays refused and every start engages the halt again, until the person
// re-onboards and releases the halt themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/rotation_records.h"

namespace orrivel::security_rotation {

// The facts the broker's preflight captured and the owner approved.
struct DeviceRotationPreflight {
  std::uint32_t version = 1;
  std::string transactionId;  // a fresh version-4 UUID, hyphenated
  std::string tenantId;
  std::string principalId;
  std::string oldDeviceId;
  std::string oldDeviceSha256;
  std::int64_t latchRecordedAt = 0;
  std::string latchProofSha256;
  std::string argsSha256;
  std::uint64_t expiresAtMs = 0;  // after now, at most 600,000 ms after the preflight
  std::uint32_t useLimit = 1;
};

// The 18-character prefix of the latch proof, shared with the preflight.
inline constexpr std::string_view kLatchProofPrefix = "rotation_required:";

// Lower-case hex SHA-256 of the prefix, the latch's recorded time in decimal, ":" and the old
// device id: binds an approval to the one exposure it was shown. The tool and the preflight both
// compute it here.
std::string rotation_latch_proof(std::int64_t latch_recorded_at, std::string_view old_device_id);

// 1 to 200 bytes, no control character (U+0000..U+001F, U+007F..U+009F) and no Unicode
// White_Space; else {"rotation_binding_invalid", "rotation " + label + " binding is malformed"}.
Status check_rotation_binding(std::string_view text, std::string_view label);
// Exactly 64 ASCII hex digits, either case; else {"rotation_digest_invalid", "rotation " + label +
// " digest is malformed"}.
Status check_rotation_digest(std::string_view text, std::string_view label);

// The executor of `security.rotateDeviceIdentity`: checks the preflight, moves a committed
// journal of an earlier rotation aside, confirms the latch still matches the approval, writes
// the journal and runs the transaction; or resumes a pending journal with the same bindings.
// Errors: the codes of the rotation records and of each step (see the .cpp's step list), among
// them "rotation_preflight_invalid", "rotation_binding_invalid", "rotation_digest_invalid",
// "rotation_old_device_mismatch", "rotation_transaction_mismatch", "rotation_replay_denied",
// "rotation_journal_archive_conflict", "rotation_latch_changed", "rotation_incomplete".
// Runs on the caller's thread; blocks on files, SQLite and `secret-tool`.
Result<RotationOutcome> rotate_device_identity_tool(const DeviceRotationPreflight& preflight);

// Advances the journal from its phase to "committed", writing it at every phase. A protective
// step that fails stops fail closed: the halt is engaged, a critical audit event is written and
// the journal stays at its last completed phase. Nothing is retried within one run.
Status run_device_rotation(RotationJournal& journal);

// Start-up: nothing without a journal; a committed journal engages the halt with the committed
// reason (at every start while it stays); a pending one engages the halt with the pending reason
// and is resumed, and a failed resume engages it with that failure's code. A journal that cannot
// be read or verified is returned as the failure.
Status recover_device_rotation();

// Called with each phase once it is durable in the journal (the tool's first write is
// "journal_created"); tests end the process there to simulate a crash. None in production.
using RotationFaultHook = void (*)(RotationPhase reached);
void set_rotation_fault_hook(RotationFaultHook hook);

// Deletes the latch row (by its key, whatever its value, as the purge counts it), truncates the
// write-ahead log, and confirms the latch is gone; rotation_required_error when it is not.
// Errors: the librarian's path, open and schema errors; db_failed "clear device rotation latch: ",
// "flush cleared rotation latch: " + text.
Status clear_rotation_latch();

}  // namespace orrivel::security_rotation
