#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bridge/audit.h"
#include "bridge/codec.h"
#include "bridge/files/internal.h"
#include "bridge/files/rollback.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::files {
namespace stdfs = std::filesystem;
using detail::errno_code;
using detail::corrupt;
using detail::unsafe_entry;
using detail::saturating_add;

namespace {

// Past this many entries discovery refuses the store without reading further: compaction may
// bring a store back under the 4,096-entry bound, but start-up work stays bounded.
constexpr std::size_t kDiscoveryHardCap = 16 * kMaxStoreEntries;
constexpr std::uint64_t kActiveTenantMaxBytes = 200;
// Beside the manifest of a pending contract whose target changed since: later reconciliations
// leave the entry and its snapshots alone.
constexpr std::string_view kSetAsideMarker = "set-aside";


struct Entry {
  std::string name;
  stdfs::path path;
  // None for a mint that was killed before its first manifest: the entry holds snapshot files
  // at most, and no mutation can have started under it.
  std::optional<RollbackManifest> manifest;
  bool set_aside = false;
  bool removed = false;
  // Why a contract is to be set aside before anything else is decided about it: a target that
  // now resolves into a protected place (its folder became a link there) is never acted on.
  std::optional<ErrorRecord> moved{};
};

bool is_valid_reference(std::string_view name) {
  return name.size() >= kRollbackReferencePrefix.size() && name.starts_with(kRollbackReferencePrefix) &&
         parse_uuid(name.substr(kRollbackReferencePrefix.size())).has_value();
}

bool is_regular_file_at(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A minting that died before its first manifest leaves only its own snapshot files and manifest
// temporaries; anything else in the directory keeps it an error.
bool holds_only_mint_leftovers(const stdfs::path& dir) {
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const bool snapshot = name.starts_with("target-") && name.ends_with(".bin");
    const bool manifest_temp = name.starts_with(".manifest-") && name.ends_with(".tmp");
    if (!(snapshot || manifest_temp) || !is_regular_file_at(it->path())) return false;
  }
  return !ec;
}

// The mint vetted every target, so a target that is a protected place now was reached through a
// folder that changed since (a link put in its place). Restoring there would write into that
// place, and refusing would halt every start.
std::optional<ErrorRecord> moved_into_protected_place(const RollbackManifest& manifest) {
  for (const RollbackSnapshot& s : manifest.targets)
    if (auto checked = check_protected_path(s.target); !checked)
      return ErrorRecord{"path_changed", s.target + " now resolves into a protected place (" +
                                             checked.error().message + ")"};
  return std::nullopt;
}

// Every check an entry passes before anything is decided about it, in discovery's order.
Result<Entry> check_entry(const stdfs::path& store, const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(file_io_error(path, errno_code(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(unsafe_entry("rollback store contains a non-directory or linked entry"));
  TRY(inspect_rollback_entry(path, "rollback startup entry"));
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return fail(file_io_error(path, ec));
  if (!same_path(canonical.parent_path(), store))
    return fail(unsafe_entry("rollback startup entry escaped the private store"));

  Entry entry{path.filename().native(), path, std::nullopt, false, false};
  const stdfs::path manifest_path = path / "manifest.json";
  struct stat mst {};
  if (::lstat(manifest_path.c_str(), &mst) != 0 && errno == ENOENT && is_valid_reference(entry.name) &&
      holds_only_mint_leftovers(path))
    return entry;

  const std::string bytes = TRY(read_rollback_manifest_bounded(manifest_path));
  auto header = parse_rollback_manifest_header(bytes);
  if (!header) return fail(corrupt("parse rollback header: " + header.error().message));
  if (header->version != 2)
    return fail(ErrorRecord{"rollback_legacy_evidence_untrusted",
                            "legacy, downgraded, or unsupported rollback evidence blocks startup"});
  if (!text::is_valid_utf8(entry.name) || entry.name != header->reference)
    return fail(corrupt("rollback entry name does not match its durable reference"));
  auto manifest = parse_rollback_manifest(bytes);
  if (!manifest) return fail(corrupt("parse rollback manifest: " + manifest.error().message));
  TRY(verify_rollback_scope_envelope(manifest->scope, manifest->scopeSha256));
  TRY(validate_rollback_manifest_shape(*manifest));
  entry.moved = moved_into_protected_place(*manifest);
  if (manifest->reference.size() < kRollbackReferencePrefix.size() ||
      !manifest->reference.starts_with(kRollbackReferencePrefix))
    return fail(corrupt("rollback reference prefix is invalid"));
  if (!is_valid_reference(manifest->reference))
    return fail(corrupt("rollback manifest reference does not match its private directory"));
  bool journal_ok = !manifest->targets.empty() && manifest->targets.size() <= 128;
  for (std::uint64_t index : manifest->appliedTargets) journal_ok = journal_ok && index < manifest->targets.size();
  if (!journal_ok) return fail(corrupt("batch recovery manifest has invalid target or journal bounds"));
  entry.set_aside = is_regular_file_at(path / kSetAsideMarker);
  // Only an interrupted contract needs its targets later; thousands of finished entries are held
  // by their header facts alone.
  if ((!phase_is_pending(manifest->phase) && !entry.moved) || entry.set_aside) {
    manifest->targets.clear();
    manifest->targets.shrink_to_fit();
  }
  entry.manifest = std::move(*manifest);
  return entry;
}

Result<std::vector<Entry>> discover_entries(const stdfs::path& store) {
  std::vector<Entry> entries;
  std::error_code ec;
  stdfs::directory_iterator it(store, ec);
  if (ec) return fail(ErrorRecord{"io_error", "scan rollback store: " + ec.message()});
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ErrorRecord{"io_error", "read rollback entry: " + ec.message()});
    if (entries.size() >= kDiscoveryHardCap)
      return fail(ErrorRecord{"rollback_recovery_overflow", "rollback store exceeds strict startup discovery bounds"});
    entries.push_back(TRY(check_entry(store, it->path())));
  }
  if (ec) return fail(ErrorRecord{"io_error", "read rollback entry: " + ec.message()});
  return entries;
}

// ---- The recovery scope ----

Result<std::optional<std::string>> read_active_tenant() {
  const auto state = state_dir();
  if (!state) return std::optional<std::string>();
  const stdfs::path marker = *state / "active-tenant";
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  if (::lstat(marker.c_str(), &st) != 0) return fail(ErrorRecord{"active_tenant_invalid", errno_code(errno).message()});
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kActiveTenantMaxBytes)
    return fail(ErrorRecord{"active_tenant_invalid", "active tenant marker must be a bounded regular file"});
  if ((st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid())
    return fail(ErrorRecord{"active_tenant_invalid", "active tenant marker permissions are untrusted"});
  int raw = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return fail(ErrorRecord{"active_tenant_invalid", errno_code(errno).message()});
  fs::UniqueFd fd(raw);
  auto bytes = detail::read_up_to(fd.get(), kActiveTenantMaxBytes + 1);
  if (!bytes) return fail(ErrorRecord{"active_tenant_invalid", errno_code(bytes.error()).message()});
  if (!text::is_valid_utf8(*bytes)) return fail(ErrorRecord{"active_tenant_unavailable", "active tenant is not UTF-8"});
  bool shape_ok = !bytes->empty() && bytes->size() <= kActiveTenantMaxBytes && text::trim(*bytes) == *bytes;
  for (size_t pos = 0; shape_ok && pos < bytes->size();) {
    const char32_t c = text::decode_next(*bytes, pos);
    if (c < 32 || (c >= 127 && c <= 159)) shape_ok = false;
  }
  if (!shape_ok) return fail(ErrorRecord{"active_tenant_invalid", "active tenant marker has an invalid shape"});
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_device_id() {
  auto path = device_identity_path();
  if (path) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  }
  auto identity = load_device_identity();
  if (!identity)
    return fail(ErrorRecord{"device_identity_unavailable", "strict device identity unavailable: " + identity.error().message});
  return std::optional<std::string>(identity->deviceId);
}

struct RecoveryScope {
  std::optional<std::string> tenant;
  std::optional<std::string> device;
};

// With an interrupted contract in the store the tenant and device must both be known; without
// one, whatever is known only narrows which entries compaction may touch.
Result<RecoveryScope> recovery_scope(bool pending) {
  auto tenant = read_active_tenant();
  auto device = read_device_id();
  if (!pending) return RecoveryScope{tenant ? *tenant : std::nullopt, device ? *device : std::nullopt};
  if (!tenant) return fail(tenant.error());
  if (!device) return fail(device.error());
  if (!*tenant)
    return fail(ErrorRecord{"active_tenant_missing_with_pending_rollback",
                            "pending rollback evidence exists without an active tenant"});
  if (!*device)
    return fail(ErrorRecord{"device_identity_missing_with_pending_rollback",
                            "pending rollback evidence exists without a strict device identity"});
  for (const std::string* id : {&**tenant, &**device})
    if (id->size() > kScopeIdMaxBytes || text::trim(*id).empty())
      return fail(invalid_args_error(
          "recovery tenant, device, and optional turn identifiers must be non-empty and at most 512 bytes"));
  return RecoveryScope{*tenant, *device};
}

bool same_identity(const RollbackScope& envelope, const RecoveryScope& scope) {
  return (!scope.tenant || envelope.tenantId == *scope.tenant) && (!scope.device || envelope.deviceId == *scope.device);
}

// ---- Acting on entries ----

Status append_audit(std::string kind, std::string severity, std::string summary, nlohmann::json details) {
  return audit_log_append(AuditEvent{.kind = std::move(kind),
                                     .severity = std::move(severity),
                                     .summary = std::move(summary),
                                     .surface = "desktop_host",
                                     .details = std::move(details)});
}

// Removes an entry that discovery judged. It must still be the private directory discovery
// saw: a link or another file swapped in meanwhile is refused, never followed.
Status remove_entry(Entry& entry) {  // the caller flushes the store
  TRY(inspect_rollback_entry(entry.path, "rollback startup entry"));
  std::error_code ec;
  stdfs::remove_all(entry.path, ec);
  if (ec) return fail(ErrorRecord{"io_error", "compact retained rollback evidence: " + ec.message()});
  entry.removed = true;
  return {};
}

// A writer killed between creating and renaming its temporary file leaves it beside the target.
void remove_own_temp_files(const RollbackManifest& manifest) {
  for (const RollbackSnapshot& s : manifest.targets) {
    const stdfs::path target(s.target);
    auto dir = detail::open_verified_parent(target.parent_path(), ErrorRecord{});
    if (!dir) continue;
    bool removed = false;
    for (const std::string& name : {publish_temp_name(manifest.reference), publish_temp_name("restore-" + manifest.reference)}) {
      struct stat st {};
      if (::fstatat(dir->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
      removed = ::unlinkat(dir->fd.get(), name.c_str(), 0) == 0 || removed;
    }
    if (removed) ::fsync(dir->fd.get());
  }
}

Status set_aside(Entry& entry, const ErrorRecord& why, RecoveryReport& report) {
  TRY(create_file_durably(entry.path / kSetAsideMarker, why.kind + ": " + why.message + "\n"));
  TRY(fsync_path(entry.path));
  entry.set_aside = true;
  report.setAside += 1;
  report.setAsideReferences.push_back(entry.name);
  nlohmann::json targets = nlohmann::json::array();
  for (const RollbackSnapshot& s : entry.manifest->targets) targets.push_back(s.target);
  auto audited = append_audit("rollback.startup_recovery_set_aside", "warning",
                              "An interrupted file change was not undone because the file changed since; its undo "
                              "point is kept",
                              {{"reference", entry.name}, {"errorKind", why.kind}, {"targets", targets}});
  if (!audited) return fail(ErrorRecord{"evidence_log_unwritable", audited.error().kind + ": " + audited.error().message});
  return {};
}

Status recover_pending(Entry& entry, RecoveryReport& report) {
  const RollbackManifest& m = *entry.manifest;
  remove_own_temp_files(m);
  auto outcome = recover_rollback_entry(entry.name, m.scope);
  if (outcome) {
    report.recovered += 1;
    return {};
  }
  // The person changed the file after the interrupted write (its content, its mode, a second
  // link to it, or a folder or a link in its place): restoring would overwrite their change, and
  // refusing would halt every start. Keep the evidence and go on.
  const std::string& kind = outcome.error().kind;
  if (kind == "rollback_target_mismatch" || kind == "rollback_prestate_mismatch" || kind == "hardlink_refused" ||
      kind == "path_changed")
    return set_aside(entry, outcome.error(), report);
  // A folder on the way became a link into a protected place after discovery looked.
  if (kind == "protected_path") return set_aside(entry, ErrorRecord{"path_changed", outcome.error().message}, report);
  return fail(outcome.error());
}

bool past(std::uint64_t now, std::uint64_t deadline) { return now > deadline; }

// Keeps the store within its bound by dropping the oldest finished undo points; unfinished
// contracts above the bound still stop start-up.
Status enforce_bound(std::vector<Entry>& entries, const RecoveryScope& scope,
                     RecoveryReport& report) {
  auto remaining = [&entries] {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.removed; }));
  };
  if (remaining() <= kMaxStoreEntries) return {};
  std::vector<Entry*> finished;
  for (Entry& e : entries) {
    if (e.removed || !e.manifest || e.set_aside || !same_identity(e.manifest->scope, scope)) continue;
    if (e.manifest->phase == RollbackPhase::committed || e.manifest->phase == RollbackPhase::restored)
      finished.push_back(&e);
  }
  std::stable_sort(finished.begin(), finished.end(), [](const Entry* a, const Entry* b) {
    return a->manifest->createdAtMs < b->manifest->createdAtMs;
  });
  std::uint64_t dropped = 0;
  for (Entry* e : finished) {
    if (remaining() <= kFinishedTrimTarget) break;
    TRY(remove_entry(*e));
    dropped += 1;
  }
  if (dropped > 0) {
    report.undoPointsDropped = dropped;
    auto audited = append_audit("rollback.startup_recovery_trimmed", "warning",
                                "Dropped the oldest undo points to keep the rollback store within its bound",
                                {{"undoPointsDropped", dropped}});
    if (!audited)
      return fail(ErrorRecord{"evidence_log_unwritable", audited.error().kind + ": " + audited.error().message});
  }
  if (remaining() > kMaxStoreEntries)
    return fail(ErrorRecord{"rollback_recovery_overflow", "rollback store exceeds the bounded " +
                                                              std::to_string(kMaxStoreEntries) + "-entry recovery scan"});
  return {};
}

Status process_entry(Entry& entry, const RecoveryScope& scope, std::uint64_t now,
                     RecoveryReport& report) {
  report.scanned += 1;
  if (!entry.manifest) {
    TRY(remove_entry(entry));
    report.unfinishedMintsRemoved += 1;
    return {};
  }
  const RollbackManifest& m = *entry.manifest;
  if (entry.set_aside) {
    report.setAside += 1;
    return {};
  }
  if (entry.moved) return set_aside(entry, *entry.moved, report);
  if (!same_identity(m.scope, scope)) {
    report.skippedOtherIdentity += 1;
    return {};
  }
  if (phase_is_pending(m.phase)) return recover_pending(entry, report);
  if (m.phase == RollbackPhase::snapshotted) {
    if (past(now, m.expiresAtMs)) {
      TRY(remove_entry(entry));
      report.expiredUnarmedRemoved += 1;
    } else {
      report.skippedUnarmed += 1;
    }
    return {};
  }
  if (past(now, saturating_add(m.expiresAtMs, kFinishedRetentionMs))) {
    TRY(remove_entry(entry));
    report.compacted += 1;
    return {};
  }
  if (m.phase == RollbackPhase::committed) report.skippedCommitted += 1;
  else report.skippedRestored += 1;
  return {};
}

}  // namespace

nlohmann::ordered_json RecoveryReport::to_json() const {
  return nlohmann::ordered_json{{"recovered", recovered},
                                {"skippedOtherIdentity", skippedOtherIdentity},
                                {"skippedOtherTurn", skippedOtherTurn},
                                {"skippedExpired", skippedExpired},
                                {"skippedCommitted", skippedCommitted},
                                {"skippedRestored", skippedRestored},
                                {"skippedUnarmed", skippedUnarmed},
                                {"skippedNonBatch", skippedNonBatch},
                                {"skippedLegacy", skippedLegacy},
                                {"scanned", scanned}};
}

Result<RestoreOutcome> recover_rollback_entry(std::string_view reference, const RollbackScope& scope) {
  const RollbackContract contract = TRY(open_rollback_reference(reference, scope));
  RollbackManifest m = TRY(load_rollback_manifest(contract));
  if (m.phase == RollbackPhase::committed || m.phase == RollbackPhase::restored) {
    RestoreOutcome outcome{contract.reference, {}, false};
    for (const RollbackSnapshot& s : m.targets) outcome.targets.push_back(s.target);
    return outcome;
  }
  RestoreOutcome outcome = TRY(restore_under_rollback_lock(contract, scope));
  RollbackManifest after = TRY(load_rollback_manifest(contract));
  after.phase = RollbackPhase::restored;
  TRY(write_rollback_manifest(contract.entry_dir, after));
  return outcome;
}

Result<RecoveryReport> reconcile_rollback_store() {
  const stdfs::path opened = TRY(rollback_store_dir());
  TRY(inspect_rollback_entry(opened, "rollback store"));
  std::error_code ec;
  const stdfs::path store = stdfs::canonical(opened, ec);
  if (ec) return fail(file_io_error(opened, ec));

  std::vector<Entry> entries = TRY(discover_entries(store));
  const bool pending = std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
    return e.manifest && !e.set_aside && !e.moved && phase_is_pending(e.manifest->phase);
  });
  const RecoveryScope scope = TRY(recovery_scope(pending));
  const std::uint64_t now = TRY(now_unix_ms());

  RecoveryReport report;
  // Removals are flushed once, after the last: a removal lost to a crash is only redone.
  auto processed = [&]() -> Status {
    for (Entry& entry : entries) TRY(process_entry(entry, scope, now, report));
    return enforce_bound(entries, scope, report);
  }();
  if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.removed; })) TRY(fsync_path(store));
  TRY(std::move(processed));

  nlohmann::json details = nlohmann::json::parse(report.to_json().dump());
  auto audited = append_audit("rollback.startup_recovery", "info", "Completed bounded startup rollback recovery",
                              std::move(details));
  if (!audited) return fail(ErrorRecord{"evidence_log_unwritable", audited.error().kind + ": " + audited.error().message});
  return report;
}

}  // namespace orrivel::files
