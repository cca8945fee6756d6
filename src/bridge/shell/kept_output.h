// What a command's output stream becomes in the run's outcome: the whole text when it is short,
// else its head and tail around a notice, with the complete bytes kept in a file under
// ~/.orrivel-studio/shell-output/<run>/<stream>.log for the file tools to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/fsutil.h"

namespace orrivel {

inline constexpr std::size_t kKeptInlineLimit = 98304;
inline constexpr std::size_t kKeptHeadBytes = 16384;
inline constexpr std::size_t kKeptTailBytes = 81920;
inline constexpr std::int64_t kKeptOutputMaxAgeSecs = 604800;

struct KeptStream {
  std::string text;  // valid UTF-8
  bool truncated = false;
  std::optional<std::string> path;  // exactly when truncated
};

// The run directory of one run, made by its first long stream and shared by both streams.
struct KeptRunDir {
  std::optional<std::filesystem::path> dir;
};

// Takes one stream chunk by chunk as the command writes it. Memory stays bounded: the bytes are
// held only while the stream is short; once it passes the inline limit they go to the stream's
// file as they come, and only the head and the last tail bytes stay in memory.
class StreamKeeper {
 public:
  StreamKeeper(std::string name, KeptRunDir& slot) : name_(std::move(name)), slot_(slot) {}
  StreamKeeper(const StreamKeeper&) = delete;
  StreamKeeper& operator=(const StreamKeeper&) = delete;

  void feed(std::string_view chunk);
  std::uint64_t total_bytes() const noexcept { return total_; }
  // The inline text, or the first error of keeping the file ("no_home", "io_error").
  Result<KeptStream> finish();
  // Keeps a short stream in its file as well, for a caller that cannot deliver its inline text
  // whole; the text is then its head and tail around the notice like a long stream's. Called
  // after finish() gave the inline text, and followed by finish() again.
  void keep_whole() noexcept { keep_whole_ = true; }

 private:
  void open_file();
  void write_file(std::string_view bytes);

  std::string name_;
  KeptRunDir& slot_;
  std::uint64_t total_ = 0;
  bool keep_whole_ = false;
  std::string short_;  // the whole stream while it is short
  std::string head_;   // the first kKeptHeadBytes + 1 bytes
  std::string tail_;   // at least the last kKeptTailBytes bytes once long
  std::optional<std::filesystem::path> file_path_;
  fs::UniqueFd file_;
  std::optional<ErrorRecord> error_;
};

// The same for a stream held whole.
Result<KeptStream> keep_stream_output(std::string_view bytes, std::string_view name, KeptRunDir& slot);

// Removes a file, a link or a whole directory tree; the first error, or none.
std::error_code remove_path_tree(const std::filesystem::path& path);

}  // namespace orrivel
