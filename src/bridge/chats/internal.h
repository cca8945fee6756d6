// Shared by the store, the commands and the history snapshots; not part of the module's surface.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bridge/chats.h"
#include "bridge/error.h"

namespace orrivel::chats::detail {

// ---- Readers (reader.cpp) ----

// A chat without its messages, counted instead: what a listing or a count needs.
struct ChatHeader {
  std::string id;
  std::string title;
  std::optional<std::string> projectId;
  std::string createdAt;
  std::string updatedAt;
  std::size_t messageCount = 0;
};

struct HistorySnapshot {
  std::string savedAt;
  std::string orrivelVersion;
  std::vector<Chat> chats;
  std::vector<Project> projects;
};

struct SnapshotCounts {
  std::string savedAt;
  std::size_t chats = 0;
  std::size_t messages = 0;
  std::size_t projects = 0;
};

Result<ChatHeader> read_chat_header(std::string_view text);
// A JSON array of ChatMessage objects, by the same rules as inside a chat file.
Result<std::vector<ChatMessage>> read_messages(std::string_view text);
Result<HistorySnapshot> read_snapshot(std::string_view text);
// Validates the whole snapshot as read_snapshot does, keeping only its counts.
Result<SnapshotCounts> read_snapshot_counts(std::string_view text);

// ---- Files (store.cpp) ----

// Held exclusively while a project directory is removed, shared while a chat file is written
// (write_chat and the restore), so that no chat lands in a project that is being deleted.
std::shared_mutex& project_tree_mutex();

// Creates the directory and its missing parents with mode 0700; existing components are followed
// and accepted when they are directories.
std::error_code make_private_dir_all(const std::filesystem::path& dir);
// Narrows a store directory made by an earlier release to 0700, when it is a real directory of
// ours that others could enter.
void keep_private(const std::filesystem::path& dir);

bool exists_following(const std::filesystem::path& p);
bool is_dir_following(const std::filesystem::path& p);
// Entry names in the order the directory yields them, without "." and "..".
std::expected<std::vector<std::string>, std::error_code> list_dir(const std::filesystem::path& dir);
bool has_json_extension(std::string_view file_name);

// A growable byte buffer in a mapping of its own, with transparent huge pages where the system
// offers them and its pages filled in bulk. The snapshot pass reads and writes tens of megabytes,
// and touching that much fresh memory one small page at a time costs more than the work done on
// it. Throws std::bad_alloc when no memory can be mapped.
class Bytes {
 public:
  Bytes() = default;
  ~Bytes();
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  void reserve(std::size_t capacity);
  void append(std::string_view bytes);
  Bytes& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room for `n` more bytes at the end; commit(k) then keeps the first k of them.
  char* room(std::size_t n);
  void commit(std::size_t k) { size_ += k; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The whole file into a Bytes buffer, for files of many megabytes.
Result<Bytes> read_large_file(const std::filesystem::path& p);

// The whole file; `as_text` also refuses bytes that are not UTF-8.
Result<std::string> read_whole_file(const std::filesystem::path& p, bool as_text);

// A durable, owner-only write through a temporary file named `temp`; errors carry only the
// system's reason, for callers to prefix with their own words. `renaming` tells a failure of
// the rename from one of writing.
struct WriteFailure {
  bool renaming = false;
  std::string reason;
};
std::expected<void, WriteFailure> write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                                     const std::filesystem::path& temp);
// A temporary name beside `target` that no other writer uses.
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

std::shared_ptr<std::recursive_mutex> chat_mutex(std::string_view chat_id);

// ---- History commands (history.cpp) ----

Result<nlohmann::ordered_json> history_snapshots_answer();
Result<nlohmann::ordered_json> integrity_check_answer();
Result<nlohmann::ordered_json> history_restore_answer(const std::string& date, bool include_projects);

// The reason text of an errno value.
std::string reason_of(std::error_code ec);

}  // namespace orrivel::chats::detail
