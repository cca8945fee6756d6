/*
 * Takes exclusive locks on files with a bounded wait, layered so that each function adds one
 * thing: the retry loop, opening the lock file, wording the error, and pairing the lock with a
 * mutex for threads. The lock lasts as long as the descriptor held in FileLock.
 */
#include "bridge/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

namespace orrivel::fs {

int flock_within(int fd, int operation, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    // The deadline is tested after an attempt, so a wait of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

std::expected<FileLock, int> lock_file_errno(const std::filesystem::path& lock_path, std::chrono::milliseconds wait) {
  // Whatever stops the folder from being made shows in the open's own error below.
  if (const auto dir = lock_path.parent_path(); !dir.empty()) (void)::mkdir(dir.c_str(), 0700);
  // A flock belongs to the open file, so O_CLOEXEC matters: a program started meanwhile would
  // otherwise inherit the descriptor and could keep the lock held.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno);
  if (int err = flock_within(fd.get(), LOCK_EX, wait); err != 0) return std::unexpected(err);
  return FileLock(std::move(fd));
}

Result<FileLock> lock_file(const std::filesystem::path& lock_path, std::chrono::milliseconds wait) {
  auto held = lock_file_errno(lock_path, wait);
  if (!held) return fail(io_error("lock " + lock_path.string() + ": " + errno_text(held.error())));
  return std::move(*held);
}

Result<WriterLock> lock_writer(std::mutex& process, const std::filesystem::path& lock_path,
                               std::chrono::milliseconds wait) {
  // The wait limits only the flock, not this mutex. Members are destroyed in reverse order, so the
  // flock goes before the mutex.
  WriterLock held{std::unique_lock(process), {}};
  held.others = TRY(lock_file(lock_path, wait));
  return held;
}

}  // namespace orrivel::fs
