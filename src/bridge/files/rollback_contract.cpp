/*
 * Makes file mutations reversible by copying a target's bytes before the change and journaling
 * progress in an on-disk manifest. A contract is minted first, with its snapshots; a governed
 * write then arms it, checks that the disk still matches the snapshots, records the digest it is
 * about to produce, renames a finished temporary file over the target, and marks the manifest
 * committed. Restore compares each target with those two digests, before and after, and refuses
 * any third state. Governed writes run under one process-wide mutex, which
 * restore_rollback_contract expects its caller to hold. Paths are vetted once as text, and changes
 * then go through a directory descriptor opened without following links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <vector>

#include "bridge/codec.h"
#include "bridge/files/internal.h"
#include "bridge/files/rollback.h"
#include "bridge/secure_random.h"

namespace orrivel::files {
namespace stdfs = std::filesystem;
using detail::errno_code;
using detail::journal_point;

namespace {

// Not recursive: code already running under it must call restore_rollback_contract directly,
// because restore_under_rollback_lock would try to lock it again.
std::mutex g_mutation_mutex;
// Set when an exception unwinds through a held guard. No code here resets it, so later lock
// attempts are refused from then on.
std::atomic<bool> g_mutation_poisoned{false};

std::string cap_message(const stdfs::path& path, std::uint64_t cap) {
  return display_path(path) + " exceeds the " + std::to_string(cap) + "-byte rollback cap";
}

// Text operations get the text limit, binary writes and batches the larger-purpose snapshot limit.
// The return after the switch covers a value outside the listed ones and falls back to the text
// limit.
std::uint64_t operation_cap(RollbackOperation operation) {
  switch (operation) {
    case RollbackOperation::write:
    case RollbackOperation::edit:
    case RollbackOperation::move_overwrite: return kTextTargetMaxBytes;
    case RollbackOperation::binary_write:
    case RollbackOperation::batch: return kSnapshotMaxBytes;
  }
  return kTextTargetMaxBytes;
}

// Resolves and vets one target text, in the order the mutation tools use too.
Result<stdfs::path> vetted_canonical_target(std::string_view text) {
  // The checks run on both forms of the path. The first pass sees links before canonicalizing can
  // replace them by what they point at; the second vets the path that will really be used, which
  // may differ from the one given.
  const stdfs::path resolved = TRY(resolve_tool_path(text));
  TRY(check_protected_path(resolved));
  TRY(refuse_link_components(resolved));
  stdfs::path canonical = TRY(canonicalize_allowing_missing(resolved));
  TRY(check_protected_path(canonical));
  TRY(refuse_link_components(canonical));
  return canonical;
}

// Asks for one byte more than the cap and leaves the verdict to the caller, who must compare the
// size. With a cap of 10, a 10-byte file yields 10 bytes and passes, while a 25-byte file yields
// 11 and is known to be too large without being read whole.
Result<std::string> read_verified_whole(const stdfs::path& path, std::uint64_t cap) {
  fs::UniqueFd fd = TRY(open_verified_file(path, true));
  auto bytes = detail::read_up_to(fd.get(), cap + 1);
  if (!bytes) return fail(file_io_error(path, errno_code(bytes.error())));
  return std::move(*bytes);
}

// The snapshot of one target, its bytes written into the entry.
Result<RollbackSnapshot> snapshot_target(const stdfs::path& canonical, size_t index, RollbackOperation operation,
                                         const stdfs::path& entry, std::uint64_t& batch_total) {
  RollbackSnapshot s;
  s.target = display_path(canonical);
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) {
    // An absent target is a valid pre-state, not an error. The record goes back with no digest and
    // no snapshot file, which later tells restore to remove whatever the mutation created.
    if (errno == ENOENT) return s;
    return fail(file_io_error(canonical, errno_code(errno)));
  }
  if (!S_ISREG(st.st_mode))
    return fail(ErrorRecord{"unsupported_file_type", "rollback target " + display_path(canonical) + " must be a regular file"});
  // Turns away a huge file before any reading. The file can still grow after this look, and the
  // operation's own cap may be lower, so the bytes actually read are measured again below.
  if (static_cast<std::uint64_t>(st.st_size) > kSnapshotMaxBytes)
    return fail(ErrorRecord{"rollback_too_large", cap_message(canonical, kSnapshotMaxBytes)});
  const std::uint64_t cap = operation_cap(operation);
  const std::string bytes = TRY(read_verified_whole(canonical, cap));
  if (bytes.size() > cap) return fail(ErrorRecord{"rollback_too_large", cap_message(canonical, cap)});
  // The total belongs to the caller and is carried from target to target, so this cap bounds the
  // batch as a whole: files that each pass their own limit can still fail together. Absent targets
  // add nothing.
  if (operation == RollbackOperation::batch) {
    batch_total = sat_add(batch_total, bytes.size());
    if (batch_total > kBatchMaxTotalBytes)
      return fail(ErrorRecord{"rollback_too_large",
                              "batch pre-state exceeds the " + std::to_string(kBatchMaxTotalBytes) + "-byte aggregate cap"});
  }
  // Named by position in the target list, so two targets with the same file name in different
  // folders do not collide inside the entry.
  const std::string file = "target-" + std::to_string(index) + ".bin";
  TRY(create_file_durably(entry / file, bytes));
  journal_point("snapshot-written");
  s.existed = true;
  s.bytes = bytes.size();
  s.contentSha256 = sha256_hex(bytes);
  s.snapshotFile = file;
  // True when owner, group and others all lack the write bit: 0444 & 0222 is 0, so read-only; 0644
  // & 0222 is 0200, so not.
  s.readonly = (st.st_mode & 0222) == 0;
  // Keeps the file type bits too, so that it can be compared directly with a fresh st_mode. Code
  // that applies it must mask first: 0100644 & 07777 gives 0644.
  s.mode = static_cast<std::uint32_t>(st.st_mode);
  return s;
}

// Fills an entry directory that already exists. Snapshots come first and the manifest last, so a
// manifest does not describe bytes still to be written. On failure the partial contents stay
// behind for the caller to remove.
Result<RollbackContract> mint_into(const RollbackScope& scope, RollbackOperation operation,
                                   const std::vector<std::string>& targets, std::uint64_t ttl_ms,
                                   const stdfs::path& store, const std::string& reference, const stdfs::path& entry) {
  std::vector<stdfs::path> seen;
  std::vector<RollbackSnapshot> snapshots;
  std::uint64_t batch_total = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    stdfs::path canonical = TRY(vetted_canonical_target(targets[i]));
    // Compared after canonicalizing, so two spellings of one file count as a duplicate. Two
    // records for one file would make restore treat it twice.
    for (const stdfs::path& earlier : seen)
      if (same_path(earlier, canonical)) return fail(invalid_args_error("rollback targets must be unique"));
    if (!canonical.has_filename() || canonical == canonical.root_path())
      return fail(ErrorRecord{"unsafe_target", "filesystem roots cannot be rollback targets"});
    // Publication opens the parent but does not create missing levels, so a target whose folder is
    // absent is refused here, before a contract is issued for it.
    const stdfs::path parent = canonical.parent_path();
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))
      return fail(ErrorRecord{"parent_not_found",
                              display_path(parent) + " must exist before minting an unborn-target rollback"});
    snapshots.push_back(TRY(snapshot_target(canonical, i, operation, entry, batch_total)));
    seen.push_back(std::move(canonical));
  }
  // Read after the snapshots are taken, so copying large files does not use up the contract's
  // lifetime.
  const std::uint64_t now = TRY(now_unix_ms());
  RollbackManifest m;
  m.reference = reference;
  m.scopeSha256 = rollback_scope_digest(scope);
  m.scope = scope;
  m.operation = operation;
  m.createdAtMs = now;
  m.expiresAtMs = sat_add(now, ttl_ms);
  m.targets = std::move(snapshots);
  // A halt can arrive while the snapshots are being copied, so it is asked about again just before
  // the manifest makes the entry usable.
  TRY(detail::refuse_when_halted());
  TRY(write_rollback_manifest(entry, m));
  // Makes the entry's own name in the store durable. Without it a crash could lose the directory
  // of a contract already handed to the caller.
  TRY(fsync_path(store));
  journal_point("minted");
  return RollbackContract{reference, entry, m.scopeSha256, m.expiresAtMs, operation};
}

// The state of a target as restore compares it: its digest, none meaning absent.
bool same_state(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Changes the mode through the opened descriptor, so the file that was verified is the file that
// changes even if the path is redirected in between. The mask drops the type bits stored in the
// snapshot's mode.
Status chmod_verified(const stdfs::path& target, std::uint32_t mode) {
  fs::UniqueFd fd = TRY(open_verified_file(target, true));
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return fail(file_io_error(target, errno_code(errno)));
  return {};
}

std::string format_error_pair(const ErrorRecord& e) { return e.kind + ": " + e.message; }

}  // namespace

namespace detail {

// Returns a descriptor that callers use for their later create, rename and unlink calls, so those
// act on the folder reached here whatever happens to its path. The last level is opened readable
// because callers also fsync it. The mismatch error is the caller's wording for a path that no
// longer leads where it should.
Result<ParentDir> open_verified_parent(const stdfs::path& parent, ErrorRecord mismatch) {
  // The parent was vetted in its canonical form: it is opened from the root one level at a time,
  // never through a link, so a folder swapped for a link since the check is met here and refused
  // instead of being followed into the place it points at.
  if (!parent.is_absolute()) return fail(std::move(mismatch));
  std::vector<std::string> pieces;
  const std::string& text = parent.native();
  // Starts after the leading slash and drops empty and "." pieces: "/srv//data" gives "srv" and
  // "data".
  for (std::size_t i = 1; i < text.size();) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(i, end - i);
    i = end + 1;
    if (piece.empty() || piece == ".") continue;
    // A canonical path has no parent steps, and following one would leave the chain of folders
    // already walked.
    if (piece == "..") return fail(std::move(mismatch));
    pieces.push_back(std::move(piece));
  }
  // Levels above the last need only be searchable; the last is read and flushed.
  int raw = ::open("/", (pieces.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return fail(file_io_error("/", errno_code(errno)));
  fs::UniqueFd fd(raw);
  std::string walked;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::string& piece = pieces[k];
    walked += "/" + piece;
    const int access = k + 1 == pieces.size() ? O_RDONLY : O_PATH;
    raw = ::openat(fd.get(), piece.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The errno is saved first because the next call may overwrite it. Opening a link this way
    // fails much like opening a plain file, so a second look without following tells the two apart
    // and picks the error to report.
    if (raw < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(fd.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(ErrorRecord{"symlink_refused", display_path(parent) + " contains link or reparse-point component " +
                                                       display_path(walked)});
      if (err == ENOTDIR || err == ELOOP) return fail(std::move(mismatch));
      return fail(file_io_error(walked, errno_code(err)));
    }
    fd = fs::UniqueFd(raw);
  }
  // A level renamed away while the walk went on leaves the descriptor naming another place.
  const stdfs::path opened = TRY(verify_fd_identity(fd.get()));
  if (!same_path(opened, parent)) return fail(std::move(mismatch));
  return ParentDir{std::move(fd), parent};
}

// Climbs to the nearest existing ancestor, opens it verified, then creates the missing levels
// downwards relative to the descriptor in hand. The created flag becomes true once this call makes
// at least one level; a folder that someone else made meanwhile does not set it.
Result<ParentDir> open_or_create_verified_dir(const stdfs::path& dir, ErrorRecord mismatch, bool& created) {
  created = false;
  std::vector<std::string> missing;
  stdfs::path existing = dir;
  // Names are gathered deepest first. For /a/b/c where only /a exists, the list becomes c, b, and
  // the reverse walk below makes b and then c. Since lstat does not follow links, a dangling link
  // counts as existing and ends the climb, to be met by the verified open.
  for (;;) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(file_io_error(existing, errno_code(errno)));
    // Stops the climb at the root, or at the empty path that a relative name shrinks to; neither
    // has a parent that could still be tried.
    if (!existing.has_relative_path()) return fail(file_io_error(dir, errno_code(ENOENT)));
    missing.push_back(existing.filename().native());
    existing = existing.parent_path();
  }
  ParentDir at = TRY(open_verified_parent(existing, mismatch));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& name = *it;
    // A trailing slash on a missing path leaves an empty last name, which ends here with the
    // mismatch error.
    if (name.empty() || name == "." || name == "..") return fail(std::move(mismatch));
    if (::mkdirat(at.fd.get(), name.c_str(), 0777) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return fail(file_io_error(at.path / name, errno_code(errno)));
    }
    // What stands there now, made here or by someone else meanwhile, must be a real directory.
    const int raw = ::openat(at.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(at.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(ErrorRecord{"symlink_refused", display_path(dir) + " contains link or reparse-point component " +
                                                       display_path(at.path / name)});
      if (err == ENOTDIR || err == ELOOP) return fail(ErrorRecord{"already_exists", display_path(at.path / name) +
                                                                                        " exists and is a file"});
      return fail(file_io_error(at.path / name, errno_code(err)));
    }
    // The new name lives in the parent, so the parent is flushed, and this must happen before the
    // next line replaces its descriptor with the child's.
    if (created) ::fsync(at.fd.get());
    at = ParentDir{fs::UniqueFd(raw), at.path / name};
  }
  return at;
}

}  // namespace detail

// Remembers how many exceptions were already in flight. A guard taken inside a destructor during
// unwinding starts at 1 and ends at 1, which is no failure; one that starts at 0 and ends at 1 was
// itself unwound.
RollbackMutationGuard::RollbackMutationGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

// Only exceptions poison: an error returned as a Result leaves the count unchanged. A guard that
// was moved from owns no lock and is ignored. The flag is set before the lock member is released,
// so the next holder sees it.
RollbackMutationGuard::~RollbackMutationGuard() {
  // Unwinding through a held guard means a mutation stopped half-way: refuse every later one.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) g_mutation_poisoned.store(true);
}

Result<RollbackMutationGuard> lock_rollback_mutations() {
  std::unique_lock<std::mutex> lock(g_mutation_mutex);
  // Tested after the lock is obtained, since the holder being waited for may be the one that
  // poisons it. On refusal the local lock is released on return.
  if (g_mutation_poisoned.load()) return fail(ErrorRecord{"rollback_lock_poisoned", "rollback mutation lock poisoned"});
  return RollbackMutationGuard(std::move(lock));
}

Result<std::uint64_t> now_unix_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return fail(ErrorRecord{"io_error", "read system time: second time provided was later than self"});
  const auto secs = static_cast<std::uint64_t>(ts.tv_sec);
  // Multiplying such a value by 1000 would wrap to a small time, so it is clamped to the maximum.
  // An ordinary reading of 1700000000 s and 250000000 ns gives 1700000000250.
  if (secs > UINT64_MAX / 1000) return UINT64_MAX;
  return sat_add(secs * 1000, static_cast<std::uint64_t>(ts.tv_nsec) / 1000000);
}

Result<RollbackContract> create_rollback_contract(const RollbackScope& scope, RollbackOperation operation,
                                                  const std::vector<std::string>& targets,
                                                  std::chrono::nanoseconds time_to_live) {
  journal_point("mint-started");
  TRY(detail::refuse_when_halted());
  if (time_to_live.count() <= 0 || time_to_live > std::chrono::seconds(86400))
    return fail(invalid_args_error("rollback contract ttl must be between one nanosecond and 24 hours"));
  // Rounds down to whole milliseconds: 1500000 ns becomes 1, and a lifetime under a millisecond
  // becomes 0, so that contract expires in the millisecond it was minted.
  const auto ttl_ms = static_cast<std::uint64_t>(time_to_live.count() / 1000000);

  const stdfs::path store = TRY(rollback_store_dir());
  const std::string reference = std::string(kRollbackReferencePrefix) + uuid_v4();
  const stdfs::path entry = store / reference;
  // Created owner-only at once: a crash before the chmod below must not leave an entry that
  // start-up would refuse as loose.
  if (::mkdir(entry.c_str(), 0700) != 0) return fail(detail::io_path_error("create ", entry, errno));
  // Wrapped in a lambda so that an early return from any step inside lands in the single cleanup
  // below. The chmod sets the exact bits, because the umask may have removed some at creation.
  auto contract = [&]() -> Result<RollbackContract> {
    if (::chmod(entry.c_str(), 0700) != 0) return fail(detail::io_path_error("protect ", entry, errno));
    return mint_into(scope, operation, targets, ttl_ms, store, reference, entry);
  }();
  // Removes the half-built entry with its snapshots. Errors during this cleanup are dropped so
  // that the caller receives the failure that caused it.
  if (!contract) {
    std::error_code ec;
    stdfs::remove_all(entry, ec);
    (void)fsync_path(store);
  }
  return contract;
}

// Checks that a contract fits this mutation and has not been used, but writes nothing. It stays
// unused until record_post_effect moves the phase on, so both must run under one hold of the
// mutation lock; otherwise two mutations could arm the same contract.
Result<RollbackManifest> arm_rollback_contract(const RollbackContract& contract, const RollbackScope& scope,
                                               RollbackOperation operation,
                                               const std::vector<stdfs::path>& canonical_targets) {
  if (rollback_scope_digest(scope) != contract.scope_sha256 || operation != contract.operation)
    return fail(ErrorRecord{"rollback_contract_mismatch", "rollback contract scope or operation does not match this mutation"});
  const std::uint64_t now = TRY(now_unix_ms());
  // The expiry millisecond itself still counts as valid: with expiry 5000, a clock at 5000 passes
  // and one at 5001 fails.
  if (contract.expires_at_ms < now)
    return fail(ErrorRecord{"rollback_contract_expired", "rollback contract expired before mutation"});
  RollbackManifest m = TRY(load_rollback_manifest(contract));
  if (m.phase != RollbackPhase::snapshotted)
    return fail(ErrorRecord{"rollback_contract_replayed",
                            "rollback mutation contract has already been armed, committed, or restored"});
  bool same = m.targets.size() == canonical_targets.size();
  // Compared position by position, so the caller must pass the targets in the order they were
  // minted. The leading test on same keeps the index in range when the two lists differ in length.
  for (size_t i = 0; same && i < m.targets.size(); ++i) same = same_path(m.targets[i].target, canonical_targets[i]);
  if (!same)
    return fail(ErrorRecord{"rollback_contract_mismatch", "rollback contract targets do not exactly match this mutation"});
  return m;
}

// Yields the content digest, or an empty optional when nothing is there. The look does not follow
// links, so a link or folder now standing at the path is an error rather than a state. The general
// snapshot limit applies here, whatever the operation was.
Result<std::optional<std::string>> current_target_state(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(file_io_error(path, errno_code(errno)));
  }
  if (!S_ISREG(st.st_mode))
    return fail(ErrorRecord{"path_changed", display_path(path) + " is no longer a regular file"});
  if (static_cast<std::uint64_t>(st.st_size) > kSnapshotMaxBytes)
    return fail(ErrorRecord{"rollback_too_large", cap_message(path, kSnapshotMaxBytes)});
  const std::string bytes = TRY(read_verified_whole(path, kSnapshotMaxBytes));
  if (bytes.size() > kSnapshotMaxBytes) return fail(ErrorRecord{"rollback_too_large", cap_message(path, kSnapshotMaxBytes)});
  return std::optional<std::string>(sha256_hex(bytes));
}

namespace {

// Works on a stat supplied by the caller, so the same rule serves a look by path and one through a
// held descriptor. An unborn target had no mode to compare and passes.
Status verify_published_state(const struct stat& st, const RollbackSnapshot& snapshot) {
  if (!snapshot.existed) return {};
  if (((st.st_mode & 0222) == 0) != snapshot.readonly)
    return fail(ErrorRecord{"rollback_prestate_mismatch", snapshot.target + " metadata changed after snapshot"});
  // Catches what the write-bit test misses: 0644 changed to 0600 is writable both times, yet the
  // modes differ. An existing target recorded without a mode also counts as a mismatch.
  if (!snapshot.mode || *snapshot.mode != static_cast<std::uint32_t>(st.st_mode))
    return fail(ErrorRecord{"rollback_prestate_mismatch", snapshot.target + " mode changed after snapshot"});
  return {};
}

}  // namespace

Status verify_target_state(const stdfs::path& path, const RollbackSnapshot& snapshot) {
  if (!snapshot.existed) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(file_io_error(path, errno_code(errno)));
  return verify_published_state(st, snapshot);
}

// Returns the very bytes it hashed, so restore can publish them without a second read that might
// see something else.
Result<std::string> verify_snapshot_file(const stdfs::path& entry_dir, const RollbackSnapshot& snapshot) {
  if (!snapshot.snapshotFile) return fail(ErrorRecord{"rollback_corrupt", "existing target has no snapshot file"});
  const stdfs::path file = entry_dir / *snapshot.snapshotFile;
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps the open from hanging on a FIFO,
  // which the regular-file test then rejects.
  int raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return fail(file_io_error(file, errno_code(errno)));
  fs::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(file_io_error(file, errno_code(errno)));
  if (!S_ISREG(st.st_mode)) return fail(ErrorRecord{"rollback_corrupt", "rollback snapshot is not a regular no-follow file"});
  // A second hard link would let the snapshot be altered through a name outside the entry.
  if (st.st_nlink != 1) return fail(ErrorRecord{"rollback_corrupt", "rollback snapshot has multiple hard links"});
  auto bytes = detail::read_up_to(fd.get(), kSnapshotMaxBytes + 1);
  if (!bytes) return fail(file_io_error(file, errno_code(bytes.error())));
  if (bytes->size() > kSnapshotMaxBytes || !snapshot.contentSha256 || sha256_hex(*bytes) != *snapshot.contentSha256)
    return fail(ErrorRecord{"rollback_hash_mismatch", "rollback snapshot content does not match its durable digest"});
  return std::move(*bytes);
}

// Runs before the mutation is recorded. Besides the targets it reads and hashes the snapshots, so
// a change is not begun when the copy needed to undo it is already unusable.
Status check_rollback_prestate(const stdfs::path& entry_dir, const std::vector<RollbackSnapshot>& targets) {
  for (const RollbackSnapshot& s : targets) {
    const auto state = TRY(current_target_state(s.target));
    // Absent then and absent now compares equal as two empty optionals; a file that has appeared
    // since has a digest against none and fails.
    if (!same_state(state, s.contentSha256))
      return fail(ErrorRecord{"rollback_prestate_mismatch", s.target + " changed after rollback snapshot publication"});
    if (s.existed) {
      TRY(verify_target_state(s.target, s));
      TRY(verify_snapshot_file(entry_dir, s));
    }
  }
  return {};
}

// Must be durable before a target is touched. Restore accepts only the snapshot digest or this
// one, so a crash after the rename would otherwise leave content it has to refuse. Digests pair
// with targets by position, and an empty one means the target will be absent. The caller's
// manifest is updated in place and serves again for the commit.
Status record_post_effect(const stdfs::path& entry_dir, RollbackManifest& manifest,
                          const std::vector<std::optional<std::string>>& digests) {
  for (size_t i = 0; i < manifest.targets.size() && i < digests.size(); ++i)
    manifest.targets[i].postEffectSha256 = digests[i];
  manifest.phase = RollbackPhase::prepared;
  TRY(write_rollback_manifest(entry_dir, manifest));
  journal_point("prepared");
  return {};
}

// Works in two passes: the first examines the targets and changes none, the second acts. A
// mismatch on the third target therefore leaves the first two as they were. The caller must hold
// the mutation lock.
Result<RestoreOutcome> restore_rollback_contract(const RollbackContract& contract, const RollbackScope& scope) {
  if (rollback_scope_digest(scope) != contract.scope_sha256)
    return fail(ErrorRecord{"rollback_contract_mismatch", "rollback scope does not match the host-issued contract"});
  RollbackManifest m = TRY(load_rollback_manifest(contract));

  enum class Need { nothing, restore };
  std::vector<Need> needs;
  for (const RollbackSnapshot& s : m.targets) {
    const auto state = TRY(current_target_state(s.target));
    // Lets an interrupted restore be run again. If it stopped after the first of two targets, the
    // first now matches its snapshot and is left, while the second still matches the post-effect
    // digest and is restored.
    if (same_state(state, s.contentSha256)) {
      needs.push_back(Need::nothing);
      continue;
    }
    if (state && s.existed) TRY(verify_target_state(s.target, s));
    // With snapshot A and post-effect B, content A was settled above, B goes on to be restored,
    // and C is refused, so that an unrelated later edit is not overwritten.
    if (!same_state(state, s.postEffectSha256))
      return fail(ErrorRecord{"rollback_target_mismatch",
                              s.target + " does not match either the snapshotted or committed state"});
    // Checked during the first pass so that a damaged snapshot is found before other targets have
    // been changed.
    if (s.existed) TRY(verify_snapshot_file(contract.entry_dir, s));
    needs.push_back(Need::restore);
  }

  bool any = false;
  for (Need n : needs) any = any || n == Need::restore;
  // The phase is journaled before the first change, so an interruption shows in the manifest. When
  // the contents already match, this step is skipped.
  if (any) {
    m.phase = RollbackPhase::restoring;
    TRY(write_rollback_manifest(contract.entry_dir, m));
    journal_point("restoring");
  }

  RestoreOutcome outcome{contract.reference, {}, false};
  for (size_t i = 0; i < m.targets.size(); ++i) {
    const RollbackSnapshot& s = m.targets[i];
    outcome.targets.push_back(s.target);
    if (needs[i] == Need::nothing) {
      // The first pass skipped the mode test for targets whose content already matched, so the
      // recorded bits are put back here. This alone does not mark the outcome as restored.
      if (s.existed && s.mode) TRY(chmod_verified(s.target, *s.mode));
      continue;
    }
    if (s.existed) {
      // Read and hashed again, since the first pass kept no bytes and the file may have changed
      // since.
      const std::string bytes = TRY(verify_snapshot_file(contract.entry_dir, s));
      // The prefix gives restore a temporary name different from the governed write's, which uses
      // the bare reference, so a leftover from that write does not block this exclusive create.
      TRY(publish_via_temp_file(s.target, bytes, s.mode.has_value(), s.mode.value_or(0), "restore-" + contract.reference));
      outcome.restored = true;
    } else {
      struct stat st {};
      // The target was present in the first pass but may have gone since. Removing a missing file
      // is an error in remove_unborn_target, so its absence is accepted here as already restored.
      if (::lstat(s.target.c_str(), &st) == 0) {
        TRY(remove_unborn_target(s.target));
        outcome.restored = true;
      }
    }
  }
  m.phase = RollbackPhase::restored;
  TRY(write_rollback_manifest(contract.entry_dir, m));
  journal_point("restored");
  return outcome;
}

// For callers that do not hold the lock yet. The guard lives until the return, so it covers the
// whole restore.
Result<RestoreOutcome> restore_under_rollback_lock(const RollbackContract& contract, const RollbackScope& scope) {
  auto guard = TRY(lock_rollback_mutations());
  return restore_rollback_contract(contract, scope);
}

// Undoes the mutation and chooses the error to report: the original failure when the undo worked,
// or one combining both failures with the recovery reference when it did not. It takes no lock,
// because the governed write calls it while holding one.
ErrorRecord batch_restore_failed_error(const RollbackContract& contract, const RollbackScope& scope,
                                       const ErrorRecord& failure) {
  auto restored = restore_rollback_contract(contract, scope);
  if (!restored)
    return ErrorRecord{"transaction_restore_failed", "batch failed (" + format_error_pair(failure) +
                                                         "), and synchronous rollback also failed (" +
                                                         format_error_pair(restored.error()) + "); recovery reference " +
                                                         contract.reference + " remains durable"};
  if (auto m = load_rollback_manifest(contract)) {
    m->phase = RollbackPhase::restored;
    (void)write_rollback_manifest(contract.entry_dir, *m);
  }
  return failure;
}

// Depends on the label alone, so two publications into one folder need different labels; a
// temporary file already there makes the exclusive create fail.
std::string publish_temp_name(std::string_view label) { return ".lumivane-" + std::string(label) + ".tmp"; }

namespace {

// The publication, telling its caller whether the rename happened: a failure before it left the
// target as it was.
Status publish_staged(const stdfs::path& target, std::string_view bytes, bool keep_mode, std::uint32_t mode,
                      std::string_view label, bool replace, bool& renamed, struct stat* after = nullptr) {
  renamed = false;
  const stdfs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename() || target == target.root_path())
    return fail(ErrorRecord{"unsafe_target", "cannot replace a filesystem root"});
  // From here on the file is addressed by name within this descriptor, so a later change to the
  // path cannot send the steps to different folders.
  detail::ParentDir dir = TRY(detail::open_verified_parent(
      parent, ErrorRecord{"path_changed", display_path(target) + " changed while opening its parent directory"}));
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return fail(ErrorRecord{"unsafe_target", "target has no file name"});
  // The system calls take C strings and would stop at the NUL, acting on a shorter name than the
  // one that was vetted.
  if (name.find('\0') != std::string::npos) return fail(invalid_args_error("target file name contains NUL"));
  const std::string tmp = publish_temp_name(label);
  if (tmp.find('\0') != std::string::npos) return fail(invalid_args_error("temporary file name contains NUL"));

  // Restores permission and set-id bits from a recorded mode without its type bits; with no mode
  // to keep, the file is owner-only.
  const mode_t final_mode = keep_mode ? static_cast<mode_t>(mode & 07777) : 0600;
  // Created beside the target, so the rename stays within one directory and replaces the name in a
  // single step. O_EXCL refuses to reuse a file already standing there.
  int raw = ::openat(dir.fd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, final_mode);
  if (raw < 0) return fail(file_io_error(target, errno_code(errno)));
  journal_point("publish-temp-created");
  // Holds the first failure. Once it is set the later steps are skipped, the rename included, and
  // control reaches the one place that removes the temporary file.
  int err = 0;
  {
    fs::UniqueFd fd(raw);
    // The umask narrowed the creation mode; the file must carry exactly the recorded bits.
    if (::fchmod(fd.get(), final_mode) != 0) err = errno;
    if (!err) err = fs::write_all(fd.get(), bytes);
    if (!err) journal_point("publish-temp-written");
    // The bytes must be on disk before the rename; otherwise a crash could leave the target's name
    // on incomplete content. The close is checked too, and releasing the descriptor first prevents
    // a second close by its owner.
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    if (!err && ::close(fd.release()) != 0) err = errno;
  }
  // A plain rename replaces whatever stands at the name. The no-replace form fails with EEXIST in
  // the same atomic step, leaving no gap between a check and the rename.
  if (!err && (replace ? ::renameat(dir.fd.get(), tmp.c_str(), dir.fd.get(), name.c_str())
                       : ::renameat2(dir.fd.get(), tmp.c_str(), dir.fd.get(), name.c_str(), RENAME_NOREPLACE)) != 0)
    err = errno;
  if (err) {
    ::unlinkat(dir.fd.get(), tmp.c_str(), 0);
    return fail(file_io_error(target, errno_code(err)));
  }
  // A failure reported after this point no longer means the target is unchanged, and callers rely
  // on the flag to tell the two apart.
  renamed = true;
  journal_point("publish-renamed");
  if (after != nullptr && ::fstatat(dir.fd.get(), name.c_str(), after, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(file_io_error(target, errno_code(errno)));
  // Makes the rename itself durable; the earlier fsync covered only the file's contents.
  if (::fsync(dir.fd.get()) != 0) return io_error_to_tool_error(errno_code(errno), dir.path);
  return {};
}

}  // namespace

Status publish_via_temp_file(const stdfs::path& target, std::string_view bytes, bool keep_mode, std::uint32_t mode,
                             std::string_view label, bool replace) {
  bool renamed = false;
  return publish_staged(target, bytes, keep_mode, mode, label, replace, renamed);
}

// Deletes a file that did not exist at snapshot time, by name within its verified parent. With no
// flags the unlink does not remove directories, and the closing fsync keeps the file from
// reappearing after a crash.
Status remove_unborn_target(const stdfs::path& target) {
  const stdfs::path parent = target.parent_path();
  if (parent.empty()) return fail(ErrorRecord{"unsafe_target", "target has no parent"});
  detail::ParentDir dir = TRY(detail::open_verified_parent(
      parent, ErrorRecord{"path_changed", "target parent changed while obtaining a directory handle"}));
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return fail(ErrorRecord{"unsafe_target", "target has no file name"});
  if (name.find('\0') != std::string::npos) return fail(invalid_args_error("target name contains NUL"));
  if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0) return fail(file_io_error(target, errno_code(errno)));
  if (::fsync(dir.fd.get()) != 0) return io_error_to_tool_error(errno_code(errno), dir.path);
  return {};
}

// ---- The governed write ----

namespace {

// Runs one write from vetting to commit; the caller must hold the mutation lock. The order
// matters: the pre-state is checked before the expected digest is journaled, and the digest before
// the target is replaced.
Result<GovernedWriteOutcome> governed_write_locked(const RollbackContract& contract, const RollbackScope& scope,
                                                   std::string_view path, std::string_view content,
                                                   RollbackOperation operation, bool replace) {
  TRY(detail::refuse_when_halted());
  const stdfs::path canonical = TRY(vetted_canonical_target(path));
  RollbackManifest m = TRY(arm_rollback_contract(contract, scope, operation, {canonical}));
  TRY(check_rollback_prestate(contract.entry_dir, m.targets));
  TRY(record_post_effect(contract.entry_dir, m, {sha256_hex(content)}));
  // A failure before the rename left the target as it was: the contract is finished as it
  // stands, so that start-up neither stops on it nor meets a file this write did not make and
  // tries to take it back. Only an interrupted rename is left for start-up recovery.
  auto finish_unpublished = [&](const ErrorRecord& failure) -> ErrorRecord {
    // Works on a copy, leaving the manifest in hand unchanged. If closing the contract fails, that
    // error is reported instead of the original, since the journal then still says prepared.
    RollbackManifest done = m;
    done.phase = RollbackPhase::restored;
    if (Status written = write_rollback_manifest(contract.entry_dir, done); !written) return written.error();
    return failure;
  };
  // Asked again because a halt may have come during the checks. The manifest already says prepared
  // by now, so the refusal has to close the contract too.
  if (Status halted = detail::refuse_when_halted(); !halted) return fail(finish_unpublished(halted.error()));
  const RollbackSnapshot& snapshot = m.targets.front();
  bool renamed = false;
  struct stat published {};
  if (Status done = publish_staged(canonical, content, snapshot.mode.has_value(), snapshot.mode.value_or(0),
                                   contract.reference, replace, renamed, &published);
      !done) {
    if (!renamed) return fail(finish_unpublished(done.error()));
    // The rename took place, but a later look or flush failed. The manifest stays at prepared with
    // both digests, which is what a later restore needs to judge the file.
    return fail(done.error());
  }

  // What was published is judged through the parent's descriptor, and the journal from the
  // manifest in hand: a look by path now could meet a folder swapped for a link since, and call
  // a write that happened a failure.
  if (Status verified = verify_published_state(published, snapshot); !verified)
    return fail(batch_restore_failed_error(contract, scope, verified.error()));
  // Recorded only once the published file has passed its check. If the record cannot be written,
  // the write is undone while the lock is still held.
  m.phase = RollbackPhase::committed;
  if (Status written = write_rollback_manifest(contract.entry_dir, m); !written)
    return fail(batch_restore_failed_error(contract, scope, written.error()));
  journal_point("committed");
  return GovernedWriteOutcome{display_path(canonical), snapshot.existed,  snapshot.bytes,
                              contract.reference,      content.size(),    !snapshot.existed};
}

}  // namespace

Result<GovernedWriteOutcome> write_file_governed(const RollbackContract& contract, const RollbackScope& scope,
                                                 std::string_view path, std::string_view content,
                                                 RollbackOperation operation) {
  auto guard = TRY(lock_rollback_mutations());
  return governed_write_locked(contract, scope, path, content, operation, true);
}

// Creates only. If the target exists, even as recorded in the contract, the no-replace rename
// fails and the contract is closed with the file untouched. The contract must have been minted for
// a binary write, or arming refuses it.
Result<GovernedWriteOutcome> write_new_file_governed(const RollbackContract& contract, const RollbackScope& scope,
                                                     std::string_view path, std::string_view content) {
  if (content.size() > kSnapshotMaxBytes)
    return fail(invalid_args_error(std::to_string(content.size()) + " bytes exceeds the " +
                                   std::to_string(kSnapshotMaxBytes) + "-byte cap for a binary write"));
  auto guard = TRY(lock_rollback_mutations());
  return governed_write_locked(contract, scope, path, content, RollbackOperation::binary_write, false);
}

// Applies the size limit before any lock or disk work, then overwrites if needed. It leaves
// locking to write_file_governed, since taking the mutex here as well would block on itself.
Result<GovernedWriteOutcome> write_binary_file_governed(const RollbackContract& contract, const RollbackScope& scope,
                                                        std::string_view path, std::string_view content) {
  if (content.size() > kSnapshotMaxBytes)
    return fail(invalid_args_error(std::to_string(content.size()) + " bytes exceeds the " +
                                   std::to_string(kSnapshotMaxBytes) + "-byte cap for a binary write"));
  return write_file_governed(contract, scope, path, content, RollbackOperation::binary_write);
}

}  // namespace orrivel::files
