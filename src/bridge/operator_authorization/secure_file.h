// File steps shared by the identity, standing-grant and rotation-state writers and readers of this
// module. Each caller words its own errors from the failing step, so the helpers only report
// which step failed and the errno.
#pragma once

#include "bridge/fsutil.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orrivel::authz_files {

enum class PublishStep { create, protect, write, flush, replace, link, unlink_temp, sync_dir };

struct PublishFailure {
  PublishStep step;
  int error;
};

// Writes `bytes` to `temp` (created exclusively, never through a link, mode 0600, flushed), then
// either renames it over `target` (replace) or renames it without replacement (RENAME_NOREPLACE),
// so an existing entry is never clobbered, and flushes the directory. Without replace, an existing
// `target` gives false. The temporary file is removed on every path on which it was not
// published. Only where the file system lacks that rename does the file have two names for a
// moment (a hard link, then the temporary name removed).
std::expected<bool, PublishFailure> publish_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                                                 std::string_view bytes, bool replace);

// Whether `name` is a temporary name publish_file's callers give for `target_name`:
// "." target_name "." decimal pid "." lower-case UUID ".tmp".
bool is_publication_temp_name(std::string_view name, std::string_view target_name);

// Undoes a publication cut off between its link and its unlink: when `target` is a regular file
// of ours with exactly two names and the other one is a temporary name of that pattern beside it,
// removes that name and flushes the directory. True when it removed one; false when there was
// nothing of the kind (any other second name is left alone); the errno on failure.
std::expected<bool, int> repair_stray_publication_name(const std::filesystem::path& target);

// Reads at most `limit` bytes from an open descriptor; the errno on failure.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit);

// Opens read-only without following a final symbolic link, close-on-exec and non-blocking (so a
// FIFO planted at the path cannot stall the open). -1 with errno set on failure.
int open_no_follow(const std::filesystem::path& path);

using FdGuard = fs::UniqueFd;

// Overwrites a string's bytes (its whole capacity) before it is released.
void wipe(std::string& s) noexcept;

}  // namespace orrivel::authz_files
