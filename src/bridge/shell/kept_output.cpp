/*
 * Decides, while a command writes, whether its output stays in memory or goes to a private file,
 * and builds the text that is shown for it. A StreamKeeper counts and buffers chunks in feed(),
 * switches to a file once the inline limit is passed, and in finish() joins head, notice and tail.
 * The keepers of one run share a KeptRunDir, so the first that needs a file creates the folder and
 * the other reuses it. The first file error is remembered and comes out of finish(), not out of
 * feed().
 */
#include "bridge/shell/kept_output.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "bridge/codec.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel {
namespace stdfs = std::filesystem;
namespace {

// Kept output often holds secrets a command printed: owner-only, whatever the umask.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

ErrorRecord create_error(const stdfs::path& p, std::error_code ec) {
  return error_of_kind("io_error", "create " + path_text(p) + ": " + ec.message());
}

// An existing entry is accepted, but lstat does not follow links, so a symbolic link at this place
// is refused as not a directory. The mode is reset only on a folder this user owns, and a failing
// chmod is ignored.
std::error_code make_private_dir(const stdfs::path& dir) {
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if ((st.st_mode & 07777) != kDirMode && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), kDirMode);
  return {};
}

// Best effort: an unreadable base or entry is passed over and never fails the run. An entry
// exactly 604800 seconds old stays, one of 604801 goes, and one dated in the future is left alone.
void prune(const stdfs::path& base) {
  std::error_code ec;
  stdfs::directory_iterator it(base, ec), end;
  if (ec) return;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_mtime > now) continue;
    if (now - st.st_mtime > kKeptOutputMaxAgeSecs) (void)remove_path_tree(it->path());
  }
}

Result<stdfs::path> run_dir(KeptRunDir& slot) {
  if (slot.dir) return *slot.dir;
  auto state = state_dir();
  if (!state) return fail(error_of_kind("no_home", "no HOME/USERPROFILE to keep command output under"));
  // Owner-only like every folder of the data directory, whatever the umask.
  if (std::error_code ec = make_dir_all(*state)) return fail(create_error(*state, ec));
  stdfs::path base = *state / "shell-output";
  if (auto made = make_private_dir(base)) return fail(create_error(base, made));
  prune(base);
  stdfs::path dir = base / uuid_v4();
  if (auto made = make_private_dir(dir)) return fail(create_error(dir, made));
  // The slot is filled only after every step succeeded, so after a failure the other stream makes
  // its own attempt.
  slot.dir = dir;
  return dir;
}

std::string notice(std::uint64_t omitted, std::uint64_t len, std::string_view name, const std::string& path) {
  return fmt::format("\n… {} of {} bytes omitted here; the complete {} is at {} — read it with files.read (offset/limit) "
                     "or files.search …\n",
                     omitted, len, name, path);
}

}  // namespace

std::error_code remove_path_tree(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
  return ec;
}

void StreamKeeper::feed(std::string_view chunk) {
  total_ += chunk.size();
  // One byte beyond the head's bound is kept, so that finish() can see whether the cut falls
  // inside a character.
  if (head_.size() <= kKeptHeadBytes) head_.append(chunk.substr(0, kKeptHeadBytes + 1 - head_.size()));
  tail_.append(chunk);
  // The tail may grow to 163840 bytes before it is cut back to its last 81920, which spares moving
  // the buffer on every chunk.
  if (tail_.size() > 2 * kKeptTailBytes) tail_.erase(0, tail_.size() - kKeptTailBytes);
  if (!file_path_ && !error_) {
    if (total_ <= kKeptInlineLimit) {
      short_.append(chunk);
      return;
    }
    // This chunk crossed the limit: a total of 98304 is still inline, 98305 is not. The earlier
    // bytes sit in short_ without this chunk, so they must be written first to keep the file in
    // order.
    open_file();
    write_file(short_);
    short_.clear();
    short_.shrink_to_fit();
    write_file(chunk);
    return;
  }
  write_file(chunk);
}

void StreamKeeper::open_file() {
  auto dir = run_dir(slot_);
  if (!dir) {
    error_ = dir.error();
    return;
  }
  stdfs::path path = *dir / (name_ + ".log");
  file_path_ = path;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  file_ = fs::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (file_.get() < 0)
    error_ = error_of_kind("io_error", "keep the complete " + name_ + " at " + path_text(path) + ": " + errno_text(errno));
}

void StreamKeeper::write_file(std::string_view bytes) {
  if (error_ || file_.get() < 0) return;
  if (int e = fs::write_all(file_.get(), bytes))
    error_ = error_of_kind("io_error", "keep the complete " + name_ + " at " + path_text(*file_path_) + ": " + errno_text(e));
}

// May run twice on a short stream: the first call leaves short_ untouched, so after keep_whole()
// the second can still write it all to the file.
Result<KeptStream> StreamKeeper::finish() {
  const bool is_short = total_ <= kKeptInlineLimit;
  if (is_short && !keep_whole_) return KeptStream{text::lossy_utf8(short_), false, std::nullopt};
  if (is_short && !file_path_ && !error_) {
    open_file();
    write_file(short_);
  }
  if (error_) return fail(*error_);
  file_.reset();

  // The head ends before the character that straddles its bound; the tail starts at the first
  // whole character of its last bytes (never inside the head, which a short stream's could reach).
  std::size_t h = std::min(kKeptHeadBytes, head_.size());
  while (h > 0 && h < head_.size() && is_continuation(static_cast<unsigned char>(head_[h]))) --h;
  // For 100000 ASCII bytes the head ends at 16384 and the tail starts at 100000 - 81920 = 18080,
  // so 1696 bytes are omitted. For a kept short stream of 50000 the tail would start at 0; the
  // maximum with h moves it to 16384, and nothing is omitted or shown twice.
  const std::uint64_t tail_origin = total_ - tail_.size();
  std::uint64_t tail_start = std::max<std::uint64_t>(total_ - std::min<std::uint64_t>(total_, kKeptTailBytes), h);
  std::string_view tail = std::string_view(tail_).substr(static_cast<std::size_t>(tail_start - tail_origin));
  std::size_t t = 0;
  while (t < tail.size() && is_continuation(static_cast<unsigned char>(tail[t]))) ++t;
  // Continuation bytes skipped at the front of the tail count as omitted in the notice.
  tail_start += t;
  std::string path = path_text(*file_path_);

  KeptStream kept;
  kept.text = text::lossy_utf8(std::string_view(head_).substr(0, h));
  kept.text += notice(tail_start - h, total_, name_, path);
  kept.text += text::lossy_utf8(tail.substr(t));
  kept.truncated = true;
  kept.path = std::move(path);
  return kept;
}

Result<KeptStream> keep_stream_output(std::string_view bytes, std::string_view name, KeptRunDir& slot) {
  StreamKeeper keeper(std::string(name), slot);
  // Feeding in pieces lets the tail be trimmed on the way instead of copying the whole input into
  // it. Empty input feeds nothing and gives an empty inline text.
  for (std::size_t at = 0; at < bytes.size(); at += 65536) keeper.feed(bytes.substr(at, 65536));
  return keeper.finish();
}

}  // namespace orrivel
