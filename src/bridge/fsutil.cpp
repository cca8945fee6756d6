/*
 * Writes files so that a reader sees either the old content or the new, and reads files under
 * size, type and ownership limits. Both writers open a temporary file and hand its descriptor to
 * publish, which writes, flushes, renames it over the target and flushes the directory, in that
 * order. The readers open first and then inspect the descriptor, so the file they check is the
 * file they read. Low-level failures travel as errno values or error codes; the Status writers
 * turn them into messages.
 */
#include "bridge/fsutil.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/secure_random.h"

namespace orrivel::fs {

// Returns 0 or the errno of the failed write. A write may take only part of the data: if 4 of 10
// bytes go out, the next round starts at offset 4 with 6 left. EINTR means nothing was written, so
// that round is simply repeated.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

namespace {

using Fd = UniqueFd;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// A bare name such as "a.txt" has an empty parent path, which open would reject; "." names the
// directory it lies in.
std::filesystem::path dir_of(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

using Failure = DurableWriteFailure;
using Published = std::expected<void, Failure>;

Failure failed_at(Failure::Step step, const std::filesystem::path& tmp, int err) {
  return {step, tmp, errno_code(err)};
}

// Writes, flushes and renames; the temporary file is removed when writing fails but kept after
// a failed rename, as callers expect.
Published publish(const std::filesystem::path& target, const std::filesystem::path& tmp, int fd_raw,
                  std::string_view bytes) {
  // Takes ownership at once, so the descriptor is closed on each return path and the caller must
  // not close it.
  Fd fd(fd_raw);
  if (int e = write_all(fd.get(), bytes)) {
    ::unlink(tmp.c_str());
    return std::unexpected(failed_at(Failure::Step::write, tmp, e));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file with missing content.
  if (::fsync(fd.get()) != 0) {
    // Saved before unlink, which may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(failed_at(Failure::Step::write, tmp, e));
  }
  // Replaces the target in one step. Temporary file and target must share a filesystem, which
  // matters when the caller of write_durable_steps picks the temporary path.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(failed_at(Failure::Step::rename, tmp, errno));
  // Makes the new directory entry survive a crash. A failure here is reported as the rename step
  // although the target already has the new content and the temporary name is gone.
  if (auto ec = fsync_dir(dir_of(target))) return std::unexpected(Failure{Failure::Step::rename, tmp, ec});
  return {};
}

// The messages of write_file_atomic and write_durable.
Status as_status(const std::filesystem::path& target, Published published) {
  if (published) return {};
  const Failure& f = published.error();
  // A failed write names the temporary file, the one being written at the time; a failed rename
  // names the target.
  if (f.step == Failure::Step::write) return fail(io_error("write " + f.temp_path.string() + ": " + f.error.message()));
  return fail(io_error("rename " + target.string() + ": " + f.error.message()));
}

}  // namespace

// Setting -1 makes a second reset harmless. Without it, the same number could by then belong to
// another open file, which would be closed instead.
void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_code(errno);
  Fd guard(fd);
  // Some filesystems do not support fsync on a directory and answer EINVAL; this counts as
  // success, since nothing more can be done there.
  if (::fsync(fd) != 0 && errno != EINVAL) return errno_code(errno);
  return {};
}

// The random suffix gives concurrent writers of one target separate temporary files, so neither
// can rename the other's half-written data.
std::filesystem::path writer_temp_path(const std::filesystem::path& fixed) {
  return std::filesystem::path(fixed.string() + "-" + random_hex(8));
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path tmp = target;
  // Replaces the extension: "config.json" becomes "config.tmp" plus the random suffix, still in
  // the target's directory and so on its filesystem.
  tmp.replace_extension("tmp");
  tmp = writer_temp_path(tmp);
  // No fchmod: these files keep the mode the umask gives, as they always had.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return as_status(target, std::unexpected(failed_at(Failure::Step::write, tmp, errno)));
  return as_status(target, publish(target, tmp, fd, bytes));
}

// The writer with options: the caller may set the mode, the temporary path and exclusive creation.
// It returns the failed step and the temporary path, so a caller can deal with the file that a
// failed rename leaves behind.
std::expected<void, DurableWriteFailure> write_durable_steps(const std::filesystem::path& target,
                                                             std::string_view bytes, const DurableWrite& options) {
  std::filesystem::path tmp = options.temp_path;
  // Unlike write_file_atomic, this keeps the full name: "b.json" becomes "b.json.tmp" plus the
  // suffix, beside the target.
  if (tmp.empty()) tmp = writer_temp_path(dir_of(target) / (target.filename().string() + ".tmp"));
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // O_EXCL fails on an existing file, so a leftover under a fixed name would block every later
  // write unless it is removed first. A random name needs no such cleanup. Without exclusive,
  // truncation keeps the tail of longer old content out of the new file.
  if (options.exclusive) {
    flags |= O_EXCL;
    if (!options.temp_path.empty()) ::unlink(tmp.c_str());  // a leftover of an interrupted write
  } else {
    flags |= O_TRUNC;
  }
  int fd = ::open(tmp.c_str(), flags, options.mode);
  if (fd < 0) return std::unexpected(failed_at(Failure::Step::write, tmp, errno));
  // The mode given to open is reduced by the umask, so 0666 under umask 022 becomes 0644, and it
  // has no effect on a file that already exists. fchmod sets exactly the requested mode before any
  // data is written.
  if (::fchmod(fd, options.mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(failed_at(Failure::Step::write, tmp, e));
  }
  return publish(target, tmp, fd, bytes);
}

Status write_durable(const std::filesystem::path& target, std::string_view bytes, const DurableWrite& options) {
  return as_status(target, write_durable_steps(target, bytes, options));
}

std::span<const OwnerCheck> OwnerFileRules::default_order() {
  // Static storage, because the returned span only points at the array and must stay valid after
  // the call.
  static constexpr OwnerCheck kOrder[] = {OwnerCheck::regular, OwnerCheck::single_link, OwnerCheck::owner,
                                          OwnerCheck::mode, OwnerCheck::size};
  return kOrder;
}

// Inspects an open descriptor, so replacing the path afterwards cannot change the verdict. The
// checks run in the order the rules give and the first failure is returned; a check that the order
// leaves out is not made.
std::optional<OwnerFileError> check_owner_only_fd(int fd, const OwnerFileRules& rules) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OwnerFileError{OwnerFault::io, errno};
  // Size and mode are filled in up front, so each fault carries them; the io fault is a
  // placeholder that the failing check overwrites before returning.
  OwnerFileError e{OwnerFault::io, 0, static_cast<uint64_t>(st.st_size), static_cast<mode_t>(st.st_mode & 07777)};
  for (OwnerCheck check : rules.order) {
    switch (check) {
      case OwnerCheck::regular:
        if (!S_ISREG(st.st_mode)) return e.fault = OwnerFault::not_regular, e;
        break;
      case OwnerCheck::single_link:
        // A second hard link would make the same file reachable, and changeable, under another
        // name.
        if (st.st_nlink != 1) return e.fault = OwnerFault::multiple_links, e;
        break;
      case OwnerCheck::owner:
        if (st.st_uid != ::geteuid()) return e.fault = OwnerFault::foreign_owner, e;
        break;
      case OwnerCheck::mode:
        // An exact comparison that includes the setuid, setgid and sticky bits: when 0600 is
        // required, the stricter 0400 fails too.
        if ((st.st_mode & 07777) != rules.mode) return e.fault = OwnerFault::bad_mode, e;
        break;
      case OwnerCheck::size:
        if (static_cast<uint64_t>(st.st_size) > rules.max_bytes) return e.fault = OwnerFault::too_large, e;
        break;
    }
  }
  return std::nullopt;
}

std::expected<std::string, OwnerFileError> read_owner_only_file(const std::filesystem::path& path,
                                                                const OwnerFileRules& rules) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check can then
  // refuse. O_NOFOLLOW makes a link as the last component fail with ELOOP, reported below as a
  // symlink fault.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return std::unexpected(OwnerFileError{OwnerFault::missing, e});
    if (e == ELOOP) return std::unexpected(OwnerFileError{OwnerFault::symlink, e});
    return std::unexpected(OwnerFileError{OwnerFault::io, e});
  }
  Fd guard(fd);
  if (auto bad = check_owner_only_fd(fd, rules)) return std::unexpected(*bad);
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OwnerFileError{OwnerFault::io, errno});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size was checked at open; a file growing under us is refused rather than read unbounded.
    if (out.size() > rules.max_bytes)
      return std::unexpected(OwnerFileError{OwnerFault::too_large, 0, out.size(), rules.mode});
  }
  return out;
}

// Creates the directory or accepts an existing one, then inspects it in either case. lstat does
// not follow links, so a link to a directory fails with ENOTDIR, and a directory of another user
// with EPERM.
std::error_code ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_code(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_code(errno);
  if (!S_ISDIR(st.st_mode)) return errno_code(ENOTDIR);
  if (st.st_uid != ::geteuid()) return errno_code(EPERM);
  return {};
}

// Works from the outermost folder inward, since mkdir needs the parent to exist. The base is
// neither created nor checked. The second argument must not be absolute: appending an absolute
// part would discard the base.
std::error_code ensure_private_dirs(const std::filesystem::path& base, const std::filesystem::path& relative) {
  std::filesystem::path current = base;
  for (const auto& part : relative) {
    current /= part;
    if (auto ec = ensure_private_dir(current)) return ec;
  }
  return {};
}

std::expected<std::string, std::error_code> read_file_bounded(const std::filesystem::path& path, uint64_t max_bytes,
                                                              FinalLink final_link) {
  // Only a regular file is read. Non-blocking, so a FIFO at the path (or a link to one, or to a
  // terminal) is refused below instead of waiting for a writer that may never come; on a regular
  // file the flag changes nothing. A directory keeps failing with EISDIR, anything else with EINVAL.
  const int no_follow = final_link == FinalLink::refuse ? O_NOFOLLOW : 0;
  // O_NOFOLLOW concerns the last component only; links among the parent folders are followed under
  // either setting.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow);
  if (fd < 0) return std::unexpected(errno_code(errno));
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errno_code(EINVAL));
  std::string out;
  // One allocation for the size seen now (the file may still grow): a large file read into a
  // string that doubles as it goes costs several times the read itself.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= max_bytes) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code(errno));
    }
    if (n == 0) break;
    // Tested before appending, so the result never exceeds max_bytes. A file of exactly that size
    // is returned whole, and one byte more gives EFBIG with no partial content.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return std::unexpected(errno_code(EFBIG));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace orrivel::fs
