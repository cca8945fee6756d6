// The agent's file tools: the read-only tools (files.read, files.list, files.search) and the
// tools that change files. Every executor takes the host pin first and verifies it before
// anything else runs; it returns the tool's JSON result, keys in the order the result declares,
// or an ErrorRecord {kind, message}. Paths are vetted through files.h.
//
// Error kinds of the read-only tools, beyond those of files.h:
//   "is_a_directory"   <path> " is a directory. Use files.list to inspect it."
//   "binary_file"      <path> " is not a text file (" <n> " bytes). Reading it would return nothing useful."
//   "invalid_args"     "offset " <n> " is past the end of " <path> ", which has " <n> " line(s)"; "query is empty"
//   "not_a_directory"  <path> " is a file. Use files.read."; <path> " is a file, not a directory to search"
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/files/rollback.h"
#include "bridge/local_tool_host.h"

namespace orrivel::files {

using local_tool_host::HostPin;

inline constexpr std::size_t kReadWindowMaxBytes = 262144;
inline constexpr std::size_t kBinaryProbeBytes = 8192;
inline constexpr std::size_t kListEntryCap = 500;
inline constexpr std::uint64_t kListMaxDepth = 12;
inline constexpr std::uint64_t kSearchMaxDepth = 12;
inline constexpr std::uint64_t kSearchDefaultResults = 100;
inline constexpr std::uint64_t kSearchMaxResults = 500;
inline constexpr std::uint64_t kSearchFileMaxBytes = 2097152;
inline constexpr std::size_t kMatchTextMaxScalars = 400;

// ---- Read-only tools ----

// The reading tools may also read the kept command output under ~/.orrivel-studio/shell-output
// (where a command's long output is kept for them), which is otherwise the application's own
// state: a path whose lexical and canonical forms both lie there is admitted, and nothing else
// of the data directory is. Every other path goes through check_protected_path.
bool is_kept_output_path(const std::filesystem::path& path);
Status check_protected_read_path(const std::filesystem::path& path);

// A window of lines of one text file: {path, content, lines, totalLines, firstLine, bytes,
// truncated}. The file is streamed: only the window is held, while bytes, totalLines and
// truncated describe the whole file.
Result<nlohmann::ordered_json> files_read_tool(const HostPin& pin, std::string_view path,
                                               std::optional<std::uint64_t> offset,
                                               std::optional<std::uint64_t> limit);
// {path, entries [{name, path, kind, bytes}], count, truncated}; depth 1..12, default 1.
Result<nlohmann::ordered_json> files_list_tool(const HostPin& pin, std::string_view path,
                                               std::optional<std::uint64_t> depth);

struct FilesSearchRequest {
  std::string query;
  std::string path;
  std::optional<std::string> suffix;
  bool caseSensitive = false;
  std::optional<std::uint64_t> maxResults;
  bool includeIgnored = false;
};
// {query, root, matches [{path, line, text}], count, filesScanned, truncated}.
Result<nlohmann::ordered_json> files_search_tool(const HostPin& pin, const FilesSearchRequest& request);

// ---- Tools that change files ----
//
// Each mutating executor takes the execution's RollbackScope and the contract's time to live
// from the dispatcher; those under a rollback contract answer "rollbackReference", which lets
// the dispatcher undo the effect when the emergency stop engaged while it ran. Kinds of their
// own, beyond files.h and rollback.h:
//   "input_halted"   the file-mutation text of the emergency stop
//   "invalid_args"   <n> " bytes exceeds the 1048576-byte cap for a single write"

inline constexpr std::uint64_t kSingleWriteMaxBytes = 1048576;

// {path, bytes, created, replacedBytes (only when a file was replaced), rollbackReference}.
Result<nlohmann::ordered_json> files_write_tool(const HostPin& pin, const RollbackScope& scope,
                                                std::chrono::nanoseconds time_to_live, std::string_view path,
                                                std::string_view content);

// One exact replacement of files.edit (and documents.replace).
struct TextEdit {
  std::string oldText;
  std::string newText;
  bool replaceAll = false;
};
// An ordered list of up to 64 edits applied to an in-memory copy one after another; nothing is
// written unless every edit applies. {path, replacements, bytes, firstLine, rollbackReference}.
// Kinds: "invalid_args", "no_match", "ambiguous_match", "binary_file",
// "rollback_prestate_mismatch" ("the edit target changed after rollback validation").
Result<nlohmann::ordered_json> files_edit_tool(const HostPin& pin, const RollbackScope& scope,
                                               std::chrono::nanoseconds time_to_live, std::string_view path,
                                               const std::vector<TextEdit>& edits);

// files.mkdir {path, created}; files.move {from, to, copied (always false), rollbackReference
// (an overwriting move only)}; files.copy {from, to, bytes, assetId, rollbackReference}. A move is
// a rename and nothing else (across filesystems: "cross_device_move_refused"); a routine move
// and a copy never replace a target, also one that appears while they run ("already_exists").
inline constexpr std::uint64_t kCopyMaxBytes = 33554432;
Result<nlohmann::ordered_json> files_mkdir_tool(const HostPin& pin, std::string_view path);
Result<nlohmann::ordered_json> files_move_tool(const HostPin& pin, const RollbackScope& scope,
                                               std::chrono::nanoseconds time_to_live, std::string_view from,
                                               std::string_view to, bool overwrite);
Result<nlohmann::ordered_json> files_copy_tool(const HostPin& pin, const RollbackScope& scope,
                                               std::chrono::nanoseconds time_to_live, std::string_view from,
                                               std::string_view to);

// ---- Trash and permanent deletion ----
//
// files.trash moves an item into the freedesktop trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash: "files" and "info" with one ".trashinfo" record per item, names taken as
// name, name.1, ...) and never deletes anything; a move across filesystems is refused. Kinds:
// "input_halted", "symlink_refused", "unsupported_file_type", "protected_path",
// "unsafe_trash_destination", "trash_name_exhausted", "recoverable_trash_unsupported",
// "cross_device_trash_unsupported", "io_error", and file_io_error's.
//
// files.delete is material: its preflight captures DeleteTargetFacts, and the execution inspects
// the target again and deletes only when the facts still hold ("target_changed" otherwise). Both
// refuse a protected target, a directory that carries a protected place away, and a path whose
// parent directories hold a link (the named link itself is deleted, never its target). Kinds:
// "invalid_args" (root, home), "protected_path", "symlink_refused", "target_changed",
// "not_empty", "input_halted", and file_io_error's.

inline constexpr std::uint64_t kTrashNameAttempts = 10000;
inline constexpr std::uint64_t kDeleteWalkMaxEntries = 100000;

// {originalPath, trashPath, recoverable}.
Result<nlohmann::ordered_json> files_trash_tool(const HostPin& pin, std::string_view path);
// The Trash directory the trash uses now.
Result<std::filesystem::path> trash_dir();
// The record's bytes: "[Trash Info]\nPath=<encoded>\nDeletionDate=<local time>\n".
std::string trash_info_record(const std::filesystem::path& path, const std::tm& local_time);

struct DeleteTargetFacts {
  std::string path;
  std::string kind;  // "file", "directory" or "symlink"
  std::string digest;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  bool recursive = false;
  bool operator==(const DeleteTargetFacts&) const = default;
};
struct RemovalOutcome {
  std::string path;
  std::string kind;  // "file", "dir" or "symlink"
  std::uint64_t entriesRemoved = 0;
};

Result<DeleteTargetFacts> inspect_delete_target(std::string_view path, bool recursive);
Result<DeleteTargetFacts> files_delete_preflight(const HostPin& pin, std::string_view path, bool recursive);
// {path, kind, entriesRemoved}.
Result<nlohmann::ordered_json> files_delete_tool(const HostPin& pin, const DeleteTargetFacts& facts);
Result<RemovalOutcome> delete_path(std::string_view path, bool recursive);
nlohmann::ordered_json serialize_removal_outcome(const RemovalOutcome& outcome);
// delete_path written as the tool's result: the dispatcher's road for a call without facts.
Result<nlohmann::ordered_json> removal_outcome_json(std::string_view path, bool recursive);

}  // namespace orrivel::files
