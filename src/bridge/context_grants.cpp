/*
 * Stores permissions as small JSON files, one per context hash, and lets each be spent once.
 * Issuer and consumer share no memory, just the directory, so the file operations carry the
 * guarantees between processes. Issuing writes a private temporary file and renames it to the
 * final name. Consuming makes a claim file, renames the grant to a random name, reads and deletes
 * it, and then compares its contents with the request. Once the path is known, a consumer's
 * failures come back as the same not_authorized error, whatever the cause.
 */
#include "bridge/context_grants.h"

#include <cerrno>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"

namespace orrivel {
namespace stdfs = std::filesystem;
namespace {

// Grants are owner-only: a directory or file other users could write would let them plant a
// grant for any context.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// Passed to the owner-only read as its size limit. A grant for "image.create" with ten-digit times
// takes about 150 bytes, so the limit leaves ample room.
constexpr std::uint64_t kMaxGrantBytes = 4096;

std::unexpected<ContextGrantError> io(std::string detail) {
  return std::unexpected(ContextGrantError{ContextGrantError::Kind::io, std::move(detail)});
}
std::unexpected<ContextGrantError> not_authorized(std::string_view action) {
  return std::unexpected(ContextGrantError{ContextGrantError::Kind::not_authorized, std::string(action)});
}
std::unexpected<ContextGrantError> invalid_hash() {
  return std::unexpected(ContextGrantError{ContextGrantError::Kind::invalid_hash, {}});
}

// The hash becomes part of several file names, so this test also keeps path separators and dots
// out of them. It must pass before a name is built from the hash.
bool is_grant_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string grant_json(const ContextGrant& grant) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["contextHash"] = grant.contextHash;
  out["action"] = grant.action;
  out["issuedAt"] = grant.issuedAt;
  out["expiresAt"] = grant.expiresAt;
  return orrivel::json::dump_compact(out);
}

// Checks shape alone: a missing or mistyped field gives no grant. Whether the values fit the
// request is decided by consume_context_grant.
std::optional<ContextGrant> read_grant(std::string_view text) {
  auto value = orrivel::json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto hash = orrivel::json::read_field<std::string>(*value, "contextHash");
  auto action = orrivel::json::read_field<std::string>(*value, "action");
  auto issued = orrivel::json::read_field<std::uint64_t>(*value, "issuedAt");
  auto expires = orrivel::json::read_field<std::uint64_t>(*value, "expiresAt");
  if (!hash || !action || !issued || !expires) return std::nullopt;
  return ContextGrant{std::move(*hash), std::move(*action), *issued, *expires};
}

}  // namespace

std::string context_grant_error_text(const ContextGrantError& error) {
  switch (error.kind) {
    case ContextGrantError::Kind::invalid_hash:
      return "invalid context hash";
    case ContextGrantError::Kind::io:
      return "context grant I/O failed: " + error.detail;
    case ContextGrantError::Kind::not_authorized:
      break;
  }
  return "context grant is missing, expired, already used, or does not authorize " + error.detail;
}

std::expected<stdfs::path, ContextGrantError> context_grants_dir() {
  auto dir = state_dir();
  if (!dir) return io("HOME and USERPROFILE are unset or blank");
  return *dir / "context-grants";
}

std::optional<stdfs::path> context_grant_file_name(const stdfs::path& dir, std::string_view hash) {
  if (!is_grant_hash(hash)) return std::nullopt;
  return dir / (std::string(hash) + ".json");
}

std::expected<void, ContextGrantError> issue_context_grant(std::string_view context_hash, std::string_view action) {
  stdfs::path dir = TRY(context_grants_dir());
  std::error_code ec;
  // A directory that does not exist yet is no symlink, so a first issue passes here and has the
  // directory created below.
  if (stdfs::is_symlink(stdfs::symlink_status(dir, ec))) return io("refusing symlinked context-grants directory");
  auto state = ensure_state_dir();
  if (!state) return io(state.error().message);
  if (std::error_code made = fs::ensure_private_dir(dir)) return io(made.message());
  auto target = context_grant_file_name(dir, context_hash);
  if (!target) return invalid_hash();

  std::uint64_t issued = now_secs();
  // Saturates instead of wrapping: 1000 gives 1300, while a time within 300 of the maximum gives
  // the maximum. A wrapped sum would be a small number and the grant would look expired at once.
  std::uint64_t expires = issued > std::numeric_limits<std::uint64_t>::max() - kContextGrantLifetimeSecs
                              ? std::numeric_limits<std::uint64_t>::max()
                              : issued + kContextGrantLifetimeSecs;
  std::string text = grant_json({std::string(context_hash), std::string(action), issued, expires});

  // A temporary file left by a failed write of the same process id is replaced.
  stdfs::path temp = dir / fmt::format(".{}.{}.tmp", context_hash, ::getpid());
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return io(errno_text(errno));
  // With the old file unlinked, O_EXCL insists on creating a new one, so the text cannot go into a
  // file or link that someone else put at this name.
  fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (fd.get() < 0) return io(errno_text(errno));
  // The mode given to open is reduced by the process umask; this sets it exactly.
  if (::fchmod(fd.get(), kFileMode) != 0) return io(errno_text(errno));
  if (int e = fs::write_all(fd.get(), text)) return io(errno_text(e));
  // The contents are flushed before the rename, so the final name does not come to stand for data
  // that is still unwritten.
  if (::fsync(fd.get()) != 0) return io(errno_text(errno));
  fd.reset();
  // Replaces an earlier grant for the same hash in one step: a consumer finds the old file or the
  // new one, not a partly written one.
  if (::rename(temp.c_str(), target->c_str()) != 0) return io(errno_text(errno));
  fs::fsync_dir(dir);
  return {};
}

std::expected<void, ContextGrantError> consume_context_grant(std::string_view context_hash, std::string_view action,
                                                             std::optional<std::uint64_t> now) {
  stdfs::path dir = TRY(context_grants_dir());
  auto grant_path = context_grant_file_name(dir, context_hash);
  if (!grant_path) return invalid_hash();
  stdfs::path claim = dir / fmt::format(".{}.claimed", context_hash);

  std::uint64_t now_s = now ? *now : now_secs();
  struct stat st {};
  if (::lstat(claim.c_str(), &st) == 0) {
    // An abandoned claim blocks its hash until it is more than 300 seconds old. With a
    // modification time of 1000 it still holds at 1300 and is removed at 1301. The test that now_s
    // is larger comes before the unsigned subtraction, which would otherwise wrap and make a claim
    // dated in the future look old.
    bool stale = S_ISREG(st.st_mode) && st.st_mtime >= 0 && now_s > static_cast<std::uint64_t>(st.st_mtime) &&
                 now_s - static_cast<std::uint64_t>(st.st_mtime) > kContextGrantLifetimeSecs;
    if (!stale) return not_authorized(action);
    if (::unlink(claim.c_str()) != 0) return not_authorized(action);
  }
  struct stat ours {};
  {
    // O_EXCL lets one creator succeed while the claim exists. The fstat keeps the file's device
    // and inode, by which the cleanup at the end recognises it.
    fs::UniqueFd claimed(::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (claimed.get() < 0 || ::fsync(claimed.get()) != 0 || ::fstat(claimed.get(), &ours) != 0)
      return not_authorized(action);
  }
  // Run as a lambda so that each early return inside still reaches the claim cleanup below.
  auto result = [&]() -> std::expected<void, ContextGrantError> {
    struct stat grant_st {};
    if (::lstat(grant_path->c_str(), &grant_st) != 0 || !S_ISREG(grant_st.st_mode)) return not_authorized(action);
    // Two consumers can both judge the same claim stale and each go on under a claim of its own,
    // so the claim alone does not make the grant ours. The rename does: of any number of
    // consumers, exactly one moves the file away, and only that one reads it.
    const stdfs::path taken = dir / fmt::format(".{}.{}.taken", context_hash, random_hex(8));
    if (::rename(grant_path->c_str(), taken.c_str()) != 0) return not_authorized(action);
    fs::OwnerFileRules rules{.mode = kFileMode, .max_bytes = kMaxGrantBytes};
    static constexpr fs::OwnerCheck kChecks[] = {fs::OwnerCheck::regular, fs::OwnerCheck::size};
    rules.order = kChecks;
    auto text = fs::read_owner_only_file(taken, rules);
    // Spent before it is judged: a grant that does not authorise this request is gone too.
    const bool removed = ::unlink(taken.c_str()) == 0;
    if (!text || !removed) return not_authorized(action);
    auto grant = read_grant(*text);
    // Both ends of the lifetime count as valid: a grant issued at 1000 and expiring at 1300 is
    // accepted at 1000 and 1300, and refused at 999 and 1301. The stored hash is compared too, so
    // a file copied to another hash's name authorises nothing there.
    if (!grant || grant->contextHash != context_hash || grant->action != action || grant->issuedAt > now_s ||
        now_s > grant->expiresAt)
      return not_authorized(action);
    return {};
  }();
  // A consumer that judged the claim before ours stale may have removed ours in its place and
  // made its own: that one stays.
  struct stat now_there {};
  if (::lstat(claim.c_str(), &now_there) == 0 && now_there.st_dev == ours.st_dev && now_there.st_ino == ours.st_ino)
    ::unlink(claim.c_str());
  return result;
}

}  // namespace orrivel
