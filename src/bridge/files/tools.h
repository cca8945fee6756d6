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
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace orrivel::files
