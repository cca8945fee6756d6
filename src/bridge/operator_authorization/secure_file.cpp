#include "bridge/operator_authorization/secure_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/codec.h"
#include "bridge/fsutil.h"

namespace orrivel::authz_files {
namespace {

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::unexpected<PublishFailure> failed(PublishStep step, int err) { return std::unexpected(PublishFailure{step, err}); }

}  // namespace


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
    if (int e = write_all(fd, bytes)) return abandon(PublishStep::write, e);
    if (::fsync(fd) != 0) return abandon(PublishStep::flush, errno);
  }
  if (replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return failed(PublishStep::replace, e);
    }
  } else {
    // link() refuses an existing target, which rename() would silently replace.
    if (::link(temp.c_str(), target.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      if (e == EEXIST) return false;
      return failed(PublishStep::link, e);
    }
    if (::unlink(temp.c_str()) != 0) return failed(PublishStep::unlink_temp, errno);
  }
  auto dir = target.parent_path();
  if (auto ec = fs::fsync_dir(dir.empty() ? std::filesystem::path(".") : dir))
    return failed(PublishStep::sync_dir, ec.value());
  return true;
}

}  // namespace orrivel::authz_files
