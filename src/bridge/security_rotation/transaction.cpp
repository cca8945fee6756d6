/*
 * Drives a rotation through its ordered phases and keeps the journal in step with the work. The
 * tool entry checks the approval, then opens a new journal or picks up a matching pending one; the
 * start-up entry takes the journal as it finds it. Both hand it to the same runner, which skips
 * completed phases, repeats earlier protections and records each phase after its work is done. A
 * step can therefore run twice, when a crash falls between the work and the record, and must
 * tolerate that.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/fsutil.h"
#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "bridge/profile.h"
#include "bridge/secure_random.h"
#include "bridge/security_rotation.h"
#include "bridge/security_rotation/internal.h"
#include "bridge/text.h"

namespace orrivel::security_rotation {
namespace {

namespace fsys = std::filesystem;
using namespace detail;
using P = RotationPhase;

constexpr std::string_view kSurface = "security_rotation";

// A plain global without locking, so it has to be set before a rotation starts on another thread.
RotationFaultHook g_fault_hook = nullptr;

void reached(RotationPhase phase) {
  if (g_fault_hook != nullptr) g_fault_hook(phase);
}

Status audit_rotation_event(const RotationJournal& journal, std::string_view kind, std::string_view summary) {
  AuditEvent event;
  event.kind = std::string(kind);
  // The severity follows from the end of the kind: "security.device_rotation.failed" is critical,
  // while the kinds ending in "phase" and "committed" are info.
  event.severity = kind.ends_with("failed") ? "critical" : "info";
  event.summary = std::string(summary);
  event.surface = std::string(kSurface);
  event.tenantId = journal.tenantId;
  event.details = {
      {"transactionSha256", sha256_hex(journal.transactionId)},
      {"principalSha256", sha256_hex(journal.principalId)},
      {"oldDeviceSha256", journal.oldDeviceSha256},
      {"newDeviceSha256", journal.newDeviceSha256 ? nlohmann::json(*journal.newDeviceSha256) : nlohmann::json(nullptr)},
      {"phase", rotation_phase_name(journal.phase)},
      {"reonboardingRequired", true},
      {"globalHaltReleased", false},
  };
  return audit_log_append(std::move(event));
}

Status advance_rotation_phase(RotationJournal& journal, RotationPhase phase) {
  // Phases compare in their order of progress, so a request for the current or an earlier phase
  // writes nothing and the journal cannot move backwards.
  if (journal.phase >= phase) return {};
  // The change is made on a copy and taken over only after the write succeeds, so the caller's
  // phase is never ahead of the file. If the audit event then fails, the error is returned
  // although the phase is already durable, and the next run continues from the new phase.
  RotationJournal next = journal;
  next.phase = phase;
  next.updatedAtMs = now_ms();
  TRY(write_rotation_journal(next));
  journal = std::move(next);
  TRY(audit_rotation_event(journal, "security.device_rotation.phase", "Advanced forward-only device identity rotation"));
  reached(phase);
  return {};
}

// The stop of a protective step: the halt stays engaged and the journal stays where it was, so
// the next start resumes from the last completed phase.
std::unexpected<ErrorRecord> fail_rotation_closed(const RotationJournal& journal, ErrorRecord error) {
  // The halt comes before the audit event, whose result is ignored, so a failing audit log neither
  // delays the stop nor hides the step's own error.
  engage_halt(HaltCause::rotation_tool);
  (void)audit_rotation_event(journal, "security.device_rotation.failed", "Device identity rotation paused fail closed");
  return std::unexpected(std::move(error));
}

// Runs a protective step: its failure stops fail closed with the step's own error.
#define PROTECT(journal, expr)                                                      \
  ({                                                                                \
    auto _step = (expr);                                                            \
    if (!_step) return fail_rotation_closed((journal), std::move(_step).error());   \
    ::orrivel::detail::take_value(_step);                                           \
  })

Status profile_step(const RotationJournal& journal) {
  auto done = disable_full_control_profile();
  // The original message is kept, but the kind is replaced so that callers see which step failed
  // and not a general I/O error.
  if (!done) return fail_rotation_closed(journal, error_of_kind("profile_disable_failed", done.error().message));
  return {};
}

// A lighter form of the authorities step for resumed runs. The grant was revoked when that phase
// completed, so a file found now is simply deleted.
Status clear_authorities_again(const RotationJournal& journal) {
  clear_cached_authority_identity();
  PROTECT(journal, invalidate_registration_credential(journal.tenantId));
  PROTECT(journal, remove_restored_standing_grant());
  return {};
}

// Protections earlier phases established, applied again: another writer may have undone them
// while the process was down.
Status resume_prologue(const RotationJournal& journal) {
  // Each protection is repeated from the phase that established it. A journal at profile_disabled
  // repeats only the profile step, and one at identity_staged repeats all three. The purge ends at
  // stores_validated, because it counts as successful only while the latch is recorded and the
  // next phase removes the latch.
  const P p = journal.phase;
  if (p >= P::profile_disabled && p <= P::latch_cleared) TRY(profile_step(journal));
  if (p >= P::authorities_invalidated && p <= P::latch_cleared) TRY(clear_authorities_again(journal));
  if (p >= P::librarian_purged && p <= P::stores_validated) PROTECT(journal, purge_librarian_for_rotation());
  return {};
}

// Failures of the deny step are returned without a fail-closed stop: nothing has been invalidated
// yet, and the journal stays at "journal_created".
Status deny_step(RotationJournal& journal) {
  DenyStore store = TRY(read_deny_store());
  DenyEntry entry{journal.transactionId, journal.tenantId, journal.oldDeviceId, journal.oldDeviceSha256};
  // An entry left by an interrupted run is not added twice. The capacity is tested only when an
  // entry has to be added, so a full store that already lists this device still passes.
  if (std::find(store.entries.begin(), store.entries.end(), entry) == store.entries.end()) {
    if (store.entries.size() >= kDenyStoreMaxEntries)
      return fail(rotation_error("rotation_deny_store_full", "device deny store reached its bounded capacity"));
    store.entries.push_back(std::move(entry));
  }
  // The store is written before the phase advances, so a journal at old_device_denied implies that
  // the denial was stored.
  TRY(write_deny_store(store));
  return advance_rotation_phase(journal, P::old_device_denied);
}

Status stage_step(RotationJournal& journal) {
  DeviceIdentity staged = PROTECT(journal, stage_fresh_identity(journal.transactionId));
  if (staged.deviceId == journal.oldDeviceId)
    return fail_rotation_closed(journal, error_of_kind("rotation_identity_not_fresh", "staged identity matched the denied old identity"));
  // The new ids are set before the phase advances, so one journal write records both. A durable
  // journal at identity_staged therefore names the identity it is bound to.
  journal.newDeviceId = staged.deviceId;
  journal.newDeviceSha256 = sha256_hex(staged.deviceId);
  return advance_rotation_phase(journal, P::identity_staged);
}

Status activate_step(RotationJournal& journal) {
  // An interrupted run may already have moved the staged identity into place.
  if (journal.newDeviceId && active_device_id() == journal.newDeviceId)
    return advance_rotation_phase(journal, P::identity_activated);
  // Normally returns the identity staged earlier. If that file has disappeared, a new key is
  // generated, its device id differs from the one in the journal, and the comparison below stops
  // the run instead of activating an unbound identity.
  DeviceIdentity staged = PROTECT(journal, stage_fresh_identity(journal.transactionId));
  if (!journal.newDeviceId || *journal.newDeviceId != staged.deviceId)
    return fail_rotation_closed(journal, error_of_kind("rotation_stage_changed", "staged identity changed after journal binding"));
  PROTECT(journal, activate_staged_identity(journal, staged));
  return advance_rotation_phase(journal, P::identity_activated);
}

// The last check before the exposure latch may be cleared. It reads the stores again and does not
// rely on earlier steps having reported success.
Status validate_rotation_stores(const RotationJournal& journal) {
  const ErrorRecord invalid = error_of_kind("rotation_store_validation_failed",
                                            "device identity or external deny marker failed validation");
  auto identity = load_device_identity();
  if (!identity) return fail_rotation_closed(journal, identity_record(identity.error()));
  // Three conditions must hold together: the journal is bound to a new device, the loaded identity
  // is that device, and it is not the old one.
  if (!journal.newDeviceId || *journal.newDeviceId != identity->deviceId || *journal.newDeviceId == journal.oldDeviceId)
    return fail_rotation_closed(journal, invalid);
  if (!TRY(is_device_denied(journal.oldDeviceId))) return fail_rotation_closed(journal, invalid);
  // The old identity's archive is deleted only after the new identity has loaded and the old
  // device is confirmed as denied, so the old file is kept if either check fails.
  PROTECT(journal, remove_archived_identity(journal.transactionId));
  if (load_profile().fullControlGranted.value_or(false))
    return fail_rotation_closed(journal, error_of_kind("rotation_profile_reactivated", "full-control profile was not durably disabled"));
  auto latch = PROTECT(journal, librarian::librarian_rotation_latch());
  // The latch must still be present, since clearing it belongs to the next phase. Its absence here
  // means that something outside this sequence removed it.
  if (!latch)
    return fail_rotation_closed(journal, error_of_kind("rotation_latch_missing", "librarian exposure latch cleared before final validation"));
  const fsys::path grant = PROTECT(journal, standing_grant_path());
  struct stat st {};
  // lstat makes any entry at the grant path count as authority, including a link whose target is
  // missing.
  if (::lstat(grant.c_str(), &st) == 0)
    return fail_rotation_closed(journal, error_of_kind("rotation_authority_reactivated", "standing authority remained active after invalidation"));
  return {};
}

Status commit_step(RotationJournal& journal) {
  TRY(advance_rotation_phase(journal, P::committed));
  // Written after the committed phase is durable, in addition to the ordinary phase event, so a
  // committed event never describes a rotation that was not recorded as committed.
  return audit_rotation_event(journal, "security.device_rotation.committed",
                              "Device identity rotation committed; re-onboarding and halt release remain required");
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Status check_preflight(const DeviceRotationPreflight& pf) {
  // An expiry equal to the current time already counts as expired. The test applies to each call
  // of the tool, including one that resumes a pending journal.
  if (pf.version != 1 || pf.useLimit != 1 || !parse_uuid(pf.transactionId) || pf.expiresAtMs <= now_ms())
    return fail(rotation_error("rotation_preflight_invalid", "device rotation preflight is malformed or expired"));
  TRY(check_rotation_binding(pf.tenantId, "tenant"));
  TRY(check_rotation_binding(pf.principalId, "principal"));
  TRY(check_rotation_digest(pf.oldDeviceSha256, "old device"));
  TRY(check_rotation_digest(pf.latchProofSha256, "latch proof"));
  TRY(check_rotation_digest(pf.argsSha256, "arguments"));
  // sha256_hex gives lower-case digits, so the bound digest has to be lower case to match,
  // although the format check accepts either case.
  if (sha256_hex(pf.oldDeviceId) != pf.oldDeviceSha256)
    return fail(rotation_error("rotation_old_device_mismatch", "old device identifier does not match its bound digest"));
  return {};
}

// The expiry is left out, so a preflight that differs only in having a later one can still resume
// the pending transaction.
bool same_bindings(const RotationJournal& j, const DeviceRotationPreflight& pf) {
  return j.transactionId == pf.transactionId && j.tenantId == pf.tenantId && j.principalId == pf.principalId &&
         j.oldDeviceId == pf.oldDeviceId && j.oldDeviceSha256 == pf.oldDeviceSha256 &&
         j.latchProofSha256 == pf.latchProofSha256 && j.argsSha256 == pf.argsSha256;
}

Status archive_committed_journal(const RotationJournal& committed) {
  const fsys::path dir = TRY(rotation_state_dir());
  const fsys::path journal = dir / kRotationJournalFileName;
  const fsys::path archive = dir / fmt::format("device-rotation-{}.committed.json", committed.transactionId);
  TRY(check_rotation_state_path(archive));
  struct stat st {};
  // rename would silently replace an existing file, so a name already in use is refused and the
  // earlier record is kept.
  if (::lstat(archive.c_str(), &st) == 0)
    return fail(rotation_error("rotation_journal_archive_conflict", "committed rotation journal archive already exists"));
  if (::rename(journal.c_str(), archive.c_str()) != 0)
    return fail(rotation_io_error("archive committed rotation journal", errno));
  if (auto ec = fs::fsync_dir(dir)) return fail(rotation_io_error("sync committed rotation journal archive", ec.value()));
  return {};
}

}  // namespace

std::string rotation_latch_proof(std::int64_t latch_recorded_at, std::string_view old_device_id) {
  // A latch recorded at 1700 for device "abc" is hashed as "rotation_required:1700:abc". A later
  // exposure of the same device has another time and so another proof.
  return sha256_hex(fmt::format("{}{}:{}", kLatchProofPrefix, latch_recorded_at, old_device_id));
}

Status check_rotation_binding(std::string_view text, std::string_view label) {
  auto malformed = [&] { return fail(rotation_error("rotation_binding_invalid", fmt::format("rotation {} binding is malformed", label))); };
  // The limit counts bytes and not characters: 100 two-byte characters fit and 101 do not.
  // Validity is checked first because the loop below decodes the text one code point at a time.
  if (text.empty() || text.size() > 200 || !text::is_valid_utf8(text)) return malformed();
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = text::decode_next(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c)) return malformed();
  }
  return {};
}

Status check_rotation_digest(std::string_view text, std::string_view label) {
  if (!is_hex64(text)) return fail(rotation_error("rotation_digest_invalid", fmt::format("rotation {} digest is malformed", label)));
  return {};
}

void set_rotation_fault_hook(RotationFaultHook hook) { g_fault_hook = hook; }

// Works as a ladder: each test compares the phase just reached, so a run falls through from its
// starting point to the end. A journal at librarian_purged skips the first four steps and enters
// at staging. The journal is updated in place, which is how the caller learns the new device id.
Status run_device_rotation(RotationJournal& journal) {
  // Returns before the protections are repeated: a committed rotation is over, and its latch is
  // gone.
  if (journal.phase == P::committed) return {};
  TRY(resume_prologue(journal));
  if (journal.phase < P::old_device_denied) TRY(deny_step(journal));
  if (journal.phase < P::profile_disabled) {
    TRY(profile_step(journal));
    TRY(advance_rotation_phase(journal, P::profile_disabled));
  }
  if (journal.phase < P::authorities_invalidated) {
    PROTECT(journal, invalidate_standing_grant(journal));
    TRY(advance_rotation_phase(journal, P::authorities_invalidated));
  }
  if (journal.phase < P::librarian_purged) {
    PROTECT(journal, purge_librarian_for_rotation());
    TRY(advance_rotation_phase(journal, P::librarian_purged));
  }
  if (journal.phase < P::identity_staged) TRY(stage_step(journal));
  if (journal.phase < P::identity_activated) TRY(activate_step(journal));
  if (journal.phase < P::stores_validated) {
    TRY(validate_rotation_stores(journal));
    TRY(advance_rotation_phase(journal, P::stores_validated));
  }
  if (journal.phase < P::latch_cleared) {
    PROTECT(journal, clear_rotation_latch());
    TRY(advance_rotation_phase(journal, P::latch_cleared));
  }
  return commit_step(journal);
}

Result<RotationOutcome> rotate_device_identity_tool(const DeviceRotationPreflight& pf) {
  TRY(check_preflight(pf));
  auto existing = TRY(rotation_journal_io());
  RotationJournal journal;
  // A pending journal takes precedence over a new approval: the call either resumes exactly that
  // transaction or is refused, so two rotations cannot overlap in the one journal file.
  if (existing && existing->phase != P::committed) {
    if (!same_bindings(*existing, pf))
      return fail(rotation_error("rotation_transaction_mismatch", "approved rotation preflight does not match the durable journal"));
    journal = std::move(*existing);
  } else {
    if (existing) {
      // The committed journal is what remembers a used approval, so its transaction id is compared
      // before the journal is moved aside.
      if (existing->transactionId == pf.transactionId)
        return fail(rotation_error("rotation_replay_denied", "committed device rotation transactions cannot be replayed"));
      TRY(archive_committed_journal(*existing));
    }
    auto latch = TRY(librarian::librarian_rotation_latch());
    // The proof is computed from the latch as it stands now and not from the time in the
    // preflight, so a latch that was cleared or recorded anew since the approval no longer
    // matches.
    if (!latch || rotation_latch_proof(*latch, pf.oldDeviceId) != pf.latchProofSha256)
      return fail(rotation_error("rotation_latch_changed", "librarian exposure latch changed after approval"));
    journal.version = 1;
    journal.transactionId = pf.transactionId;
    journal.tenantId = pf.tenantId;
    journal.principalId = pf.principalId;
    journal.oldDeviceId = pf.oldDeviceId;
    journal.oldDeviceSha256 = pf.oldDeviceSha256;
    journal.latchProofSha256 = pf.latchProofSha256;
    journal.argsSha256 = pf.argsSha256;
    journal.expiresAtMs = pf.expiresAtMs;
    journal.phase = P::journal_created;
    journal.updatedAtMs = now_ms();
    // Engaged before the first write, so no journal exists on disk without the halt having been
    // requested.
    engage_halt(HaltCause::rotation_tool);
    TRY(write_rotation_journal(journal));
    TRY(audit_rotation_event(journal, "security.device_rotation.phase", "Rotation journal created"));
    reached(P::journal_created);
  }
  // Needed for a resumed journal, which did not pass through the branch above; for a new one it
  // repeats the request.
  engage_halt(HaltCause::rotation_tool);
  TRY(run_device_rotation(journal));
  if (!journal.newDeviceId) return fail(rotation_error("rotation_incomplete", "new device identity is missing"));
  return RotationOutcome{journal.transactionId, journal.oldDeviceSha256, *journal.newDeviceId,
                         journal.newDeviceSha256.value_or(""), journal.phase, true, false};
}

Status recover_device_rotation() {
  auto journal = TRY(rotation_journal_io());
  if (!journal) return {};
  if (journal->phase == P::committed) {
    engage_halt(HaltCause::rotation_committed);
    return {};
  }
  // The halt precedes the resumed work, so it is already in force if the run fails or the process
  // stops again. The approval's expiry is not tested here or in the runner, so a rotation once
  // begun is carried on after its approval has lapsed.
  engage_halt(HaltCause::rotation_pending);
  if (auto done = run_device_rotation(*journal); !done) {
    // Engages the halt again with a cause that carries the failure's code, then returns the
    // failure to the caller as well.
    engage_halt(HaltCause::rotation_resume_failed, done.error().kind);
    return done;
  }
  return {};
}

}  // namespace orrivel::security_rotation
