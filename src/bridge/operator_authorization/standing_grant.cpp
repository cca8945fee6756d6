/*
 * Locates, reads and verifies the standing grant, and refuses device or standing authority when
 * rotation state forbids it. A read goes from the device identity through the rotation guard and
 * the path checks to the file reader, then the strict parser, and last to verify_standing_grant,
 * whose result is paired with the signing key in a handle. Parsing settles just the JSON form; the
 * meaning of the values, the signature and the rollback check belong to verification. The shared
 * state is one mutex and a per-thread flag behind GrantLock, which the reading functions do not
 * take themselves.
 */
#include "bridge/operator_authorization/standing_grant.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/operator_authorization/high_water.h"
#include "bridge/operator_authorization/rotation_records.h"
#include "bridge/operator_authorization/secure_file.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/paths.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;

// A function-local static is built on first use, and that construction is thread-safe, so the
// mutex exists even when a lock is taken during static initialization.
std::mutex& grant_mutex() {
  static std::mutex m;
  return m;
}

// std::mutex is not recursive, and locking it again on the owning thread is undefined behaviour;
// this flag lets GrantLock notice that first. Being per thread it needs no synchronization, but a
// GrantLock must be destroyed on the thread that created it.
thread_local bool grant_lock_held_here = false;

Result<fsys::path> data_dir_for_grants() {
  auto data = state_dir();
  if (!data) return fail(error_of_kind("grant_environment_unavailable", "canonical state directory is unavailable"));
  return *data;
}

// The positions matter: parse_standing_grant uses them as switch cases and as indexes into its
// seen array, and singles out 9 (revokedAtMs) as optional. Reordering or inserting a name means
// changing those places and the list in the unknown-field error.
constexpr std::string_view kGrantFields[] = {"schemaVersion", "tenantId", "deviceId", "grantId",
                                             "generation",    "tombstoneGeneration", "basis", "scopes",
                                             "issuedAtMs",    "revokedAtMs",         "signature"};

Result<GrantBasis> parse_basis(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return fail(json::invalid_type_error(value, "variant identifier"));
  const auto& s = value.get_ref<const std::string&>();
  if (s == "explicit_full_control") return GrantBasis::explicit_full_control;
  if (s == "legacy_install_grant") return GrantBasis::legacy_install_grant;
  return fail(json::unknown_variant_error(s, {"explicit_full_control", "legacy_install_grant"}));
}

// Two lists, because their failures are reported under different codes: wrong mode or owner gives
// grant_permissions_untrusted, wrong type or size gives grant_path_untrusted.
constexpr fs::OwnerCheck kGrantOwnerChecks[] = {fs::OwnerCheck::mode, fs::OwnerCheck::owner};
constexpr fs::OwnerCheck kGrantShapeChecks[] = {fs::OwnerCheck::regular, fs::OwnerCheck::size};

// The rules carry a span, not a copy, so the order passed in must outlive them; the two constant
// arrays above do.
fs::OwnerFileRules grant_rules(std::span<const fs::OwnerCheck> order) {
  return fs::OwnerFileRules{.mode = 0600, .max_bytes = kStandingGrantMaxBytes, .order = order};
}

}  // namespace

GrantLock::GrantLock() {
  if (grant_lock_held_here) {
    std::fputs("grant lock taken twice on one thread; a caller that holds it must use the *_locked variant\n", stderr);
    std::abort();
  }
  // The flag is set after the lock is obtained, so if lock() throws, the thread is not left marked
  // as a holder.
  grant_mutex().lock();
  grant_lock_held_here = true;
}

GrantLock::~GrantLock() {
  grant_lock_held_here = false;
  grant_mutex().unlock();
}

ErrorRecord grant_io_error(std::string_view context, int err) {
  return error_of_kind("grant_io_failed", fmt::format("{}: {}", context, errno_text(err)));
}

// verify_standing_grant demands exactly this list, and the scopes are signed. Changing it makes
// grants stored with the old list fail until they are issued and signed again.
std::vector<std::string> default_grant_scopes() { return {"routine.local"}; }

Result<fsys::path> standing_grant_path() {
  auto data = TRY(data_dir_for_grants());
  return data / "state" / kStandingGrantFileName;
}

// lstat looks at the entry itself, so a symbolic link fails the S_ISDIR test even when it points
// to a directory. An absent directory passes, which lets a reader go on to report a missing grant
// instead of an untrusted path.
Status check_authorization_dir(const fsys::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(grant_io_error("inspect authorization directory", errno));
  }
  if (S_ISDIR(st.st_mode)) return {};
  return fail(error_of_kind("grant_path_untrusted", "authorization directory " + dir.string() + " is untrusted"));
}

Status ensure_authorization_dir(const fsys::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(grant_io_error("inspect authorization directory", errno));
    // EEXIST is accepted because another process can create the directory between the lstat and
    // this call. The check that follows judges whatever is there now, so a link or file that
    // appeared meanwhile is still refused.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(grant_io_error("create authorization directory", errno));
  }
  return check_authorization_dir(dir);
}

Status checked_grant_path(const fsys::path& path) {
  auto data = TRY(data_dir_for_grants());
  TRY(check_authorization_dir(data));
  TRY(check_authorization_dir(data / "state"));
  // The comparison is on path text; nothing is resolved. A file directly in state passes, while
  // state/sub/file has the parent state/sub and fails, as does a bare file name with its empty
  // parent. The file itself need not exist.
  fsys::path parent = path.parent_path();
  if (parent.empty() || parent != data / "state")
    return fail(error_of_kind("grant_path_untrusted", "standing grant path escaped the canonical storage directory"));
  return {};
}

Status standing_grant_dir(const fsys::path& path) {
  auto data = TRY(data_dir_for_grants());
  // The outer directory has to come first, since each call creates one level and mkdir fails when
  // the parent is missing.
  TRY(ensure_authorization_dir(data));
  TRY(ensure_authorization_dir(data / "state"));
  return checked_grant_path(path);
}

// Member order in the file does not matter: the signature is checked over a message rebuilt from
// the parsed record, not over this text. Ranges, ids and scopes are not checked here, so a parsed
// record must still go through verify_standing_grant.
Result<StandingGrantRecord> parse_standing_grant(std::string_view text) {
  auto doc = TRY(json::parse_strict_ordered(text));
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct StandingGrantRecord"));
  StandingGrantRecord r;
  bool seen[std::size(kGrantFields)] = {};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    // The start value is one past the last field, which no case matches, so an unknown key falls
    // to the default branch and returns before seen is indexed.
    std::size_t index = std::size(kGrantFields);
    for (std::size_t i = 0; i < std::size(kGrantFields); ++i)
      if (kGrantFields[i] == key) index = i;
    switch (index) {
      case 0: r.schemaVersion = TRY(json::read_value<std::uint32_t>(v)); break;
      case 1: r.tenantId = TRY(json::read_value<std::string>(v)); break;
      case 2: r.deviceId = TRY(json::read_value<std::string>(v)); break;
      case 3: r.grantId = TRY(json::read_value<std::string>(v)); break;
      case 4: r.generation = TRY(json::read_value<std::uint64_t>(v)); break;
      case 5: r.tombstoneGeneration = TRY(json::read_value<std::uint64_t>(v)); break;
      case 6: r.basis = TRY(parse_basis(v)); break;
      case 7: r.scopes = TRY(json::read_value<std::vector<std::string>>(v)); break;
      case 8: r.issuedAtMs = TRY(json::read_value<std::uint64_t>(v)); break;
      case 9:
        // An explicit null leaves the optional empty, the same result as leaving the member out;
        // both mean the grant is not revoked.
        if (!v.is_null()) r.revokedAtMs = TRY(json::read_value<std::uint64_t>(v));
        break;
      case 10: r.signature = TRY(json::read_value<std::string>(v)); break;
      default:
        return fail(json::unknown_field_error(
            key, {"schemaVersion", "tenantId", "deviceId", "grantId", "generation", "tombstoneGeneration", "basis",
                  "scopes", "issuedAtMs", "revokedAtMs", "signature"}));
    }
    seen[index] = true;
  }
  for (std::size_t i = 0; i < std::size(kGrantFields); ++i)
    if (!seen[i] && i != 9) return fail(json::missing_field_error(kGrantFields[i]));
  return r;
}

Result<std::optional<StandingGrantRecord>> read_standing_grant_file(const fsys::path& path) {
  // The file is opened once and then checked and read through the descriptor, so the file that was
  // judged is the one that is read even if the path is replaced in between.
  int fd = authz_files::open_no_follow(path);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno. A missing file is an empty success,
    // and the caller decides whether that is an error; ELOOP is how the no-follow open reports a
    // link.
    int e = errno;
    if (e == ENOENT) return std::optional<StandingGrantRecord>();
    if (e == ELOOP) return fail(error_of_kind("grant_path_untrusted", "standing grant must not be a symbolic link"));
    return fail(grant_io_error("open standing grant without following links", e));
  }
  authz_files::FdGuard guard(fd);
  if (auto bad = fs::check_owner_only_fd(fd, grant_rules(kGrantOwnerChecks))) {
    if (bad->fault == fs::OwnerFault::io) return fail(grant_io_error("inspect standing grant", bad->error));
    return fail(error_of_kind("grant_permissions_untrusted", "standing grant must be current-user owned with mode 0600"));
  }
  if (auto bad = fs::check_owner_only_fd(fd, grant_rules(kGrantShapeChecks))) {
    if (bad->fault == fs::OwnerFault::io) return fail(grant_io_error("inspect standing grant", bad->error));
    return fail(error_of_kind("grant_path_untrusted", "standing grant must be a bounded regular file"));
  }
  // Asking for one byte over the limit exposes a file that grew after the size check: 65,536 bytes
  // are accepted, while 65,537 returned bytes are refused instead of being cut off and parsed.
  auto bytes = authz_files::read_at_most(fd, kStandingGrantMaxBytes + 1);
  if (!bytes) return fail(grant_io_error("read standing grant", bytes.error()));
  if (bytes->size() > kStandingGrantMaxBytes)
    return fail(error_of_kind("grant_path_untrusted", "standing grant exceeded its read bound"));
  auto record = parse_standing_grant(*bytes);
  if (!record) return fail(error_of_kind("grant_parse_failed", "parse standing grant: " + record.error().message));
  return std::optional<StandingGrantRecord>(std::move(*record));
}

// The first failing check decides the code. Shape comes first, then the binding to tenant and
// device, then the signature, and rollback, scopes and times are judged on a record already known
// to be signed by this device.
Result<StandingGrantRecord> verify_standing_grant(const StandingGrantRecord& r, std::string_view tenant_id,
                                                  const DeviceIdentity& identity, std::uint64_t now_ms,
                                                  bool allow_revoked) {
  if (r.schemaVersion != 2) return auth_fail("grant_schema_unknown", "standing grant requires schema version 2");
  TRY(check_tenant_id(r.tenantId));
  TRY(check_device_id(r.deviceId));
  TRY(check_grant_id(r.grantId, "standing grant"));
  bool revoked = r.revokedAtMs.has_value();
  // The tombstone tells live from revoked and must agree with revokedAtMs. At generation 3 a live
  // grant needs a tombstone of 2 or less, and a revoked one needs exactly 3. Generation 0 is
  // refused in both cases.
  bool generations_ok = r.generation >= 1 && r.generation >= r.tombstoneGeneration &&
                        (revoked ? r.tombstoneGeneration == r.generation : r.tombstoneGeneration < r.generation);
  if (!generations_ok) return auth_fail("grant_generation_invalid", "standing grant generation/tombstone is not monotonic");
  TRY(check_standing_scopes(r.scopes));
  if (r.tenantId != tenant_id)
    return auth_fail("grant_tenant_mismatch", "standing grant tenant does not match the active tenant");
  if (r.deviceId != identity.deviceId)
    return auth_fail("grant_device_mismatch", "standing grant is bound to a different device identity");
  TRY(verify_grant_signature(identity, standing_grant_signing_message(r), r.signature, "grant_signature_invalid"));
  TRY(grant_high_water_path());
  auto high_water = TRY(read_grant_high_water(tenant_id, identity.deviceId, identity));
  // With no stored mark this check is skipped. With a mark of 5, a live grant passes from
  // generation 6, so an old live copy put back in place is caught, while a revoked record passes
  // from 5, as it may sit on the mark itself.
  if (high_water) {
    std::uint64_t denied = high_water->deniedThroughGeneration;
    bool above = revoked ? r.generation >= denied : r.generation > denied;
    if (!above)
      return auth_fail("grant_rollback_detected",
                       "standing grant generation is below the device-secure revocation high-water");
  }
  // Stricter than check_standing_scopes: a well-formed, sorted list with other scopes passes there
  // and is refused here.
  if (r.scopes != default_grant_scopes())
    return auth_fail("grant_scope_invalid", "standing grant contains a scope set not defined by schema version 1");
  if (r.issuedAtMs > now_ms) return auth_fail("grant_not_yet_valid", "standing grant issue time is in the future");
  if (!revoked) return r;
  if (*r.revokedAtMs < r.issuedAtMs)
    return auth_fail("grant_revocation_invalid", "standing grant revocation predates its issue time");
  // Tested last, so grant_revoked is reported for a record that is otherwise valid, and a caller
  // that allows revoked grants still gets one that passed the other checks.
  if (!allow_revoked) return auth_fail("grant_revoked", "standing autonomy grant has been revoked");
  return r;
}

// The rotation guard runs before the file is touched. Verification uses the second identity, and
// the handle takes its key from there too, so the record and the key in a handle belong together.
// If a rotation changed the device id during the read, a grant of the old device ends in
// grant_device_mismatch.
Result<StandingGrantHandle> read_verified_standing_grant(std::string_view tenant_id, std::uint64_t now_ms) {
  auto identity = load_device_identity();
  if (!identity) return fail(device_identity_unavailable(identity.error()));
  TRY(ensure_device_authority_allowed(identity->deviceId));
  auto path = TRY(standing_grant_path());
  TRY(checked_grant_path(path));
  auto record = TRY(read_standing_grant_file(path));
  if (!record) return auth_fail("grant_missing", "standing autonomy grant is missing");
  // The identity is read again: a rotation may have replaced it while the grant was read.
  auto fresh_identity = load_device_identity();
  if (!fresh_identity) return fail(device_identity_unavailable(fresh_identity.error()));
  auto verified = TRY(verify_standing_grant(*record, tenant_id, *fresh_identity, now_ms, false));
  return StandingGrantHandle{std::move(verified), std::move(fresh_identity->signing_key)};
}

// Compares the records alone and not the signing keys. The caller supplies the fresh handle;
// nothing is read from disk here.
Status ensure_standing_grant_unchanged(const StandingGrantHandle& handle, const StandingGrantHandle& fresh) {
  if (handle.record != fresh.record)
    return auth_fail("standing_grant_stale", "verified standing-grant handle no longer matches durable state");
  return {};
}

// A pending rotation refuses whichever device asks, so it is tested before the denial lookup. If
// that lookup itself fails, its error is returned and authority is not granted.
Status ensure_device_authority_allowed(std::string_view device_id) {
  if (rotation_pending())
    return fail(rotation_error("security_rotation_required", "device authority is disabled while security rotation is pending"));
  if (TRY(is_device_denied(device_id)))
    return fail(rotation_error("device_authority_permanently_denied",
                               "this device identity was permanently denied by security rotation"));
  return {};
}

// The sole way to succeed is to have no journal; the rest chooses the code. The new device of a
// committed rotation is told to re-onboard, while an uncommitted phase, an absent newDeviceId or
// another device gives security_rotation_required. newDeviceId is tested before it is
// dereferenced.
Status ensure_standing_authority_allowed(std::string_view device_id) {
  auto journal = TRY(rotation_journal_io());
  if (!journal) return {};
  if (journal->phase != RotationPhase::committed || !journal->newDeviceId || *journal->newDeviceId != device_id)
    return fail(rotation_error("security_rotation_required", "standing authority is disabled while device rotation is pending"));
  return fail(rotation_error("security_reonboarding_required",
                             "automatic standing authority is disabled after device rotation; explicit trusted "
                             "re-onboarding is required"));
}

}  // namespace orrivel
