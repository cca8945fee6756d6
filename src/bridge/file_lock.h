// Bounded waits for flock, shared by the processes that coordinate through lock files.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>

#include "bridge/error.h"
#include "bridge/fsutil.h"

namespace orrivel::fs {

// flock with LOCK_NB, retried every 5 ms for up to `wait`, so that a stopped peer cannot hang the
// caller; 0, EWOULDBLOCK when the wait ran out, or the errno of the failure.
int flock_within(int fd, int operation, std::chrono::milliseconds wait);

// An exclusive flock on an open lock file, released when it goes out of scope. Writers that the
// drivers run beside the application take one inside their own mutex, so that two processes on
// one home folder take turns as two threads of one process do.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

inline constexpr std::chrono::milliseconds kFileLockWait = std::chrono::seconds(10);

// Opens `lock_path` (created 0600, a link at it refused, never truncated) and takes LOCK_EX on it
// within `wait`. A missing folder of the lock is created 0700 first, one level, as the writer's
// own step would create it. The file stays when released. Error: io "lock <path>: <error>" (the
// wait running out reads as the system's EWOULDBLOCK text).
Result<FileLock> lock_file(const std::filesystem::path& lock_path, std::chrono::milliseconds wait = kFileLockWait);
// The same with the errno of the failure (EWOULDBLOCK when the wait ran out), for a caller that
// words it itself.
std::expected<FileLock, int> lock_file_errno(const std::filesystem::path& lock_path,
                                             std::chrono::milliseconds wait = kFileLockWait);

// A writer's hold on files that other processes write too: this process's mutex first (threads
// take turns), then the flock those processes take.
struct WriterLock {
  std::unique_lock<std::mutex> process;
  FileLock others;
};

// Takes `process`, then the flock on `lock_path` as lock_file does; its error releases both.
Result<WriterLock> lock_writer(std::mutex& process, const std::filesystem::path& lock_path,
                               std::chrono::milliseconds wait = kFileLockWait);

}  // namespace orrivel::fs
