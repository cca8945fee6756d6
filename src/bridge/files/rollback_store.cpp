/*
 * Stores rollback manifests on disk, one directory per reference inside an owner-only store, and
 * hands out a contract only after a manifest has passed its checks. Writing goes from the manifest
 * struct through JSON to a synced temporary file, which is renamed over manifest.json before the
 * directory is synced. Reading runs the other way: the directory is inspected, the file is read
 * under a size cap, parsed strictly, tied to the caller's scope and then validated. A contract
 * from open_rollback_reference is what load_rollback_manifest later checks the file against, so
 * opening comes before loading. Errors travel back as records through TRY, which leaves the
 * function at the first failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "bridge/codec.h"
#include "bridge/files/internal.h"
#include "bridge/files/rollback.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/admission.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::files {
namespace stdfs = std::filesystem;
using detail::errno_code;
using detail::corrupt;
using detail::unsafe_entry;
using nlohmann::ordered_json;

namespace detail {

ErrorRecord io_path_error(std::string_view prefix, const stdfs::path& path, int err) {
  return ErrorRecord{"io_error", std::string(prefix) + display_path(path) + ": " + errno_code(err).message()};
}

// Reads until end of file or until cap bytes are held, whichever comes first. Hitting the cap is
// not an error, so a caller that must detect oversize input has to ask for one byte more than it
// accepts. On a read error the bytes gathered so far are dropped and errno is returned.
std::expected<std::string, int> read_up_to(int fd, std::uint64_t cap) {
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    // Shrinks the last request so the result never passes cap: with cap 70000, the first read asks
    // for 65536 bytes and, if that is filled, the next asks for 4464.
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal can interrupt read before any data arrives; that is not a failure, so the same
      // request is made again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status refuse_when_halted() {
  if (is_halted()) return fail("input_halted", std::string(kMutationHaltedMessage));
  return {};
}

namespace {
std::atomic<JournalHook> g_journal_hook{nullptr};
}

void set_journal_hook_for_testing(JournalHook hook) { g_journal_hook.store(hook); }
// Does nothing unless a hook is installed. The pointer is loaded once into a local, so the value
// tested is the value called even if another thread replaces the hook in between.
void journal_point(std::string_view point) {
  if (JournalHook hook = g_journal_hook.load(std::memory_order_relaxed)) hook(point);
}

}  // namespace detail

namespace {

// Indexed by the numeric value of RollbackOperation, so the order must follow the enum.
// parse_rollback_manifest repeats the same names in the same order, and all three must change
// together or stored manifests will read back as another operation. The phase names below follow
// the same rule.
constexpr std::string_view kOperationTexts[] = {"write", "edit", "move_overwrite", "binary_write", "batch"};
constexpr std::string_view kPhaseTexts[] = {"snapshotted", "prepared", "applying", "committed", "restoring", "restored"};

ErrorRecord contract_mismatch(std::string message) { return {"rollback_contract_mismatch", std::move(message)}; }

// Uppercase digits fail, so a hash has just one accepted spelling and digests can be compared as
// plain text.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Turns a name into an enum value by its position in the list: for the operation list, "batch" is
// at index 4 and becomes the enumerator with value 4. The list must therefore start at enumerator
// 0 and have no gaps. An unlisted name is an error, not a default.
template <class E>
Result<E> read_enum(const ordered_json& object, std::string_view key, std::initializer_list<std::string_view> names) {
  const std::string text = TRY(json::read_field<std::string>(object, key));
  E value{};
  size_t i = 0;
  for (std::string_view name : names) {
    if (name == text) return static_cast<E>(i);
    ++i;
  }
  (void)value;
  return fail(json::unknown_variant_error(text, names));
}

Result<RollbackScope> read_scope(const ordered_json& manifest) {
  const ordered_json* scope = json::find_field(manifest, "scope");
  if (!scope) return fail(json::missing_field_error("scope"));
  RollbackScope out;
  out.tenantId = TRY(json::read_field<std::string>(*scope, "tenantId"));
  out.deviceId = TRY(json::read_field<std::string>(*scope, "deviceId"));
  out.turnId = TRY(json::read_field<std::string>(*scope, "turnId"));
  return out;
}

template <json::FieldType T>
Result<std::optional<T>> read_nullable(const ordered_json& object, std::string_view key) {
  auto field = TRY(json::read_optional_field<T>(object, key));
  return field.value;
}

Result<RollbackSnapshot> read_snapshot(const ordered_json& item) {
  RollbackSnapshot s;
  s.target = TRY(json::read_field<std::string>(item, "target"));
  s.existed = TRY(json::read_field<bool>(item, "existed"));
  s.bytes = TRY(json::read_field<std::uint64_t>(item, "bytes"));
  s.contentSha256 = TRY(read_nullable<std::string>(item, "contentSha256"));
  s.postEffectSha256 = TRY(read_nullable<std::string>(item, "postEffectSha256"));
  s.snapshotFile = TRY(read_nullable<std::string>(item, "snapshotFile"));
  s.readonly = TRY(json::read_field<bool>(item, "readonly"));
  s.mode = TRY(read_nullable<std::uint32_t>(item, "mode"));
  return s;
}

ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

std::string_view operation_text(RollbackOperation operation) { return kOperationTexts[static_cast<int>(operation)]; }
std::string_view phase_text(RollbackPhase phase) { return kPhaseTexts[static_cast<int>(phase)]; }
// Lists the pending phases by name, so a phase added to the enum counts as not pending until it is
// added here too.
bool phase_is_pending(RollbackPhase phase) {
  return phase == RollbackPhase::prepared || phase == RollbackPhase::applying || phase == RollbackPhase::restoring;
}

// The zero bytes mark where each id ends. Without them tenant "a" with device "bc" would hash the
// same as tenant "ab" with device "c". Any change to the prefix, order or separators makes the
// digests in existing manifests stop matching.
std::string rollback_scope_digest(const RollbackScope& scope) {
  std::string material = "rollback-scope-v1";
  material += '\0';
  material += scope.tenantId;
  material += '\0';
  material += scope.deviceId;
  material += '\0';
  material += scope.turnId;
  return sha256_hex(material);
}

// Checks only JSON structure and field types. Limits, hashes, the version number and agreement
// between fields are left to the callers, so a parsed manifest must not be acted on before it is
// validated.
Result<RollbackManifest> parse_rollback_manifest(std::string_view bytes) {
  const ordered_json doc = TRY(json::parse_strict_ordered(bytes));
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct RollbackManifest"));
  RollbackManifest m;
  m.version = TRY(json::read_field<std::uint32_t>(doc, "version"));
  m.reference = TRY(json::read_field<std::string>(doc, "reference"));
  m.scopeSha256 = TRY(json::read_field<std::string>(doc, "scopeSha256"));
  m.scope = TRY(read_scope(doc));
  m.operation = TRY(read_enum<RollbackOperation>(doc, "operation",
                                                 {"write", "edit", "move_overwrite", "binary_write", "batch"}));
  m.createdAtMs = TRY(json::read_field<std::uint64_t>(doc, "createdAtMs"));
  m.expiresAtMs = TRY(json::read_field<std::uint64_t>(doc, "expiresAtMs"));
  const ordered_json* targets = json::find_field(doc, "targets");
  if (!targets) return fail(json::missing_field_error("targets"));
  if (!targets->is_array()) return fail(json::invalid_type_error(*targets, "a sequence"));
  for (const ordered_json& item : *targets) {
    if (!item.is_object()) return fail(json::invalid_type_error(item, "struct RollbackSnapshot"));
    m.targets.push_back(TRY(read_snapshot(item)));
  }
  // The phase may be absent, in which case the default set by RollbackManifest stays. If it is
  // present, it must be a known name.
  if (json::find_field(doc, "phase"))
    m.phase = TRY(read_enum<RollbackPhase>(
        doc, "phase", {"snapshotted", "prepared", "applying", "committed", "restoring", "restored"}));
  // A missing list leaves appliedTargets empty. The indices are not checked against the targets
  // here; validate_rollback_manifest_shape does that.
  if (const ordered_json* applied = json::find_field(doc, "appliedTargets")) {
    if (!applied->is_array()) return fail(json::invalid_type_error(*applied, "a sequence"));
    for (const ordered_json& index : *applied) m.appliedTargets.push_back(TRY(json::read_value<std::uint64_t>(index)));
  }
  return m;
}

// Reads just the two identifying fields, so a manifest whose remaining fields would not parse can
// still be identified. The bytes must still be a strict JSON object.
Result<RollbackManifestHeader> parse_rollback_manifest_header(std::string_view bytes) {
  const ordered_json doc = TRY(json::parse_strict_ordered(bytes));
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct RollbackManifestHeader"));
  RollbackManifestHeader h;
  h.version = TRY(json::read_field<std::uint32_t>(doc, "version"));
  h.reference = TRY(json::read_field<std::string>(doc, "reference"));
  return h;
}

// Key names must match those parse_rollback_manifest reads. Absent optional values are written as
// explicit nulls, and phase and appliedTargets are always written even though the parser accepts
// manifests without them.
std::string serialize_rollback_manifest(const RollbackManifest& m) {
  ordered_json targets = ordered_json::array();
  for (const RollbackSnapshot& s : m.targets) {
    ordered_json t = ordered_json::object();
    t["target"] = s.target;
    t["existed"] = s.existed;
    t["bytes"] = s.bytes;
    t["contentSha256"] = nullable(s.contentSha256);
    t["postEffectSha256"] = nullable(s.postEffectSha256);
    t["snapshotFile"] = nullable(s.snapshotFile);
    t["readonly"] = s.readonly;
    t["mode"] = s.mode ? ordered_json(*s.mode) : ordered_json(nullptr);
    targets.push_back(std::move(t));
  }
  ordered_json doc = ordered_json::object();
  doc["version"] = m.version;
  doc["reference"] = m.reference;
  doc["scopeSha256"] = m.scopeSha256;
  doc["scope"] = ordered_json{{"tenantId", m.scope.tenantId}, {"deviceId", m.scope.deviceId}, {"turnId", m.scope.turnId}};
  doc["operation"] = operation_text(m.operation);
  doc["createdAtMs"] = m.createdAtMs;
  doc["expiresAtMs"] = m.expiresAtMs;
  doc["targets"] = std::move(targets);
  doc["phase"] = phase_text(m.phase);
  doc["appliedTargets"] = m.appliedTargets;
  return json::dump_pretty(doc);
}

// Creates a new file and never overwrites one: O_EXCL makes an existing path an error. Success
// means the contents were synced, but the directory entry was not, so the caller must also sync
// the parent directory. After a failed write or sync the partial file is removed.
Status create_file_durably(const stdfs::path& path, std::string_view bytes) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return fail(detail::io_path_error("create ", path, errno));
  fs::UniqueFd fd(raw);
  // The umask can take bits away from the mode given to open, so the exact mode is set again on
  // the descriptor.
  int err = ::fchmod(fd.get(), 0600) != 0 ? errno : 0;
  if (!err) err = fs::write_all(fd.get(), bytes);
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  if (err) {
    ::unlink(path.c_str());
    return fail(detail::io_path_error("durably write ", path, err));
  }
  return {};
}

Status fsync_path(const stdfs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(ErrorRecord{"io_error", "open " + display_path(path) + " for fsync: " + errno_code(errno).message()});
  fs::UniqueFd fd(raw);
  if (::fsync(fd.get()) != 0) return fail(detail::io_path_error("fsync ", path, errno));
  return {};
}

// Accepts a directory only if no path component is a link, it belongs to the effective user, and
// group and others have no access. For example, 0700 passes, while 0750 fails because 0750 & 077
// is 050.
Status inspect_rollback_entry(const stdfs::path& path, std::string_view label) {
  TRY(refuse_link_components(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(ErrorRecord{"io_error", "inspect " + std::string(label) + ": " + errno_code(errno).message()});
  if (!S_ISDIR(st.st_mode)) return fail(unsafe_entry(std::string(label) + " is not a real private directory"));
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return fail(file_io_error(path, ec));
  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return fail(file_io_error(path, errno_code(errno)));
  fs::UniqueFd fd(raw);
  const stdfs::path opened = TRY(verify_fd_identity(fd.get()));
  // Owner and mode are taken from the open descriptor, not from the earlier lstat, so they
  // describe the directory that was actually opened. Comparing its path with the canonical one
  // catches a swap between the two steps.
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return fail(file_io_error(path, errno_code(errno)));
  if (!same_path(opened, canonical) || fst.st_uid != ::geteuid() || (fst.st_mode & 077) != 0)
    return fail(unsafe_entry(std::string(label) + " has unsafe owner or permissions"));
  return {};
}

// Returns the store path, creating the directory on first use. A store that already exists with
// the wrong owner or mode is rejected by the inspection, not repaired.
Result<stdfs::path> rollback_store_dir() {
  auto state = state_dir();
  if (!state) return fail(ErrorRecord{"rollback_unavailable", "host state directory unavailable"});
  const stdfs::path store = *state / kRollbackStoreName;
  // Created owner-only in one step: two first users at once must never see it open to others
  // between its creation and a later chmod.
  if (std::error_code ec = make_dir_all(store.parent_path()))
    return fail(ErrorRecord{"io_error", "create " + display_path(store) + ": " + ec.message()});
  // EEXIST is the normal case after first use, and also when another process wins the race to
  // create the store. Only the creator goes on to set the mode.
  const bool created = ::mkdir(store.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return fail(detail::io_path_error("create ", store, errno));
  // Must come before chmod, because chmod follows links and would otherwise change the mode of
  // whatever a link points to.
  TRY(refuse_link_components(store));
  if (created && ::chmod(store.c_str(), 0700) != 0) return fail(detail::io_path_error("protect ", store, errno));
  TRY(inspect_rollback_entry(store, "rollback store"));
  TRY(fsync_path(store));
  return store;
}

Result<std::string> read_rollback_manifest_bounded(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(file_io_error(path, errno_code(errno)));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kManifestMaxBytes)
    return fail(unsafe_entry("rollback manifest is not a bounded real regular file"));
  // A link count other than 1 means the file has another name, through which its contents could be
  // changed from outside the entry directory.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return fail(unsafe_entry("rollback manifest has unsafe owner, permissions, or link count"));
  fs::UniqueFd fd = TRY(open_verified_file(path, false));
  // The size from lstat may be out of date by now, so the cap is applied again to the bytes read.
  // Asking for one extra byte tells a file of exactly the maximum size, which is accepted, from a
  // longer one.
  auto bytes = detail::read_up_to(fd.get(), kManifestMaxBytes + 1);
  if (!bytes) return fail(file_io_error(path, errno_code(bytes.error())));
  if (bytes->size() > kManifestMaxBytes) return fail(unsafe_entry("rollback manifest exceeds its bounded read cap"));
  return std::move(*bytes);
}

// Replaces manifest.json in one step, so a reader sees either the old manifest or the new one and
// never a partial file. The order matters: the contents are synced before the rename, so the final
// name never points at unsynced data.
Status write_rollback_manifest(const stdfs::path& entry_dir, const RollbackManifest& manifest) {
  const std::string bytes = serialize_rollback_manifest(manifest);
  const stdfs::path tmp = entry_dir / (".manifest-" + uuid_v4() + ".tmp");
  const stdfs::path target = entry_dir / "manifest.json";
  TRY(create_file_durably(tmp, bytes));
  detail::journal_point("manifest-temp-written");
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(detail::io_path_error("publish ", target, err));
  }
  detail::journal_point("manifest-renamed");
  // Makes the rename itself durable. If this fails an error is returned although the new manifest
  // is already in place, so a caller cannot take failure to mean that the old one remains.
  return fsync_path(entry_dir);
}

// Recomputes the digest from the readable ids and compares it with the stored one. Both values
// come from the same manifest, so this shows only that they agree with each other; callers
// separately compare the digest with the one they expect.
Result<RollbackScope> verify_rollback_scope_envelope(const RollbackScope& envelope, std::string_view stored_digest) {
  if (!local_tool_broker::validate_rollback_scope_ids(envelope.tenantId, envelope.deviceId, envelope.turnId))
    return fail(ErrorRecord{"rollback_scope_tampered", "rollback scope envelope contains invalid identity metadata"});
  if (rollback_scope_digest(envelope) != stored_digest)
    return fail(ErrorRecord{"rollback_scope_tampered", "rollback scope envelope does not match its durable digest"});
  return envelope;
}

// Shape is checked first, so the protected-path check sees only absolute targets from a list of
// limited length. The shape check can also be called alone when the path rules are not wanted.
Status validate_rollback_manifest(const RollbackManifest& m) {
  TRY(validate_rollback_manifest_shape(m));
  for (const RollbackSnapshot& s : m.targets) TRY(check_protected_path(s.target));
  return {};
}

Status validate_rollback_manifest_shape(const RollbackManifest& m) {
  const size_t max_targets = m.operation == RollbackOperation::batch ? 128 : 8;
  // Stops at the largest value instead of wrapping, since a wrapped sum would be a small number
  // and would reject valid expiry times.
  const std::uint64_t latest = m.createdAtMs > UINT64_MAX - kMaxLifetimeMs ? UINT64_MAX : m.createdAtMs + kMaxLifetimeMs;
  // Expiry is compared with the creation time, not with the clock, so an expired manifest still
  // passes here. Expiry equal to creation is allowed.
  if (m.targets.empty() || m.targets.size() > max_targets || m.expiresAtMs < m.createdAtMs || m.expiresAtMs > latest)
    return fail(corrupt("rollback manifest has invalid target or lifetime bounds"));
  std::set<std::string> seen;
  for (size_t i = 0; i < m.targets.size(); ++i) {
    const RollbackSnapshot& s = m.targets[i];
    // Used only to find duplicates: "/a\b" and "/a/b" count as the same target. The stored target
    // text is left unchanged.
    std::string slashed = s.target;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    const bool hashes_ok = (!s.contentSha256 || is_lower_hex64(*s.contentSha256)) &&
                           (!s.postEffectSha256 || is_lower_hex64(*s.postEffectSha256));
    if (!s.target.starts_with("/") || !seen.insert(slashed).second || !hashes_ok || s.bytes > kSnapshotMaxBytes)
      return fail(corrupt("rollback manifest contains an invalid target or content hash"));
    // The name is tied to the position, so the third target must use "target-2.bin". Reordering
    // targets without renaming their files makes the manifest invalid, and a manifest cannot name
    // a file elsewhere.
    const std::string expected_file = "target-" + std::to_string(i) + ".bin";
    // A target that existed needs both its snapshot file and a content hash. One that did not
    // exist must have neither, and its byte count must be 0.
    const bool file_ok = s.existed ? s.snapshotFile == expected_file : !s.snapshotFile.has_value();
    if (!file_ok || s.existed != s.contentSha256.has_value() || (!s.existed && s.bytes != 0))
      return fail(corrupt("rollback target pre-state metadata is inconsistent"));
  }
  // Applied entries are positions in targets. With three targets, [0, 2] passes, while [3] is out
  // of range and [1, 1] is a duplicate.
  std::set<std::uint64_t> applied;
  for (std::uint64_t index : m.appliedTargets)
    if (index >= m.targets.size() || !applied.insert(index).second)
      return fail(corrupt("rollback journal contains invalid or duplicate applied targets"));
  return {};
}

// Reads the manifest afresh on each call and requires it to match the contract's reference, scope
// digest, operation and expiry. Phase and applied targets are not compared, as they may change
// during the contract's life.
Result<RollbackManifest> load_rollback_manifest(const RollbackContract& contract) {
  TRY(inspect_rollback_entry(contract.entry_dir, "rollback contract directory"));
  const std::string bytes = TRY(read_rollback_manifest_bounded(contract.entry_dir / "manifest.json"));
  auto parsed = parse_rollback_manifest(bytes);
  if (!parsed) return fail(corrupt("parse manifest: " + parsed.error().message));
  RollbackManifest& m = *parsed;
  if (m.version != 2 || m.reference != contract.reference || m.scopeSha256 != contract.scope_sha256 ||
      m.operation != contract.operation || m.expiresAtMs != contract.expires_at_ms)
    return fail(contract_mismatch("rollback manifest no longer matches its host-issued contract"));
  TRY(verify_rollback_scope_envelope(m.scope, m.scopeSha256));
  TRY(validate_rollback_manifest(m));
  return std::move(m);
}

// Turns a reference and the caller's scope into a contract. The format is checked before the
// reference becomes a directory name, so text with the wrong prefix or an invalid token never
// reaches the file system.
Result<RollbackContract> open_rollback_reference(std::string_view reference, const RollbackScope& scope) {
  if (reference.size() < kRollbackReferencePrefix.size() || !reference.starts_with(kRollbackReferencePrefix))
    return fail(contract_mismatch("rollback reference has an unsupported format"));
  if (!parse_uuid(reference.substr(kRollbackReferencePrefix.size())))
    return fail(contract_mismatch("rollback reference does not contain a valid opaque token"));
  const stdfs::path store = TRY(rollback_store_dir());
  const stdfs::path entry = store / std::string(reference);
  TRY(inspect_rollback_entry(entry, "rollback reference directory"));
  const std::string bytes = TRY(read_rollback_manifest_bounded(entry / "manifest.json"));
  auto parsed = parse_rollback_manifest(bytes);
  if (!parsed) return fail(corrupt("parse manifest: " + parsed.error().message));
  if (parsed->version != 2 || parsed->reference != reference || parsed->scopeSha256 != rollback_scope_digest(scope))
    return fail(contract_mismatch("rollback reference is not bound to this tenant, device, and turn"));
  const RollbackScope envelope = TRY(verify_rollback_scope_envelope(parsed->scope, parsed->scopeSha256));
  // Compares the ids themselves after the digests have already matched, so access does not rest on
  // the hash alone.
  if (!(envelope == scope)) return fail(contract_mismatch("rollback scope envelope does not match the supplied exact scope"));
  RollbackContract contract{std::string(reference), entry, parsed->scopeSha256, parsed->expiresAtMs, parsed->operation};
  // Reads the file a second time to run the full validation, which the steps above have not done.
  // It also fails if the fields held in the contract changed since the first read.
  TRY(load_rollback_manifest(contract));
  return contract;
}

}  // namespace orrivel::files
