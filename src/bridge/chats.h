// The person's chats and projects: the JSON records and their files in the data directory, the
// chat and project app commands, and the daily history snapshots with their list, integrity check
// and restore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::chats {

struct ChatMessage {
  std::string role;
  std::string text;
  std::string ts;
  std::optional<std::string> terminalState;
  // Each, when present, a JSON array; objects inside keep their keys in byte order.
  std::optional<nlohmann::json> receipts;
  std::optional<nlohmann::json> steps;
  std::optional<nlohmann::json> notes;
};

struct Chat {
  std::string id;
  std::string title;
  std::optional<std::string> projectId;
  std::string createdAt;
  std::string updatedAt;
  std::vector<ChatMessage> messages;
};

struct Project {
  std::string id;
  std::string name;
  std::optional<std::string> instructions;
  std::string createdAt;
};

// ---- The store ----

// `~/.orrivel-studio`, created with its parents. Errors: no_home, io_failed "create studio root: ".
Result<std::filesystem::path> studio_root();
// `chats` and `projects` in the studio root, created (owner-only) when missing.
Result<std::filesystem::path> chats_dir();
Result<std::filesystem::path> projects_dir();

// 1 to 64 of [A-Za-z0-9._-], and neither "." nor "..".
bool is_valid_store_id(std::string_view id);
// invalid_id: "chat / project id must be 1-64 chars of [a-zA-Z0-9._-]; got \"<id>\"".
ErrorRecord invalid_store_id_error(std::string_view id);
// not_found: "<what> \"<id>\" does not exist".
ErrorRecord store_not_found_error(std::string_view what, std::string_view id);

// The chat's file: `chats/<id>.json` first, else the first project (in directory order) whose
// `chats` holds `<id>.json`.
Result<std::filesystem::path> find_chat_path(std::string_view chat_id);
// `projects/<id>` when anything exists there.
Result<std::filesystem::path> find_project_dir(std::string_view project_id);

// The stored records read strictly: a repeated or missing field, a wrong type, nesting deeper
// than 127 levels or trailing text refuse the whole record. The error's message is the reader's
// description, for callers to wrap.
Result<Chat> parse_chat_json(std::string_view bytes);
Result<Project> parse_project_json(std::string_view bytes);

// The records as stored: declared key order, `projectId` and `instructions` always present.
nlohmann::ordered_json chat_to_json(const Chat& chat);
nlohmann::ordered_json project_to_json(const Project& project);
// Their pretty-printed file form (two-space indentation, no final line feed).
std::string encode_chat_pretty(const Chat& chat);
std::string encode_project_pretty(const Project& project);

// Replaces the file at `path` with the chat, durably and owner-only, through a temporary file of
// its own, after copying what was there to `chats-backup/<id>.bak.json` (a failed backup is
// reported on standard error and the write goes on). Refuses a chat whose `id` breaks the
// identifier rule, since the backup's name comes from it, and a chat of a project whose directory
// is gone (not_found "project \"<id>\" does not exist"): a deletion of the project and the write
// are serialised, so a chat saved meanwhile is not left behind. See ChatLock for
// read-modify-writes.
Status write_chat(const std::filesystem::path& path, const Chat& chat);

// UTC "YYYY-MM-DDTHH:MM:SSZ".
std::string now_iso8601();
// 32 lower-case hexadecimal digits of a fresh version-4 UUID.
std::string new_store_id();

// Serialises, inside the process, everyone who reads, changes and rewrites one chat. A
// read-modify-write of a chat (find_chat_path, read, parse_chat_json, change, write_chat) holds it
// for the chat's identifier across the whole sequence, or an update another writer makes in
// between is lost; the chat commands and the restore hold it, and so must the orchestrator when it
// posts a notice. write_chat itself takes no lock: concurrent calls each replace the file whole.
// Never hold the locks of two chats at once: nothing orders them. The lock is recursive.
class ChatLock {
 public:
  explicit ChatLock(std::string_view chat_id);
  ~ChatLock();
  ChatLock(const ChatLock&) = delete;
  ChatLock& operator=(const ChatLock&) = delete;

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
};

// ---- History snapshots ----

struct HistorySnapshotSummary {
  std::string date;
  std::string savedAt;
  std::uint64_t chatCount = 0;
  std::uint64_t messageCount = 0;
  std::uint64_t projectCount = 0;
  std::uint64_t fileSizeBytes = 0;
};

// `chats-history` in the studio root, created (owner-only) when missing.
Result<std::filesystem::path> history_dir();
// Every readable chat of the store: `chats`, then each project's `chats`, in directory order.
Result<std::vector<Chat>> load_all_chats();
// Appends every readable `*.json` chat of the directory; never fails.
void collect_chats_in_dir(const std::filesystem::path& dir, std::vector<Chat>& out);
// The summaries of the readable day files, newest date first.
Result<std::vector<HistorySnapshotSummary>> list_history_snapshots();
// Keeps the 30 newest day files (names of 10 bytes with two "-") and deletes the others.
void prune_history_snapshots(const std::filesystem::path& dir);

// One snapshot pass as of the given Unix time: writes that UTC day's file unless it already holds
// at least as many chats and messages as the live store, then prunes. Returns the day file.
Result<std::filesystem::path> snapshot_chats_history_at(std::int64_t unix_secs);
// The start-up task's body: one pass at the current time, then one line on standard error. The
// setup runs it once on a worker, 2 seconds after start; it waits for nothing itself.
void snapshot_chats_history();

}  // namespace orrivel::chats

namespace orrivel {
// chats_list, chats_load, chats_create, chats_update, chats_delete, projects_list,
// projects_create, projects_delete, chats_history_snapshots, chats_integrity_check,
// chats_history_restore.
void register_chats_commands(commands::CommandRegistry& registry);
}  // namespace orrivel
