// Durable writes and owner-only files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "bridge/error.h"

namespace orrivel::fs {

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Writes bytes to `<target without extension>.tmp-<16 hex>` (created anew, never through a link,
// 0666 before the umask), flushes it, renames it over the target and flushes the directory, so a
// crash leaves either the old or the new file. Errors (kind "io"): "write <tmp>: <error>",
// "rename <target>: <error>"; after a failed rename the temporary file stays.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// `fixed` with "-" and 16 random hex digits appended: a temporary name that no other writer, in
// this process or another, uses at the same time, and that the start-up sweep knows.
std::filesystem::path writer_temp_path(const std::filesystem::path& fixed);

struct DurableWrite {
  // Temporary file beside the target; empty means "<name>.tmp-<random>" in the target's directory.
  std::filesystem::path temp_path{};
  mode_t mode = 0600;
  // Refuse to reuse an existing temporary file (O_EXCL); with a fixed temp name, a leftover from
  // a crash is removed first (only for a name that one writer alone ever uses: any other fixed
  // name goes through writer_temp_path).
  bool exclusive = true;
};

// The durable write with a caller-chosen temporary file and mode; the file's mode is set with
// fchmod, so the umask cannot widen or narrow it. Same messages as write_file_atomic.
Status write_durable(const std::filesystem::path& target, std::string_view bytes, const DurableWrite& options = {});

// Where a durable write stopped, for callers that word the failure themselves.
struct DurableWriteFailure {
  enum class Step { write, rename } step;  // creating, writing or flushing the temporary / publishing it
  std::filesystem::path temp_path;
  std::error_code error;
};
// write_durable, with the failed step, the temporary file's path and the system error.
std::expected<void, DurableWriteFailure> write_durable_steps(const std::filesystem::path& target,
                                                             std::string_view bytes, const DurableWrite& options = {});

// Writes every byte, retrying short writes and EINTR; 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes);

// Flushes a directory so a rename or a new entry in it survives a crash.
std::error_code fsync_dir(const std::filesystem::path& dir);

// Why an owner-only file was refused.
enum class OwnerFault {
  missing,          // ENOENT
  symlink,          // final component is a symbolic link
  not_regular,
  multiple_links,   // st_nlink != 1
  foreign_owner,    // st_uid != geteuid()
  bad_mode,         // permission bits (07777) not exactly the expected mode
  too_large,
  io,               // any other failure; errno in `error`
};

enum class OwnerCheck { regular, single_link, owner, mode, size };

struct OwnerFileRules {
  mode_t mode = 0600;
  uint64_t max_bytes = 1 << 20;
  // The order in which the checks run after the no-follow open; the first that fails is reported.
  std::span<const OwnerCheck> order = default_order();
  static std::span<const OwnerCheck> default_order();
};

struct OwnerFileError {
  OwnerFault fault;
  int error = 0;  // errno for `io` and `missing`
  uint64_t size = 0;
  mode_t mode = 0;
};

// Opens without following a final symbolic link, checks it in the given order and reads it whole.
std::expected<std::string, OwnerFileError> read_owner_only_file(const std::filesystem::path& path,
                                                                const OwnerFileRules& rules = {});
// The checks alone, on an open descriptor.
std::optional<OwnerFileError> check_owner_only_fd(int fd, const OwnerFileRules& rules);

// Creates `dir` (one level) with mode 0700 if missing, and checks that it is a real directory
// (not a symbolic link) owned by the effective user. Returns the errno-style error.
std::error_code ensure_private_dir(const std::filesystem::path& dir);
// Creates each missing component below `base` one level at a time with mode 0700.
std::error_code ensure_private_dirs(const std::filesystem::path& base, const std::filesystem::path& relative);

// Whether a symbolic link as the last component of a path is followed or refused (ELOOP).
enum class FinalLink { follow, refuse };

// Reads a whole regular file of at most max_bytes; larger files fail with EFBIG, and anything that
// is not a regular file (a FIFO, a device, a directory) fails at once instead of waiting on it.
std::expected<std::string, std::error_code> read_file_bounded(const std::filesystem::path& path, uint64_t max_bytes,
                                                              FinalLink final_link = FinalLink::follow);

}  // namespace orrivel::fs
