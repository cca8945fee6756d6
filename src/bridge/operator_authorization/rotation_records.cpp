/*
 * Keeps the rotation journal and the deny store as JSON files authenticated with an HMAC, and
 * answers from them whether a device is denied and whether a rotation is unfinished. A write turns
 * the struct into JSON, gets its MAC in write_signed and reaches the disk through
 * write_rotation_state. A read runs the other way: path and file checks, strict parsing, the
 * version check, then the struct is turned back into JSON and its MAC recomputed. Both directions
 * share one key file, which is created on first use. Records that cannot be read or verified come
 * back as errors, never as absent.
 */
#include "bridge/operator_authorization/rotation_records.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "bridge/json_strict.h"
#include "bridge/operator_authorization/secure_file.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;

// Indexed by the numeric value of RotationPhase, so the names must keep the enum's order:
// old_device_denied is 1 and finds the second name. The journal stores these strings, so renaming
// one makes journals already stored in that phase unreadable.
constexpr std::string_view kPhaseNames[] = {
    "journal_created",  "old_device_denied", "profile_disabled", "authorities_invalidated", "librarian_purged",
    "identity_staged",  "identity_activated", "stores_validated", "latch_cleared",          "committed",
};

std::unexpected<ErrorRecord> rot_fail(std::string_view code, std::string message) {
  return fail(rotation_error(code, std::move(message)));
}

// Components of a path without the empty name a trailing separator leaves.
std::vector<fsys::path> components(const fsys::path& p) {
  std::vector<fsys::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// Only fills the struct; rotation_journal_io checks the version and the MAC afterwards. The
// members read here and those written by rotation_journal_json must stay in step, because the MAC
// is recomputed from that output: a member written but not read back would return as its default,
// and any other stored value would then fail verification.
Result<RotationJournal> parse_journal(std::string_view bytes) {
  auto doc = TRY(json::parse_strict(bytes));
  if (!doc.is_object()) return fail(parse_error("journal is not an object"));
  RotationJournal j;
  j.version = TRY(json::read_field<std::uint32_t>(doc, "version"));
  j.transactionId = TRY(json::read_field<std::string>(doc, "transactionId"));
  j.tenantId = TRY(json::read_field<std::string>(doc, "tenantId"));
  j.principalId = TRY(json::read_field<std::string>(doc, "principalId"));
  j.oldDeviceId = TRY(json::read_field<std::string>(doc, "oldDeviceId"));
  j.oldDeviceSha256 = TRY(json::read_field<std::string>(doc, "oldDeviceSha256"));
  j.latchProofSha256 = TRY(json::read_field<std::string>(doc, "latchProofSha256"));
  j.argsSha256 = TRY(json::read_field<std::string>(doc, "argsSha256"));
  j.expiresAtMs = TRY(json::read_field<std::uint64_t>(doc, "expiresAtMs"));
  // The phase is stored by name. An unknown name refuses the whole journal; falling back to the
  // first phase would hide a denial that was already made.
  auto phase = parse_rotation_phase(TRY(json::read_field<std::string>(doc, "phase")));
  if (!phase) return fail(parse_error("unknown rotation phase"));
  j.phase = *phase;
  j.newDeviceId = TRY(json::read_optional_field<std::string>(doc, "newDeviceId")).value;
  j.newDeviceSha256 = TRY(json::read_optional_field<std::string>(doc, "newDeviceSha256")).value;
  j.updatedAtMs = TRY(json::read_field<std::uint64_t>(doc, "updatedAtMs"));
  j.integrityHmacSha256 = TRY(json::read_field<std::string>(doc, "integrityHmacSha256"));
  return j;
}

// Leaves the version and the MAC to read_deny_store. One bad entry refuses the entire store,
// because skipping it would quietly drop a denied device.
Result<DenyStore> parse_deny_store(std::string_view bytes) {
  auto doc = TRY(json::parse_strict(bytes));
  if (!doc.is_object()) return fail(parse_error("deny store is not an object"));
  DenyStore store;
  store.version = TRY(json::read_field<std::uint32_t>(doc, "version"));
  const auto* entries = json::find_field(doc, "entries");
  if (!entries || !entries->is_array()) return fail(parse_error("entries must be a list"));
  for (const auto& e : *entries) {
    if (!e.is_object()) return fail(parse_error("entry is not an object"));
    DenyEntry entry;
    entry.transactionId = TRY(json::read_field<std::string>(e, "transactionId"));
    entry.tenantId = TRY(json::read_field<std::string>(e, "tenantId"));
    entry.deviceId = TRY(json::read_field<std::string>(e, "deviceId"));
    entry.deviceSha256 = TRY(json::read_field<std::string>(e, "deviceSha256"));
    store.entries.push_back(std::move(entry));
  }
  store.integrityHmacSha256 = TRY(json::read_field<std::string>(doc, "integrityHmacSha256"));
  return store;
}

// nlohmann::json keeps object members in byte order at every depth.
nlohmann::json sorted_copy(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted_copy(it.value());
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(sorted_copy(item));
    return out;
  }
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string: return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>();
    // Null lands here, the stored form of an absent newDeviceId or newDeviceSha256.
    default: return nullptr;
  }
}

// `record` is the JSON rebuilt from the parsed struct, not the file's bytes, so spacing and member
// order in the file do not affect the result.
Status verify_mac(const nlohmann::ordered_json& record, std::string_view stored) {
  auto key = TRY(rotation_integrity_key());
  auto expected = hex_decode(rotation_state_mac(record, key));
  auto decoded = hex_decode(stored);
  if (!decoded) return rot_fail("rotation_state_tampered", "state HMAC is malformed");
  // An HMAC-SHA256 is 32 bytes, so a stored value of 62 digits, which decodes to 31 bytes, is
  // refused before the comparison.
  if (decoded->size() != 32 || !expected || !ct_equal(*decoded, *expected))
    return rot_fail("rotation_state_tampered", "state HMAC verification failed");
  return {};
}

// The MAC replaces the member's empty value in place, so it stays last in the ordered record.
// Because rotation_state_mac blanks that member itself, the finished record gives the same digest
// when it is verified later.
Status write_signed(std::string_view file_name, nlohmann::ordered_json record, std::string_view serialize_message) {
  auto key = TRY(rotation_integrity_key());
  record["integrityHmacSha256"] = rotation_state_mac(record, key);
  std::string bytes;
  try {
    bytes = json::dump_compact(record);
  } catch (const std::exception&) {
    return rot_fail("rotation_serialize_failed", std::string(serialize_message));
  }
  return write_rotation_state(TRY(rotation_state_dir()) / file_name, bytes);
}

// Whether the rotation records say that some device was denied: the current journal has passed
// its deny phase, or a committed journal was moved aside by a later rotation.
Result<bool> denial_recorded() {
  auto journal = TRY(rotation_journal_io());
  // Depends on the enum order: journal_created (0) is the one phase before the denial, so every
  // value from 1 up to committed counts.
  if (journal && journal->phase >= RotationPhase::old_device_denied) return true;
  auto dir = TRY(rotation_state_dir());
  std::error_code ec;
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name alone decides; the file is not opened. The current journal,
    // device-rotation-journal-v1.json, has a different ending and does not match.
    if (name.starts_with("device-rotation-") && name.ends_with(".committed.json")) return true;
  }
  return false;
}

// The main file, or its backup only when the main file is absent.
Result<std::optional<std::string>> read_with_backup(std::string_view file_name) {
  auto dir = TRY(rotation_state_dir());
  fsys::path main = dir / file_name;
  // A main file that exists but is refused, for its mode or size for instance, returns that error
  // at once. Falling through to the backup would let a damaged main file be replaced by a
  // different record without notice.
  auto bytes = TRY(read_rotation_state(main));
  if (bytes) return bytes;
  fsys::path backup = main;
  // Only the last extension is replaced, so device-rotation-deny-v1.json becomes
  // device-rotation-deny-v1.json.backup.
  backup.replace_extension("json.backup");
  return read_rotation_state(backup);
}

}  // namespace

// There is no bounds check, so `phase` must be one of the declared enumerators.
std::string_view rotation_phase_name(RotationPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

// The index of the exact, case-sensitive match is the phase: "committed" is the tenth name and
// gives 9.
std::optional<RotationPhase> parse_rotation_phase(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPhaseNames); ++i)
    if (kPhaseNames[i] == name) return static_cast<RotationPhase>(i);
  return std::nullopt;
}

ErrorRecord rotation_error(std::string_view code, std::string message) { return error_of_kind(code, std::move(message)); }

ErrorRecord rotation_io_error(std::string_view context, int err) {
  return error_of_kind("rotation_io_failed", fmt::format("{}: {}", context, errno_text(err)));
}

ErrorRecord rotation_required_error() {
  return rotation_error("security_rotation_required",
                        "A device-identity private key was present in the librarian index. Protected rows were purged, "
                        "but the device identity must be rotated before librarian search or embedding can continue.");
}

Result<fsys::path> rotation_state_dir() {
  auto data = state_dir();
  if (!data) return rot_fail("rotation_state_unavailable", "HOME is unset");
  return *data / "security-rotation";
}

// Compares whole path components rather than text, so /home/ab is not taken to lie inside /home/a.
Status check_rotation_state_path(const fsys::path& path) {
  fsys::path parent = path.parent_path();
  if (parent.empty()) return rot_fail("rotation_state_path_invalid", "rotation state has no parent");
  auto home = home_dir();
  if (!home) return rot_fail("rotation_state_unavailable", "HOME is unset");
  auto home_parts = components(*home);
  auto parent_parts = components(parent);
  if (parent_parts.size() < home_parts.size() ||
      !std::equal(home_parts.begin(), home_parts.end(), parent_parts.begin()))
    return rot_fail("rotation_state_path_invalid", "rotation state is outside the trusted home state root");
  fsys::path current = *home;
  // The first pass inspects the home directory itself and each later one adds a component. With a
  // home of /home/u (3 components, counting the root) and a parent of /home/u/x/y (5), i runs from
  // 3 to 5 and tests /home/u, /home/u/x and /home/u/x/y. The final file name is left to the
  // caller.
  for (std::size_t i = home_parts.size(); i <= parent_parts.size(); ++i) {
    if (i > home_parts.size()) current /= parent_parts[i - 1];
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // write_rotation_state runs this check before it creates the directories, so on a first
      // write they may not exist yet.
      if (errno == ENOENT) continue;
      return fail(rotation_io_error("inspect rotation state ancestor", errno));
    }
    if (S_ISLNK(st.st_mode))
      return rot_fail("rotation_state_untrusted", "rotation state path must not traverse a symbolic link");
  }
  return {};
}

Result<std::optional<std::string>> read_rotation_state(const fsys::path& path) {
  TRY(check_rotation_state_path(path));
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link fails the regular-file test below instead
  // of being followed. Only ENOENT means absent; any other failure is an error, so that an
  // unreadable record is not taken for a missing one.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(rotation_io_error("inspect rotation state", errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kRotationStateMaxBytes)
    return rot_fail("rotation_state_untrusted", "rotation state must be a bounded regular non-link file");
  // The mask 07777 includes the set-id and sticky bits, so mode 04600 is refused just as 0644 is.
  // A second hard link is refused because the content could be reached and changed under another
  // name.
  if ((st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return rot_fail("rotation_state_untrusted", "rotation state ownership, mode, or link count is unsafe");
  int fd = authz_files::open_no_follow(path);
  if (fd < 0) return fail(rotation_io_error("open rotation state", errno));
  authz_files::FdGuard guard(fd);
  // Asks for one byte more than the bound. A file that grew after the lstat then yields 65537
  // bytes and is refused, instead of being cut to 65536 and parsed as if it were whole.
  auto bytes = authz_files::read_at_most(fd, kRotationStateMaxBytes + 1);
  if (!bytes) return fail(rotation_io_error("read rotation state", bytes.error()));
  if (bytes->size() > kRotationStateMaxBytes) {
    authz_files::wipe(*bytes);
    return rot_fail("rotation_state_untrusted", "rotation state exceeds its size bound");
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status write_rotation_state(const fsys::path& path, std::string_view bytes) {
  if (bytes.size() > kRotationStateMaxBytes)
    return rot_fail("rotation_state_too_large", "rotation state exceeded its bounded size");
  fsys::path parent = path.parent_path();
  if (parent.empty()) return rot_fail("rotation_state_path_invalid", "rotation state has no parent");
  TRY(check_rotation_state_path(path));
  if (auto ec = make_dir_all(parent)) return fail(rotation_io_error("create rotation state directory", ec.value()));
  struct stat st {};
  // make_dir_all may have found an existing directory, so its type and owner are checked before
  // its mode is changed and anything is written into it.
  if (::lstat(parent.c_str(), &st) != 0) return fail(rotation_io_error("inspect rotation state directory", errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return rot_fail("rotation_state_untrusted", "rotation state directory ownership or type is unsafe");
  if (::chmod(parent.c_str(), 0700) != 0) return fail(rotation_io_error("protect rotation state directory", errno));
  // The temporary file lies beside the target so that the rename stays within one file system, and
  // the fresh UUID keeps two writers from choosing the same name.
  fsys::path temp = parent / fmt::format(".{}.{}.tmp", path.filename().string(), uuid_v4());
  auto published = authz_files::publish_file(temp, path, bytes, true);
  if (!published) {
    using authz_files::PublishStep;
    int e = published.error().error;
    switch (published.error().step) {
      case PublishStep::create:
      case PublishStep::protect: return fail(rotation_io_error("create rotation state", e));
      case PublishStep::write:
      case PublishStep::flush: return fail(rotation_io_error("persist rotation state", e));
      // The rename has already happened when this step fails, so the error can come back with the
      // new content in place.
      case PublishStep::sync_dir: return fail(rotation_io_error("sync rotation state directory", e));
      default: return fail(rotation_io_error("publish rotation state", e));
    }
  }
  return {};
}

// Reads the key file anew on each call. If the file is missing a new key is made, and records
// signed under the earlier key then fail verify_mac and are reported as tampered.
Result<SecretBytes> rotation_integrity_key() {
  auto path = TRY(rotation_state_dir()) / kRotationIntegrityKeyFileName;
  auto bytes = TRY(read_rotation_state(path));
  if (!bytes) {
    SecretBytes key(32);
    secure_random_bytes(key.span());
    TRY(write_rotation_state(path, key.view()));
    return key;
  }
  // The string is wiped before the size test, so a key of the wrong length is cleared from it too.
  SecretBytes key(*bytes);
  authz_files::wipe(*bytes);
  if (key.size() != 32) return rot_fail("rotation_integrity_key_invalid", "rotation integrity key has the wrong size");
  return key;
}

// This output is both what is stored and what the MAC covers. Absent optionals are written as null
// rather than left out, so the set of members is the same in every phase.
nlohmann::ordered_json rotation_journal_json(const RotationJournal& j) {
  nlohmann::ordered_json out;
  out["version"] = j.version;
  out["transactionId"] = j.transactionId;
  out["tenantId"] = j.tenantId;
  out["principalId"] = j.principalId;
  out["oldDeviceId"] = j.oldDeviceId;
  out["oldDeviceSha256"] = j.oldDeviceSha256;
  out["latchProofSha256"] = j.latchProofSha256;
  out["argsSha256"] = j.argsSha256;
  out["expiresAtMs"] = j.expiresAtMs;
  out["phase"] = rotation_phase_name(j.phase);
  out["newDeviceId"] = j.newDeviceId ? nlohmann::ordered_json(*j.newDeviceId) : nlohmann::ordered_json(nullptr);
  out["newDeviceSha256"] =
      j.newDeviceSha256 ? nlohmann::ordered_json(*j.newDeviceSha256) : nlohmann::ordered_json(nullptr);
  out["updatedAtMs"] = j.updatedAtMs;
  out["integrityHmacSha256"] = j.integrityHmacSha256;
  return out;
}

// Entries keep their vector order, and sorted_copy does not reorder arrays, so the same entries in
// another order give a different MAC.
nlohmann::ordered_json deny_store_json(const DenyStore& store) {
  nlohmann::ordered_json out;
  out["version"] = store.version;
  out["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : store.entries) {
    nlohmann::ordered_json entry;
    entry["transactionId"] = e.transactionId;
    entry["tenantId"] = e.tenantId;
    entry["deviceId"] = e.deviceId;
    entry["deviceSha256"] = e.deviceSha256;
    out["entries"].push_back(std::move(entry));
  }
  out["integrityHmacSha256"] = store.integrityHmacSha256;
  return out;
}

// For an empty deny store the MAC covers {"entries":[],"integrityHmacSha256":"","version":1},
// although the file itself starts with the version. Setting the member to "" here lets signing and
// verifying pass the record whatever MAC it holds.
std::string rotation_state_mac(const nlohmann::ordered_json& record, const SecretBytes& key) {
  nlohmann::json canonical = sorted_copy(record);
  canonical["integrityHmacSha256"] = "";
  auto mac = hmac_sha256(key.view(), json::dump_compact(canonical));
  return hex_encode(mac);
}

nlohmann::ordered_json rotation_outcome_json(const RotationOutcome& o) {
  nlohmann::ordered_json out;
  out["transactionId"] = o.transactionId;
  out["oldDeviceSha256"] = o.oldDeviceSha256;
  out["newDeviceId"] = o.newDeviceId;
  out["newDeviceSha256"] = o.newDeviceSha256;
  out["phase"] = rotation_phase_name(o.phase);
  out["reonboardingRequired"] = o.reonboardingRequired;
  out["globalHaltReleased"] = o.globalHaltReleased;
  return out;
}

// Works on a copy, so the caller's struct does not receive the new MAC; reading the journal back
// does.
Status write_rotation_journal(const RotationJournal& journal) {
  RotationJournal copy = journal;
  copy.integrityHmacSha256.clear();
  return write_signed(kRotationJournalFileName, rotation_journal_json(copy), "serialize journal");
}

Status write_deny_store(const DenyStore& store) {
  DenyStore copy = store;
  copy.integrityHmacSha256.clear();
  return write_signed(kRotationDenyFileName, deny_store_json(copy), "serialize deny store");
}

Result<std::optional<RotationJournal>> rotation_journal_io() {
  auto bytes = TRY(read_with_backup(kRotationJournalFileName));
  if (!bytes) return std::optional<RotationJournal>();
  auto journal = parse_journal(*bytes);
  // The parser's own error is dropped, so a caller sees one code and message whichever member was
  // wrong.
  if (!journal) return rot_fail("rotation_journal_tampered", "rotation journal is malformed");
  if (journal->version != 1) return rot_fail("rotation_journal_tampered", "rotation journal version is unknown");
  TRY(verify_mac(rotation_journal_json(*journal), journal->integrityHmacSha256));
  return std::optional<RotationJournal>(std::move(*journal));
}

Result<DenyStore> read_deny_store() {
  auto bytes = TRY(read_with_backup(kRotationDenyFileName));
  if (!bytes) {
    if (TRY(denial_recorded()))
      return rot_fail("rotation_deny_tampered",
                      "device deny store is missing although the rotation journal records a denied device");
    return DenyStore{};
  }
  auto store = parse_deny_store(*bytes);
  if (!store) return rot_fail("rotation_deny_tampered", "device deny store is malformed");
  if (store->version != 1) return rot_fail("rotation_deny_tampered", "device deny store version is unknown");
  TRY(verify_mac(deny_store_json(*store), store->integrityHmacSha256));
  return std::move(*store);
}

// A failed read of the store is passed on as an error, which callers must not take for false. The
// match is on deviceId alone; tenantId and deviceSha256 are not compared.
Result<bool> is_device_denied(std::string_view device_id) {
  auto store = TRY(read_deny_store());
  for (const auto& e : store.entries)
    if (e.deviceId == device_id) return true;
  return false;
}

bool rotation_pending() {
  auto journal = rotation_journal_io();
  if (!journal) return true;
  // Without a journal the first operand gives false and also keeps the second from dereferencing
  // an empty optional.
  return *journal && (*journal)->phase != RotationPhase::committed;
}

}  // namespace orrivel
