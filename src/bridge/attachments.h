// Chat attachments: the app command `attach_save_file` that keeps what the chat window attaches
// under ~/.orrivel-studio/attachments/<turn>/<name>, and the agent tool attachments.read that
// reads a small stored text attachment back.
//
// Stored files are created new, never over an existing name or through a link, owner-only (0600
// in 0700 folders): a second file of the same name in a turn gets "-" and eight hexadecimal
// digits before its extension.
//
// Error kinds: "invalid" (argument and path refusals), "too_large" ("attachment is <n> bytes (max
// <cap> bytes / <MiB> MiB). Trim it down or share the file via path instead."), "io" (file system
// failures: "could not resolve HOME / USERPROFILE", "create_dir <folder>: <error>", "write <path>:
// <error>", "resolve attachments root: ...", "resolve attachment path: ...", "stat attachment: ...",
// "read attachment: ..."), and the host pin's error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"

namespace orrivel::attachments {

inline constexpr std::uint64_t kMaxStoredBytes = 26214400;
inline constexpr std::uint64_t kMaxReadBytes = 100000;
inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kMaxToolPathBytes = 4096;

struct AttachSaveFileArgs {
  std::optional<std::string> turnId;
  std::string filename;
  std::optional<std::string> mime;
  std::string dataB64;
};

// ~/.orrivel-studio/attachments; creates nothing.
Result<std::filesystem::path> attachments_dir();
ErrorRecord attachment_too_large_error(std::uint64_t size, std::uint64_t cap);

// The name as stored (before any collision suffix); never empty, at most 200 bytes, holding no
// "/", "\", NUL, "..", control character or leading or trailing dot.
std::string clean_attachment_name(std::string_view filename);
// "image", "text" or "binary".
std::string_view attachment_kind(std::string_view mime, std::string_view name);

// {path, size, kind, displayPath}.
Result<nlohmann::ordered_json> attach_save_file(const AttachSaveFileArgs& args);
// {path, bytes, content, truncated}.
Result<nlohmann::ordered_json> attachments_read_tool(const local_tool_host::HostPin& pin, std::string_view path);

}  // namespace orrivel::attachments
