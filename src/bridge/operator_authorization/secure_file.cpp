/*
 * Reads bounded files into strings that can be wiped and puts new files in place under their final
 * name. publish_file fills and flushes a temporary file before that name refers to it, so the
 * target never names half-written content. Its fallback can leave a second name after a crash;
 * repair_stray_publication_name finds that name by its pattern and its inode and removes it.
 */
#include "bridge/operator_authorization/secure_file.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/codec.h"
#include "bridge/fsutil.h"

namespace orrivel::authz_files {
namespace {

std::unexpected<PublishFailure> failed(PublishStep step, int err) { return std::unexpected(PublishFailure{step, err}); }

}  // namespace


// Growing the string to its capacity brings bytes left over from longer, earlier contents into the
// range that is zeroed; clear() alone would only reset the length.
void wipe(std::string& s) noexcept {
  s.resize(s.capacity());
  if (!s.empty()) secure_zero(s.data(), s.size());
  s.clear();
}

int open_no_follow(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

std::expected<std::string, int> read_at_most(int fd, std::size_t limit) {
  std::string out;
  // Reserving up front avoids regrowth, which would leave unwiped copies in freed memory. The
  // 65537 matches the limit the rotation reader passes.
  out.reserve(std::min<std::size_t>(limit, 65537));
  char buf[8192];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      wipe(out);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  secure_zero(buf, sizeof buf);
  return out;
}

std::expected<bool, PublishFailure> publish_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                                                 std::string_view bytes, bool replace) {
  // With O_EXCL an entry already at `temp` is a create failure, and it is left alone because this
  // call did not make it.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(PublishStep::create, errno);
  {
    FdGuard guard(fd);
    auto abandon = [&](PublishStep step, int err) {
      ::unlink(temp.c_str());
      return failed(step, err);
    };
    // The umask may have narrowed the creation mode; the file must be exactly 0600.
    if (::fchmod(fd, 0600) != 0) return abandon(PublishStep::protect, errno);
    if (int e = fs::write_all(fd, bytes)) return abandon(PublishStep::write, e);
    // Has to come before the rename; otherwise a crash could leave the target naming a file whose
    // data never reached the disk.
    if (::fsync(fd) != 0) return abandon(PublishStep::flush, errno);
  }
  if (replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return failed(PublishStep::replace, e);
    }
  } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // One step that refuses an existing target and never gives the file two names, so a crash
    // leaves either the temporary name or the published one.
    int e = errno;
    if (e != EINVAL && e != ENOSYS) {
      ::unlink(temp.c_str());
      if (e == EEXIST) return false;
      return failed(PublishStep::link, e);
    }
    // A file system without that flag: link() refuses an existing target too, at the cost of a
    // moment with two names, which repair_stray_publication_name undoes after a crash.
    if (::link(temp.c_str(), target.c_str()) != 0) {
      e = errno;
      ::unlink(temp.c_str());
      if (e == EEXIST) return false;
      return failed(PublishStep::link, e);
    }
    // The target is already published here. A failure leaves both names, which is the state
    // repair_stray_publication_name looks for.
    if (::unlink(temp.c_str()) != 0) return failed(PublishStep::unlink_temp, errno);
  }
  auto dir = target.parent_path();
  // The new name is directory data and needs its own flush. A bare file name has an empty parent,
  // so "." is used.
  if (auto ec = fs::fsync_dir(dir.empty() ? std::filesystem::path(".") : dir))
    return failed(PublishStep::sync_dir, ec.value());
  return true;
}

bool is_publication_temp_name(std::string_view name, std::string_view target_name) {
  // "." target "." pid "." uuid ".tmp"
  if (!name.starts_with(".") || !name.ends_with(".tmp")) return false;
  name.remove_prefix(1);
  if (!name.starts_with(target_name) || name.size() <= target_name.size() || name[target_name.size()] != '.')
    return false;
  name.remove_prefix(target_name.size() + 1);
  name.remove_suffix(4);
  // For the target a.json and the name .a.json.4121.<uuid>.tmp, what remains here is 4121.<uuid>,
  // so dot is 4: digits before it, the UUID after it.
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  for (char c : name.substr(0, dot))
    if (c < '0' || c > '9') return false;
  return is_lower_hyphenated_uuid(name.substr(dot + 1));
}

std::expected<bool, int> repair_stray_publication_name(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? std::expected<bool, int>(false) : std::unexpected(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 2 || st.st_uid != ::geteuid()) return false;
  const std::filesystem::path parent = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // The listing, fstatat, unlinkat and fsync share this descriptor, so they act on one directory
  // even if its path changes meanwhile. fdopendir takes it over and closedir closes it, so the
  // flush must come first.
  int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    int e = errno;
    ::close(dir_fd);
    return std::unexpected(e);
  }
  const std::string target_name = target.filename().string();
  std::string stray;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!is_publication_temp_name(name, target_name)) continue;
    struct stat other {};
    if (::fstatat(dir_fd, entry->d_name, &other, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The name pattern is not enough: the device and inode must match too, so the temporary file
    // of another publication is left alone.
    if (S_ISREG(other.st_mode) && other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      stray = name;
      break;
    }
  }
  int result = 0;
  if (!stray.empty() && ::unlinkat(dir_fd, stray.c_str(), 0) != 0) result = errno;
  if (!stray.empty() && result == 0 && ::fsync(dir_fd) != 0) result = errno;
  ::closedir(dir);
  if (result != 0) return std::unexpected(result);
  return !stray.empty();
}

}  // namespace orrivel::authz_files
