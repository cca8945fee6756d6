// files.trash and files.delete.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bridge/files.h"
#include "bridge/files/internal.h"
#include "bridge/files/tools.h"
#include "bridge/input_halt.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"

namespace orrivel::files {
namespace stdfs = std::filesystem;
using detail::errno_code;
using detail::refuse_protected_tree;
using detail::saturating_add;
using nlohmann::ordered_json;

namespace {


// Gives both sides of a comparison the same form. canonical() fails when any component is missing,
// as for a protected folder that was never created; the path is then only normalized as text, so
// it can still be compared.
stdfs::path canonical_or_normalized(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  return ec ? normalize_lexically(p) : c;
}

bool within_components(const stdfs::path& p, const stdfs::path& base) { return path_within(p, base); }

// Makes one level of the trash a private directory. It must be called from the top level down,
// because each call checks only the last component of the path it is given.
Status ensure_trash_subdir(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(file_io_error(dir, ec));
  struct stat st {};
  // create_directories also succeeds when a link to a directory is already there, so the entry is
  // inspected with lstat, which does not follow it. This has to come before chmod, which would
  // change the target of a link.
  if (::lstat(dir.c_str(), &st) != 0) return fail(file_io_error(dir, errno_code(errno)));
  if (!S_ISDIR(st.st_mode))
    return fail("unsafe_trash_destination",
                display_path(dir) + " must be a real directory, not a symlink or file; the original was not changed");
  // Narrows a directory that was already there as well as a new one, whose mode would otherwise
  // depend on the umask.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(file_io_error(dir, errno_code(errno)));
  return {};
}

// Takes back a .trashinfo record whose item was not moved. A record that has already gone counts
// as success.
Status remove_file_if_exists(const stdfs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(file_io_error(path, errno_code(errno)));
}

// Returns 0 or the errno value. Both names are resolved against open directory descriptors, so
// later changes to the paths above them do not redirect the move. RENAME_NOREPLACE is essential: a
// plain rename would silently overwrite a file already in the trash under that name, whereas this
// gives EEXIST.
int rename_no_replace(const detail::ParentDir& from_dir, const std::string& from, const detail::ParentDir& to_dir,
                      const std::string& to) {
  if (::renameat2(from_dir.fd.get(), from.c_str(), to_dir.fd.get(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// Sorts the errno of a failed move into error kinds a caller can tell apart. EEXIST does not get
// here, since the naming loop answers it by trying the next name.
ErrorRecord trash_rename_error(const stdfs::path& item, const stdfs::path& dest, int err) {
  // ENOSYS means the kernel lacks renameat2, and EINVAL is what a filesystem without support for
  // the no-replace flag gives. There is no fallback to a plain rename, which could overwrite.
  if (err == ENOSYS || err == EOPNOTSUPP || err == EINVAL)
    return {"recoverable_trash_unsupported", "this filesystem does not support a collision-safe recoverable move from " +
                                                 display_path(item) + " to " + display_path(dest) +
                                                 ". Permanent deletion was not attempted."};
  if (err == EXDEV)
    return {"cross_device_trash_unsupported",
            display_path(item) + " and " + display_path(dest) +
                " are on different filesystems. A recoverable atomic trash move is unavailable, so the original was not "
                "permanently deleted."};
  // ENOENT does not say which side is missing. If the item can no longer be found, it is reported
  // as the missing one; if it is still there, the trash folder must have gone.
  if (err == ENOENT) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return file_io_error(item, errno_code(ENOENT));
    return {"io_error", "trash destination " + display_path(dest) + " disappeared while moving " + display_path(item) +
                            "; the original was not permanently deleted"};
  }
  return {"io_error", "move " + display_path(item) + " to recoverable trash at " + display_path(dest) + ": " +
                          errno_text(err) + " (os error " + std::to_string(err) + "). Permanent deletion was not attempted."};
}

// These bytes stay as they are in the Path line. The slash is among them so that the path keeps
// its structure; a space, a percent sign or any byte of a non-ASCII character is escaped.
bool keeps_in_trash_path(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_' || c == '~';
}

// Creates the record new (0600) and flushes it; a half-written record is removed. EEXIST is
// reported as such so the caller can try the next name.
int write_record(const stdfs::path& path, const std::string& bytes) {
  // O_EXCL makes creating the record an atomic claim on the name: of two processes trying the same
  // one, only one succeeds and the other gets EEXIST.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = fs::write_all(fd, bytes);
  // The flush error is saved at once, because the close that follows may change errno.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) ::unlink(path.c_str());
  return err;
}

// Eight bytes, lowest first: 258 becomes 02 01 and six zero bytes. The fixed width keeps
// neighbouring numbers apart in a digest, where 1 then 23 and 12 then 3 would both read "123" as
// decimal text.
std::string le8(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The root and the home directory are never deleted.
Result<stdfs::path> resolve_delete_path(std::string_view argument) {
  const stdfs::path path = TRY(resolve_tool_path(argument));
  // A path such as "/" has nothing after its root, so there is no entry to remove.
  if (!path.has_relative_path())
    return fail("invalid_args", "refusing to delete the filesystem root. Name the directory you mean.");
  // The comparison is made only when a home directory is known; otherwise the checks below decide
  // alone.
  if (auto home = home_dir(); home && same_path(path, normalize_lexically(*home)))
    return fail("invalid_args", "refusing to delete the whole home directory. Name the directory you mean.");
  // The named entry is removed itself, so only the directories above it must be real: a link
  // there would carry the deletion elsewhere. What is protected, or carries a protected place
  // away with it, is refused.
  TRY(refuse_link_components(path.parent_path()));
  TRY(check_protected_path(path));
  TRY(refuse_protected_tree(path));
  return path;
}

}  // namespace

// ---- files.trash ----

Result<stdfs::path> trash_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute value counts. With "/data" the trash is "/data/Trash"; an unset, empty or
  // relative value falls through to the folder under the home directory.
  if (xdg != nullptr && xdg[0] == '/') return stdfs::path(xdg) / "Trash";
  const stdfs::path home = TRY(home_dir_or_error());
  return home / ".local/share/Trash";
}

// Builds the text of a .trashinfo file. The path is escaped byte by byte, so "/home/a b" gives
// "Path=/home/a%20b" and a line break in a name cannot start a new line in the record. The date
// carries no zone; it is whatever the caller put into t, here local time.
std::string trash_info_record(const stdfs::path& path, const std::tm& t) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes must be unsigned: as a negative char, a byte above 127 would give a negative index
  // into kHex at the shift below. The byte 0xC3 becomes "%C3".
  for (unsigned char c : path.native()) {
    if (keeps_in_trash_path(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xf];
    }
  }
  char date[64];
  // tm counts years from 1900 and months from 0, so a tm_year of 124 and a tm_mon of 2 print as
  // 2024-03.
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" + date + "\n";
}

// Works in three stages: refuse what must not move, prepare the trash and open both parent
// folders, then claim a name and rename. A name is claimed by creating its info record first, so
// an item in the trash has the record needed to put it back. No stage falls back to deleting or
// copying.
Result<ordered_json> files_trash_tool(const HostPin& pin, std::string_view path_arg) {
  TRY(local_tool_host::verify_host_pin(pin));
  TRY(detail::refuse_when_halted());
  const stdfs::path path = TRY(resolve_tool_path(path_arg));
  const stdfs::path home = TRY(home_dir_or_error());
  const std::string shown = display_path(path);

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(file_io_error(path, errno_code(errno)));
  if (S_ISLNK(st.st_mode))
    return fail("symlink_refused",
                "refusing to trash the symlink " + shown + ". Name the real file or directory after verifying its target.");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail("unsupported_file_type", shown + " is neither a regular file nor a directory and cannot be moved to trash");
  std::error_code ec;
  // The item itself was just seen not to be a link, so this resolves links in the folders above
  // it. The protection checks below then judge where the item really lies, not how it was spelled.
  const stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return fail(file_io_error(path, ec));
  const stdfs::path home_c = canonical_or_normalized(home);

  if (!canonical.has_relative_path())
    return fail("protected_path", "refusing to trash filesystem root " + shown + ". Name a child path.");
  if (same_path(canonical, home_c))
    return fail("protected_path", "refusing to trash the whole home directory. Name the workspace item you mean.");
  const stdfs::path data = canonical_or_normalized(home_c / ".orrivel-studio");
  if (within_components(canonical, data))
    return fail("protected_path", "refusing to trash " + display_path(canonical) + " because Lumivane state at " +
                                      display_path(data) +
                                      " and everything inside it requires an explicit governed maintenance operation");
  for (std::string_view place : home_protected_places()) {
    const stdfs::path root = canonical_or_normalized(home_c / place);
    if (within_components(canonical, root))
      return fail("protected_path", "refusing to trash " + display_path(canonical) +
                                        " because it is inside credential-sensitive root " + display_path(root));
  }
  // A directory that would carry a protected place (a ~/.config holding gh/hosts.yml) into the
  // trash is refused like the place itself.
  TRY(refuse_protected_tree(path));
  // Both spellings are checked, because a protected place may be recognized by the path as given
  // or only by the resolved one.
  TRY(refuse_protected_tree(canonical));

  const stdfs::path trash = TRY(trash_dir());
  const stdfs::path files_dir = trash / "files";
  const stdfs::path info_dir = trash / "info";

  // The type is read again because the checks since the first lstat took time, and the entry may
  // have been replaced meanwhile.
  if (::lstat(path.c_str(), &st) != 0) return fail(file_io_error(path, errno_code(errno)));
  if (S_ISLNK(st.st_mode)) return fail("symlink_refused", "refusing to move symlink " + shown + " to trash");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail("unsupported_file_type", shown + " cannot be moved to trash");
  if (!path.has_filename()) return fail("protected_path", shown + " has no movable file name");
  const std::string name = path.filename().string();

  TRY(ensure_trash_subdir(trash));
  TRY(ensure_trash_subdir(files_dir));
  TRY(ensure_trash_subdir(info_dir));
  // The item leaves the folder that was vetted, through its descriptor: a folder swapped for a
  // link since is refused, never followed.
  if (!canonical.has_relative_path() || canonical.parent_path().empty())
    return fail("protected_path", shown + " has no movable file name");
  const detail::ParentDir from_dir = TRY(detail::open_verified_parent(
      canonical.parent_path(), {"path_changed", shown + " changed while it was being moved to trash"}));
  const std::string from_name = canonical.filename().native();
  // The trash path may run through links above it, for instance in XDG_DATA_HOME, so it is
  // resolved before the verified open.
  const stdfs::path files_c = TRY(canonicalize_allowing_missing(files_dir));
  const detail::ParentDir to_dir = TRY(detail::open_verified_parent(
      files_c, {"unsafe_trash_destination",
                display_path(files_dir) + " changed while it was being opened; the original was not changed"}));

  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
    return fail("io_error", "read deletion time: " + errno_text(errno) + " (os error " + std::to_string(errno) + ")");
  if (now.tv_sec < 0) return fail("io_error", "current time does not fit the platform's time_t");
  std::tm local {};
  if (::localtime_r(&now.tv_sec, &local) == nullptr)
    return fail("io_error", "the operating system could not convert the trash deletion time");
  // The record names the path as requested, not the resolved one, and is built once, so each
  // attempt below writes the same path and time.
  const std::string record = trash_info_record(path, local);

  // For "report.txt" the names tried are "report.txt", "report.txt.1", "report.txt.2" and so on. A
  // name is usable only if it is free in both the info and the files folder, and each half is
  // tested by the operation that takes it, not by looking beforehand.
  for (std::uint64_t n = 0; n < kTrashNameAttempts; ++n) {
    const std::string candidate = n == 0 ? name : name + "." + std::to_string(n);
    const stdfs::path info = info_dir / (candidate + ".trashinfo");
    const stdfs::path dest = files_dir / candidate;
    if (int err = write_record(info, record); err != 0) {
      if (err == EEXIST) continue;
      return fail(file_io_error(info, errno_code(err)));
    }
    // The stop is asked again right before the only step that touches the item. The record just
    // written is removed, or it would describe something that never reached the trash.
    if (is_halted()) {
      TRY(remove_file_if_exists(info));
      return fail("input_halted", std::string(kMutationHaltedMessage));
    }
    const int err = rename_no_replace(from_dir, from_name, to_dir, candidate);
    if (err == 0) {
      ordered_json out;
      out["originalPath"] = shown;
      out["trashPath"] = display_path(dest);
      out["recoverable"] = true;
      return out;
    }
    // The claim is released on every failed rename, including a collision with an item that had no
    // record. If the record cannot be removed, that error is returned in place of the rename's.
    TRY(remove_file_if_exists(info));
    if (err == EEXIST) continue;
    return fail(trash_rename_error(path, dest, err));
  }
  return fail("trash_name_exhausted", "could not reserve a unique trash name for " + shown + " after " +
                                          std::to_string(kTrashNameAttempts) + " attempts; the original was not changed");
}

// ---- files.delete ----

Result<DeleteTargetFacts> inspect_delete_target(std::string_view path_arg, bool recursive) {
  // Collects what identifies the target without changing anything. It uses the same path checks as
  // the deletion, so a refused path already fails here.
  const stdfs::path path = TRY(resolve_delete_path(path_arg));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(file_io_error(path, errno_code(errno)));
  DeleteTargetFacts facts;
  facts.path = display_path(path);
  facts.recursive = recursive;
  // A link is described as itself and never entered, and its entry and byte counts keep their
  // initial values.
  if (S_ISLNK(st.st_mode)) {
    facts.kind = "symlink";
  } else if (S_ISDIR(st.st_mode)) {
    facts.kind = "directory";
    // An explicit stack instead of recursion, so a deep tree cannot exhaust the call stack. Each
    // directory is opened, read and closed before the next, which leaves one descriptor in use at
    // a time.
    std::vector<stdfs::path> queue{path};
    std::uint64_t count = 0, bytes = 0;
    while (!queue.empty()) {
      // Bounds the work on a huge tree. Past the limit the totals are partial: the bytes cover
      // only what was visited, and the count gets one more for each directory still waiting.
      if (count > kDeleteWalkMaxEntries) {
        count += queue.size();
        break;
      }
      const stdfs::path dir = std::move(queue.back());
      queue.pop_back();
      // O_NOFOLLOW refuses a queued directory that has since been replaced by a link, so the walk
      // does not leave the tree that way.
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(file_io_error(dir, errno_code(errno)));
      DIR* d = ::fdopendir(fd);
      if (d == nullptr) {
        ::close(fd);
        return fail(file_io_error(dir, errno_code(errno)));
      }
      while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        // Counted before the stat, so an entry that cannot be inspected still counts, with no
        // bytes. The starting directory is not included: one holding "a" and "sub", with "b" in
        // "sub", gives 3.
        ++count;
        struct stat est {};
        if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(est.st_mode)) {
          queue.push_back(dir / e->d_name);
        } else {
          bytes = saturating_add(bytes, static_cast<std::uint64_t>(est.st_size));
        }
        // The limit is tested inside the listing too, since a single directory may hold more
        // entries than the whole walk allows.
        if (count > kDeleteWalkMaxEntries) break;
      }
      ::closedir(d);
    }
    facts.entries = count;
    facts.bytes = bytes;
  } else {
    facts.kind = "file";
    facts.entries = 1;
    facts.bytes = static_cast<std::uint64_t>(st.st_size);
  }
  // Inode and device are included so that a different object put at the same path, with the same
  // kind, count and size, still gives a different digest.
  facts.digest = sha256_hex(facts.path + facts.kind + le8(facts.entries) + le8(facts.bytes) +
                            le8(static_cast<std::uint64_t>(st.st_ino)) + le8(static_cast<std::uint64_t>(st.st_dev)));
  return facts;
}

// The first half of a deletion: the facts returned here are what files_delete_tool later expects
// to find unchanged.
Result<DeleteTargetFacts> files_delete_preflight(const HostPin& pin, std::string_view path, bool recursive) {
  TRY(local_tool_host::verify_host_pin(pin));
  return inspect_delete_target(path, recursive);
}

Result<ordered_json> files_delete_tool(const HostPin& pin, const DeleteTargetFacts& facts) {
  TRY(local_tool_host::verify_host_pin(pin));
  // The facts are gathered afresh from the path and recursive flag inside the given ones, so the
  // comparison is between two runs of the same inspection. Any field added to them must come out
  // the same for an unchanged target, or valid deletions would be refused.
  const DeleteTargetFacts now = TRY(inspect_delete_target(facts.path, facts.recursive));
  if (!(now == facts))
    return fail("target_changed", facts.path +
                                      " changed after review (contents or identity differ); the approval was not used "
                                      "and nothing was deleted");
  const RemovalOutcome outcome = TRY(delete_path(facts.path, facts.recursive));
  return serialize_removal_outcome(outcome);
}

namespace {

// Removes what is inside the open directory `dir`, descending by descriptors without following a
// link (a link is removed itself); counts every entry removed.
Status remove_contents_at(int dir, const stdfs::path& shown, std::uint64_t& count) {
  // closedir closes the descriptor it was given, and dir is still needed for the removals below,
  // so the listing reads a duplicate. The two share one read position, so callers must pass a
  // directory that has not been read yet.
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(file_io_error(shown, errno_code(errno)));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return fail(file_io_error(shown, errno_code(errno)));
  }
  // All names are collected before anything is removed, because removing entries during a listing
  // can make readdir skip some. Closing the listing first also means a nested level holds one
  // descriptor, not two.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_error = errno;
  ::closedir(d);
  if (read_error != 0) return fail(file_io_error(shown, errno_code(read_error)));
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Someone else removed the entry after the listing. The goal is met, but it is not counted
      // as removed here.
      if (errno == ENOENT) continue;
      return fail(file_io_error(shown / name, errno_code(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      const int raw = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (raw < 0) return fail(file_io_error(shown / name, errno_code(errno)));
      fs::UniqueFd sub(raw);
      // A directory must be empty before it can be unlinked, so its contents go first. The first
      // error ends the whole descent; what was removed up to then stays removed.
      TRY(remove_contents_at(sub.get(), shown / name, count));
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail(file_io_error(shown / name, errno_code(errno)));
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      return fail(file_io_error(shown / name, errno_code(errno)));
    }
    ++count;
  }
  return {};
}

// Lets a non-recursive delete give a clear "not_empty" answer. It does not guard the contents: the
// later unlinkat with AT_REMOVEDIR refuses a directory that holds anything, even if this returned
// false.
bool dir_has_entries(int dir) {
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;  // the removal itself then answers
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

Result<RemovalOutcome> delete_path(std::string_view path_arg, bool recursive) {
  TRY(detail::refuse_when_halted());
  const stdfs::path path = TRY(resolve_delete_path(path_arg));
  if (!path.has_filename()) return fail("invalid_args", display_path(path) + " has no entry name to delete");
  // The entry is removed through the descriptor of the folder that was vetted, so a folder
  // swapped for a link meanwhile is refused before anything is removed.
  std::error_code ec;
  // Only the parent is resolved. Resolving the whole path would follow a link at its end and
  // delete the target instead of the link.
  const stdfs::path parent = stdfs::canonical(path.parent_path(), ec);
  if (ec) return fail(file_io_error(path, ec));
  // The protection checks are repeated on the resolved location, since that is the folder opened
  // next.
  TRY(check_protected_path(parent / path.filename()));
  TRY(refuse_protected_tree(parent / path.filename()));
  const detail::ParentDir dir = TRY(detail::open_verified_parent(
      parent, {"path_changed", display_path(path) + " changed while it was being deleted; nothing was deleted"}));
  const std::string name = path.filename().native();
  struct stat st {};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(file_io_error(path, errno_code(errno)));
  RemovalOutcome out;
  out.path = display_path(path);
  if (!S_ISDIR(st.st_mode)) {
    // The stop is asked again directly before each branch's first removal, because the checks
    // above may have taken a while.
    TRY(detail::refuse_when_halted());
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0) return fail(file_io_error(path, errno_code(errno)));
    out.kind = S_ISLNK(st.st_mode) ? "symlink" : "file";
    out.entriesRemoved = 1;
    return out;
  }
  out.kind = "dir";
  const int raw = ::openat(dir.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    // With O_DIRECTORY and O_NOFOLLOW, these errors mean that the entry was a directory at the
    // stat above but is now a link or another kind of file.
    if (errno == ELOOP || errno == ENOTDIR)
      return fail("path_changed", out.path + " changed while it was being deleted; nothing was deleted");
    return fail(file_io_error(path, errno_code(errno)));
  }
  fs::UniqueFd tree(raw);
  if (!recursive) {
    if (dir_has_entries(tree.get()))
      return fail("not_empty", out.path + " is not empty. Pass recursive to delete it and everything in it.");
    TRY(detail::refuse_when_halted());
    if (::unlinkat(dir.fd.get(), name.c_str(), AT_REMOVEDIR) != 0) return fail(file_io_error(path, errno_code(errno)));
    out.entriesRemoved = 1;
    return out;
  }
  TRY(detail::refuse_when_halted());
  // The tree's entries, the directory itself included.
  std::uint64_t count = 1;
  TRY(remove_contents_at(tree.get(), path, count));
  // Fails if something was added to the directory after its contents were listed, so new entries
  // are not swept away. On success the earlier example of "a", "sub" and "sub/b" reports 4, one
  // more than the inspection, because the directory itself counts here.
  if (::unlinkat(dir.fd.get(), name.c_str(), AT_REMOVEDIR) != 0) return fail(file_io_error(path, errno_code(errno)));
  out.entriesRemoved = count;
  return out;
}

ordered_json serialize_removal_outcome(const RemovalOutcome& outcome) {
  ordered_json out;
  out["path"] = outcome.path;
  out["kind"] = outcome.kind;
  out["entriesRemoved"] = outcome.entriesRemoved;
  return out;
}

// Deletes and reports in one step for a caller without inspected facts; the checks that apply are
// those inside delete_path.
Result<ordered_json> removal_outcome_json(std::string_view path, bool recursive) {
  const RemovalOutcome outcome = TRY(delete_path(path, recursive));
  return serialize_removal_outcome(outcome);
}

}  // namespace orrivel::files
