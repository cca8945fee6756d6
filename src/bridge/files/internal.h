// What the files of the files module share and no caller needs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <cstdint>
#include <expected>
#include <system_error>
#include <utility>

#include "bridge/error.h"
#include "bridge/files.h"
#include "bridge/fsutil.h"

namespace orrivel::files::detail {

inline std::error_code errno_code(int e) { return {e, std::generic_category()}; }
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// {protected_path, "<path> is protected host credential, … (<class>); generic file tools cannot access it"}.
ErrorRecord protected_path_error(const std::filesystem::path& path, std::string_view cls);

// A path whose own place, or a protected place it would carry away (a ~/.config with gh/hosts.yml
// in it), is protected.
inline Status refuse_protected_tree(const std::filesystem::path& path) {
  if (auto cls = classify_protected_tree(path)) return fail(protected_path_error(path, *cls));
  return {};
}

// The rollback store's refusals, shared by the store and its reconciliation.
inline ErrorRecord corrupt(std::string message) { return {"rollback_corrupt", std::move(message)}; }
inline ErrorRecord unsafe_entry(std::string message) { return {"rollback_recovery_unsafe_entry", std::move(message)}; }

// "<prefix><path>: <OS error>" with kind io_error.
ErrorRecord io_path_error(std::string_view prefix, const std::filesystem::path& path, int err);

// Reads at most `cap` bytes; errno on failure.
std::expected<std::string, int> read_up_to(int fd, std::uint64_t cap);

// A directory opened through verified descriptors.
struct ParentDir {
  fs::UniqueFd fd;
  std::filesystem::path path;  // canonical
};
// The vetted canonical directory is opened from the root one level at a time without following
// a link ("symlink_refused" at one), the descriptor proven to be it; `mismatch` is the error when
// it is not. Every mutation then acts relative to this descriptor.
Result<ParentDir> open_verified_parent(const std::filesystem::path& parent, ErrorRecord mismatch);
// The same for a directory that may not exist yet: its missing levels are made (0777 before the
// umask) one at a time below the deepest existing one; `created` tells whether any was made.
Result<ParentDir> open_or_create_verified_dir(const std::filesystem::path& dir, ErrorRecord mismatch, bool& created);

Status refuse_when_halted();

// Named points of the journal that a crash test stops a writer at. A no-op unless a test set a
// hook; the hook sees each point as it is passed.
using JournalHook = void (*)(std::string_view point);
void set_journal_hook_for_testing(JournalHook hook);
void journal_point(std::string_view point);

}  // namespace orrivel::files::detail
