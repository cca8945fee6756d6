/*
 * Carries out the individual file, keyring and database operations of a device identity rotation.
 * They keep no state of their own between calls: progress shows in what is on disk, above all in
 * files whose names contain the transaction id. A step repeated after a crash therefore finds its
 * earlier work and continues from it. Identity moves follow one pattern, which is to check the
 * parent directory, rename, sync the directory and read the result back. The transaction decides
 * the order of the steps and what a failure means.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/keyring.h"
#include "bridge/librarian.h"
#include "bridge/operator_authorization/publication.h"
#include "bridge/paths.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "bridge/profile.h"
#include "bridge/security_rotation.h"
#include "bridge/security_rotation/internal.h"

namespace orrivel::security_rotation::detail {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kRegistrationService = "ai.orrivel.studio.bearer";

ErrorRecord file_io(std::string_view context, int err) {
  return error_of_kind("io", fmt::format("{}: {}", context, errno_text(err)));
}

// Uses lstat, so a symbolic link counts as present even when its target is missing. err is written
// only when the answer is false: ENOENT then means the path is absent, and another value means it
// could not be examined.
bool exists_no_follow(const fsys::path& p, int& err) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  err = errno;
  return false;
}

// The name depends only on the directory and the transaction id, so a resumed run finds the file
// an earlier run staged. It shares the active identity's directory, which lets activation be a
// plain rename.
fsys::path staged_path(const fsys::path& dir, std::string_view transaction_id) {
  return dir / fmt::format(".device-identity.rotation-{}.staged", transaction_id);
}

fsys::path archived_path(const fsys::path& dir, std::string_view transaction_id) {
  return dir / fmt::format("device-identity.rotation-{}.archived", transaction_id);
}

Result<fsys::path> active_identity_path() {
  auto path = device_identity_path();
  if (!path) return fail(identity_record(path.error()));
  return *path;
}

}  // namespace

ErrorRecord identity_record(const IdentityError& error) { return error_of_kind(error.code, error.message); }

Result<fsys::path> identity_parent() {
  fsys::path parent = TRY(active_identity_path()).parent_path();
  if (parent.empty()) return fail(error_of_kind("identity_path", "device identity has no parent"));
  return parent;
}

Status check_identity_parent(const fsys::path& dir) {
  struct stat st {};
  // lstat examines the entry itself, so a link to a directory fails the directory test below
  // instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return fail(file_io("inspect rotation identity parent", errno));
  if (!S_ISDIR(st.st_mode))
    return fail(error_of_kind("rotation_identity_parent_untrusted",
                              "rotation identity parent must be a regular directory, not a link"));
  if (st.st_uid != ::geteuid())
    return fail(error_of_kind("rotation_identity_parent_untrusted", "rotation identity parent must be owned by the current user"));
  return {};
}

// A rename or a new file survives a power loss only once its directory entry is flushed, so the
// steps call this before relying on the change.
Status sync_identity_parent(const fsys::path& dir) {
  if (auto ec = fs::fsync_dir(dir)) return fail(file_io("sync identity parent", ec.value()));
  return {};
}

Status disable_full_control_profile() {
  const fsys::path path = TRY(profile_path());
  const fsys::path parent = path.parent_path();
  if (parent.empty()) return fail(io_error("rotation profile has no parent"));
  struct stat st {};
  // The type and owner checks apply only when the parent can be examined; an absent parent is not
  // refused here.
  if (::lstat(parent.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(io_error("rotation profile parent must be a regular non-link directory"));
    if (st.st_uid != ::geteuid()) return fail(io_error("rotation profile parent must be owned by the current user"));
  }
  // The grant time is set to the moment of the switch-off, while savedAt is filled in only when it
  // was empty, so an existing save time is kept.
  TRY(update_profile([](Profile& profile) {
    const std::string now = now_iso8601_ms();
    profile.fullControlGranted = false;
    profile.fullControlGrantedAt = now;
    if (!profile.savedAt) profile.savedAt = now;
  }));
  // The profile is read again from disk, up to 1 MiB, so success rests on what was stored and not
  // on the update's own answer. An absent flag counts as off.
  auto text = fs::read_file_bounded(path, 1u << 20);
  if (!text) return fail(io_error("read rotation-disabled profile: " + text.error().message()));
  auto back = parse_profile(*text);
  if (!back) return fail(io_error("parse rotation-disabled profile: " + back.error().message));
  if (back->fullControlGranted.value_or(false)) return fail(io_error("security rotation profile disable failed read-back"));
  return {};
}

void clear_cached_authority_identity() { set_cached_authority_identity(std::nullopt); }

Status invalidate_registration_credential(std::string_view tenant_id) {
  auto deleted = keyring_delete(kRegistrationService, tenant_id);
  if (!deleted)
    return fail(error_of_kind("credential_invalidation_failed",
                              "invalidate local-tool registration credential: " + credential_store_error_text(deleted.error())));
  return {};
}

// The ids are checked first because the transaction id becomes part of the archive's file name. An
// absent grant file is no error: the cached identity and the registration credential are still
// cleared, so a run repeated after the archive move completes the remaining work.
Status invalidate_standing_grant(const RotationJournal& journal) {
  TRY(check_tenant_id(journal.tenantId));
  TRY(check_device_id(journal.oldDeviceId));
  TRY(check_grant_id(journal.transactionId, "rotation transaction"));
  const fsys::path path = TRY(standing_grant_path());
  TRY(checked_grant_path(path));
  int err = 0;
  if (exists_no_follow(path, err)) {
    auto identity = load_device_identity();
    if (!identity)
      return fail(error_of_kind("device_identity_unavailable",
                                "strict device identity operation failed: " + identity.error().message));
    // The grant is revoked only while the old device is still the active one, so this step has to
    // come before the fresh identity is activated.
    if (identity->deviceId != journal.oldDeviceId)
      return fail(authorization_error("rotation_device_mismatch",
                                      "standing authority invalidation observed a different device"));
    // Killed between the revocation's high-water raise and its publication, a run leaves a live
    // grant at the high-water; only a raise made since this step began (the journal's last
    // write) counts as this rotation's own.
    GrantLock lock;
    // The lock is held until the end of this block, so the revocation and the move to the archive
    // happen under one hold.
    TRY(revoke_standing_grant_again(lock, journal.tenantId, now_ms(), journal.updatedAtMs));
    const fsys::path dir = path.parent_path();
    const fsys::path archive = dir / fmt::format("operator-autonomy-grant.rotation-{}.archived", journal.transactionId);
    int archive_err = 0;
    if (!exists_no_follow(archive, archive_err)) {
      if (::rename(path.c_str(), archive.c_str()) != 0)
        return fail(grant_io_error("archive standing grant for rotation", errno));
      if (auto ec = fs::fsync_dir(dir)) return fail(grant_io_error("sync standing grant rotation archive", ec.value()));
    }
  } else if (err != ENOENT) {
    return fail(grant_io_error("archive standing grant for rotation", err));
  }
  // Reached both after a grant was handled and when none existed. The in-memory identity goes
  // first, so it is cleared even if the keyring deletion then fails.
  clear_cached_authority_identity();
  return invalidate_registration_credential(journal.tenantId);
}

// An already absent file is success, which makes the call repeatable on every resume. Unlike the
// authorities step, it deletes without revoking or archiving, since that step has already run by
// then.
Status remove_restored_standing_grant() {
  const fsys::path path = TRY(standing_grant_path());
  TRY(checked_grant_path(path));
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(grant_io_error("remove restored standing authority during rotation", errno));
  }
  if (auto ec = fs::fsync_dir(path.parent_path()))
    return fail(grant_io_error("sync restored standing authority removal", ec.value()));
  return {};
}

Status purge_librarian_for_rotation() {
  const fsys::path path = TRY(librarian::librarian_db_path());
  int err = 0;
  // No database: no latch can be recorded there, so the exposure cannot be confirmed.
  if (!exists_no_follow(path, err)) return fail(rotation_required_error());
  auto db = TRY(librarian::open_librarian_db(path));
  TRY(librarian::init_librarian_schema(db));
  // The result is read the other way round. A purge that succeeds means no exposure latch stands,
  // which is a failure here; the error kind "security_rotation_required" shows that the latch is
  // recorded and is the one good answer. Other errors pass through unchanged.
  auto purged = librarian::purge_protected_index_rows(db);
  if (purged) return fail(rotation_required_error());
  if (purged.error().kind == "security_rotation_required") return {};
  return fail(purged.error());
}

Result<DeviceIdentity> stage_fresh_identity(std::string_view transaction_id) {
  // The id becomes part of a file name, and the UUID form keeps path separators out of it.
  if (!parse_uuid(transaction_id))
    return fail(error_of_kind("rotation_transaction_invalid", "rotation transaction id must be a UUID"));
  const fsys::path dir = TRY(identity_parent());
  if (auto ec = make_dir_all(dir)) return fail(file_io("create identity parent", ec.value()));
  TRY(check_identity_parent(dir));
  const fsys::path staged = staged_path(dir, transaction_id);
  int err = 0;
  // A staged identity from an earlier run is reused and not replaced. The journal may already be
  // bound to its device id, and a new key would give a different id that activation refuses.
  if (exists_no_follow(staged, err)) {
    auto read = read_device_identity_strict(staged);
    if (!read) return fail(identity_record(read.error()));
    return std::move(*read);
  }
  SigningKey key = generate_signing_key();
  auto written = write_device_identity(staged, key);
  if (!written) return fail(identity_record(written.error()));
  TRY(sync_identity_parent(dir));
  // The file is read back strictly and compared with the id returned by the write, so the journal
  // is only ever bound to an identity that can be loaded from disk.
  auto read = read_device_identity_strict(staged);
  if (!read) return fail(identity_record(read.error()));
  if (read->deviceId != written->deviceId)
    return fail(error_of_kind("rotation_stage_verify_failed", "staged device identity read-back changed"));
  return std::move(*read);
}

// Each failure, from a missing path to an unreadable file, gives the same empty answer. The
// activation step then takes its full route, which reports the actual error.
std::optional<std::string> active_device_id() {
  auto path = device_identity_path();
  if (!path) return std::nullopt;
  int err = 0;
  if (!exists_no_follow(*path, err)) return std::nullopt;
  auto read = read_device_identity_strict(*path);
  if (!read) return std::nullopt;
  return read->deviceId;
}

// Handles each point where an earlier run may have stopped. If the active file is already the
// staged identity, the work is done; if it is the old one, it is moved aside first; if it is
// absent, the old one was already archived and only the second rename remains. A third device id
// means something else changed the file, and the step refuses.
Result<DeviceIdentity> activate_staged_identity(const RotationJournal& journal, const DeviceIdentity& staged) {
  const fsys::path dir = TRY(identity_parent());
  TRY(check_identity_parent(dir));
  const fsys::path active = TRY(active_identity_path());
  const fsys::path archive = archived_path(dir, journal.transactionId);
  int err = 0;
  if (exists_no_follow(active, err)) {
    auto current = read_device_identity_strict(active);
    if (!current) return fail(identity_record(current.error()));
    if (current->deviceId == staged.deviceId) return std::move(*current);
    if (current->deviceId != journal.oldDeviceId)
      return fail(error_of_kind("rotation_identity_changed", "active device identity changed outside the rotation transaction"));
    int archive_err = 0;
    // When the archive already exists, the active file is a second copy of the old identity. It is
    // deleted, because a rename would overwrite the archive.
    if (exists_no_follow(archive, archive_err)) {
      if (::unlink(active.c_str()) != 0) return fail(file_io("remove duplicate old identity", errno));
    } else {
      if (::rename(active.c_str(), archive.c_str()) != 0) return fail(file_io("archive old identity", errno));
      TRY(sync_identity_parent(dir));
    }
  }
  const fsys::path staged_file = staged_path(dir, journal.transactionId);
  int staged_err = 0;
  // Checked before the rename so that a lost staged file gets its own error code and not a general
  // I/O error.
  if (!exists_no_follow(staged_file, staged_err))
    return fail(error_of_kind("rotation_stage_missing", "staged device identity is unavailable"));
  // Both names are in one directory, so the rename is a single step: a reader finds either no
  // active identity or the complete new one.
  if (::rename(staged_file.c_str(), active.c_str()) != 0) return fail(file_io("activate staged identity", errno));
  TRY(sync_identity_parent(dir));
  auto now_active = read_device_identity_strict(active);
  // The new active identity must be the staged one and must differ from the old device; an
  // unreadable file fails the same test.
  if (!now_active || now_active->deviceId != staged.deviceId || now_active->deviceId == journal.oldDeviceId)
    return fail(error_of_kind("rotation_activation_verify_failed",
                              "activated device identity did not match the fresh staged identity"));
  return std::move(*now_active);
}

// Runs once the new identity has been validated. A missing archive is success, so a run stopped
// just after the deletion can repeat it.
Status remove_archived_identity(std::string_view transaction_id) {
  const fsys::path dir = TRY(identity_parent());
  TRY(check_identity_parent(dir));
  const fsys::path archive = archived_path(dir, transaction_id);
  if (::unlink(archive.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(file_io("remove archived rotation identity", errno));
  }
  return sync_identity_parent(dir);
}

}  // namespace orrivel::security_rotation::detail

namespace orrivel::security_rotation {

Status clear_rotation_latch() {
  const auto path = TRY(librarian::librarian_db_path());
  auto db = TRY(librarian::open_librarian_db(path));
  TRY(librarian::init_librarian_schema(db));
  // Deleting no row is not an error, so a repeat after a crash between the deletion and the
  // journal write gets through this statement.
  if (auto done = db.execute("DELETE FROM librarian_security_state WHERE key = ?1",
                             {std::string(librarian::kRotationLatchKey)});
      !done)
    return fail(db_failed_error("clear device rotation latch: " + done.error().text));
  // Moves the deletion from the write-ahead log into the database file and empties the log, so the
  // cleared state does not depend on the log surviving.
  if (auto done = db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !done)
    return fail(db_failed_error("flush cleared rotation latch: " + done.error().text));
  // The latch is looked up afresh through the librarian's own query, so success means that readers
  // of the latch no longer see it.
  if (TRY(librarian::librarian_rotation_latch())) return fail(rotation_required_error());
  return {};
}

}  // namespace orrivel::security_rotation
