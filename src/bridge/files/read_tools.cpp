// files.read, files.list and files.search, and the admission of the kept command output.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/files.h"
#include "bridge/files/internal.h"
#include "bridge/files/tools.h"
#include "bridge/text.h"

namespace orrivel::files {
namespace stdfs = std::filesystem;
using detail::errno_code;
using nlohmann::ordered_json;

namespace {

// nlohmann's dump throws when a string is not valid UTF-8. Catching that here turns it into an
// ordinary io_error result, so the tools below can return through this function without an
// exception escaping to their caller.
Result<ordered_json> serialized(ordered_json value) {
  // Building an ordered_json from valid UTF-8 cannot fail, and every text here has gone through
  // the lossy decoder; the dump below proves it before the value leaves the executor.
  try {
    (void)value.dump();
  } catch (const std::exception& e) {
    return fail("io_error", std::string("serialize outcome: ") + e.what());
  }
  return value;
}

// ---- The walk ----

enum class Visit { descend, skip, stop };

// What the visitor gets for one directory entry. st describes the entry itself, not what a link
// points to, and it stays zeroed when stat_ok is false, so check stat_ok before reading a type or
// a size from it.
struct WalkEntry {
  stdfs::path path;
  std::string name;
  struct stat st {};
  bool stat_ok = false;
  std::uint64_t depth = 0;  // 1 for the root's own entries
};

// Depth first in pre-order, each directory in the order the kernel lists it, never following a
// link below the root; directories are entered through descriptors relative to their parent, so
// a directory swapped for a link during the walk is refused by the kernel. Entries that cannot be
// read are skipped.
class Walker {
 public:
  Walker(std::uint64_t max_depth, std::function<Visit(const WalkEntry&)> visit)
      : max_depth_(max_depth), visit_(std::move(visit)) {}

  // The root is opened without O_NOFOLLOW, so it may itself be a link to a directory; links are
  // refused from the next level down. The root is never passed to the visitor, which first sees
  // the root's own entries at depth 1.
  void run(const stdfs::path& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    walk(fd, root, 1);
  }

 private:
  // Takes ownership of dir_fd. Returns false when the walk stops.
  bool walk(int dir_fd, const stdfs::path& dir_path, std::uint64_t depth) {
    // On success the stream owns dir_fd and closedir releases it, so a separate close is right
    // only when fdopendir fails. That failure returns true: one unreadable directory is passed
    // over and the walk goes on with its siblings.
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      ::close(dir_fd);
      return true;
    }
    bool go_on = true;
    while (go_on) {
      errno = 0;
      dirent* d = ::readdir(dir);
      if (d == nullptr) break;
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      WalkEntry entry;
      entry.name = std::string(name);
      entry.path = dir_path / entry.name;
      entry.depth = depth;
      entry.stat_ok = ::fstatat(::dirfd(dir), d->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0;
      const Visit v = visit_(entry);
      // stop has to end the whole walk, not just this directory. The false travels back through
      // go_on in each enclosing call, and every level still reaches its own closedir.
      if (v == Visit::stop) {
        go_on = false;
        break;
      }
      // The visitor has already seen the entry, so a directory at the depth limit is reported but
      // not entered. With max_depth 1 the root's entries are visited and nothing beneath them;
      // with 2, the contents of its subdirectories as well. A visitor may answer descend for a
      // plain file, since the type is tested here.
      if (v != Visit::descend || !entry.stat_ok || !S_ISDIR(entry.st.st_mode) || depth >= max_depth_) continue;
      int child = ::openat(::dirfd(dir), d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      // The parent's stream stays open during the recursion because the child was opened relative
      // to it. A walk therefore holds one descriptor per level, which max_depth_ bounds.
      go_on = walk(child, entry.path, depth + 1);
    }
    ::closedir(dir);
    return go_on;
  }

  std::uint64_t max_depth_;
  std::function<Visit(const WalkEntry&)> visit_;
};

// Decides whether the list and search walks may show an entry. Both answer a refusal with skip, so
// a protected directory is neither reported nor entered. Kept command output is tested first
// because it is admitted even where the general classification would refuse it.
bool entry_admitted(const stdfs::path& path) {
  if (is_kept_output_path(path)) return true;
  return !classify_protected_path(path).has_value();
}

// Opens a file for one of the reading tools: the verified open, with the protected check of the
// reading tools on the path the kernel reports.
Result<fs::UniqueFd> open_for_reading(const stdfs::path& path) {
  fs::UniqueFd fd = TRY(open_verified_file(path, false));
  // The name may lead somewhere else by the time it is opened, so the protected check is repeated
  // on the path of the descriptor actually held. Checking the argument again would say nothing
  // about the file about to be read.
  const stdfs::path opened = TRY(verify_fd_identity(fd.get()));
  TRY(check_protected_read_path(opened));
  return fd;
}

// Splits streamed bytes into lines the standard way ("\n" or "\r\n" end a line, a lone "\r"
// stays) and hands each finished line to `line` with its bytes, or none when the line was
// longer than `keep` bytes and was not kept. `keep` is asked again at the start of each line.
class LineSplitter {
 public:
  LineSplitter(std::function<std::size_t(std::uint64_t)> keep,
               std::function<void(std::uint64_t, const std::string*)> line)
      : keep_(std::move(keep)), line_(std::move(line)) {}

  // A chunk may end anywhere in a line. Without a newline the piece stays in buffer_ and the next
  // call continues the same line, so "ab" followed by "c\r\n" yields one line, "abc". A "\r" and
  // "\n" split between two chunks are also joined correctly, because the "\r" is dropped in
  // finish, not here.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!open_) start();
      const std::size_t nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      take(piece);
      if (nl == std::string_view::npos) return;
      finish(true);
      bytes.remove_prefix(nl + 1);
    }
  }
  // Call once after the last chunk, or a final line without a newline is never delivered. Text
  // that ends in a newline has no open line left, so "a\nb" and "a\nb\n" both count as two lines.
  void end() {
    if (open_) finish(false);
  }
  std::uint64_t count() const { return number_; }

 private:
  void start() {
    open_ = true;
    ++number_;
    // One spare byte for the "\r" of a "\r\n" ending.
    const std::size_t k = keep_(number_);
    // With keep 10 the limit is 11, enough for ten bytes and a "\r". An 11-byte line without a
    // "\r" is therefore delivered too, so the receiver must check the length again. A keep of 0
    // stores nothing and the line is merely counted.
    limit_ = k == 0 ? 0 : k + 1;
    buffer_.clear();
    overflow_ = k == 0;
  }
  void take(std::string_view piece) {
    if (overflow_) return;
    if (buffer_.size() + piece.size() > limit_) {
      // Once a line is too long its bytes are released and the rest of it is ignored up to the
      // newline, so one huge line cannot make the buffer grow with it.
      overflow_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      return;
    }
    buffer_.append(piece);
  }
  void finish(bool newline) {
    open_ = false;
    if (overflow_) {
      line_(number_, nullptr);
      return;
    }
    if (newline && !buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
    line_(number_, &buffer_);
  }

  std::function<std::size_t(std::uint64_t)> keep_;
  std::function<void(std::uint64_t, const std::string*)> line_;
  std::uint64_t number_ = 0;
  bool open_ = false;
  bool overflow_ = false;
  std::size_t limit_ = 0;
  std::string buffer_;
};

// Numbers lines the same way as LineSplitter, with no extra empty line after a final newline, so a
// line number from files.search can be used as an offset for files.read. The views point into
// text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// decode_next moves pos past the scalar it reads, so keep becomes the offset just after the last
// visible one: "a b  " gives 3 and returns "a b". Text that is all white space leaves keep at 0
// and returns an empty view.
std::string_view trim_end_white(std::string_view s) {
  // Walk forward keeping the end of the last non-white scalar.
  std::size_t pos = 0, keep = 0;
  while (pos < s.size()) {
    const char32_t c = text::decode_next(s, pos);
    if (!text::is_white_space(c)) keep = pos;
  }
  return s.substr(0, keep);
}

constexpr std::string_view kIgnoredSearchDirectories[] = {
    ".git",        "node_modules", "target",         "dist",   "build",   ".next",   ".venv",  "venv",
    "__pycache__", ".mypy_cache",  ".pytest_cache", ".cargo", ".rustup", "Library", "AppData"};

}  // namespace

// Tells whether a path lies in the kept command output of one of the home roots. False is not a
// refusal in itself: the callers then apply the ordinary protected-path rules.
bool is_kept_output_path(const stdfs::path& path) {
  const stdfs::path lexical = normalize_lexically(path);
  const auto canonical = canonicalize_allowing_missing(lexical);
  if (!canonical) return false;
  bool lexical_inside = false, canonical_inside = false;
  std::optional<stdfs::path> rest;
  for (const stdfs::path& root : home_roots()) {
    const stdfs::path base = root / ".orrivel-studio" / "shell-output";
    // Each base is tried as written and with its links resolved, so a home directory that is
    // reached through a link matches in either spelling.
    const stdfs::path bases[] = {normalize_lexically(base), resolve_or_normalize(base)};
    for (const stdfs::path& b : bases) {
      if (!lexical_inside && path_within(lexical, b)) {
        lexical_inside = true;
        rest = lexical.lexically_relative(b);
      }
      if (path_within(*canonical, b)) canonical_inside = true;
    }
  }
  // Both views must lie inside. A link in the output folder that points elsewhere fails the
  // canonical test, and a link elsewhere that points into the folder fails the lexical one.
  if (!lexical_inside || !canonical_inside) return false;
  // What lies below keeps its own protection (a ".git" or a ".ssh" copied in there).
  return !rest || rest->empty() || *rest == "." || !classify_protected_component(*rest).has_value();
}

Status check_protected_read_path(const stdfs::path& path) {
  if (is_kept_output_path(path)) return {};
  return check_protected_path(path);
}

// ---- files.read ----

Result<ordered_json> files_read_tool(const HostPin& pin, std::string_view path_arg,
                                     std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  TRY(local_tool_host::verify_host_pin(pin));
  const stdfs::path path = TRY(resolve_tool_path(path_arg));
  TRY(check_protected_read_path(path));
  const std::string shown = display_path(path);
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode))
    return fail("is_a_directory", shown + " is a directory. Use files.list to inspect it.");
  fs::UniqueFd fd = TRY(open_for_reading(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(file_io_error(path, errno_code(errno)));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  std::uint64_t first = offset.value_or(1);
  if (first == 0) first = 1;
  // The last line wanted; none means to the end.
  std::optional<std::uint64_t> last;
  // Offset 41 with limit 20 gives last = 60. A limit of 0 gives last = first - 1, an empty window.
  // If the sum wraps, last lands below first - 1 and the next line turns it into "to the end";
  // limit 0 sits exactly at that bound and is left alone.
  if (limit) last = *limit == 0 ? first - 1 : first + *limit - 1;
  if (last && *last < first - 1) last = UINT64_MAX;  // overflow

  std::string content;
  std::uint64_t taken = 0;
  bool cut = false;    // the byte cap ended the window
  bool closed = false;  // no further line may be taken
  auto in_window = [&](std::uint64_t n) { return n >= first && (!last || n <= *last); };
  LineSplitter splitter(
      [&](std::uint64_t n) -> std::size_t {
        // Lines outside the window, or after the cap was hit, are counted without being stored.
        // Reading still goes on to the end of the file, since totalLines needs the full count.
        if (closed || !in_window(n)) return 0;
        return kReadWindowMaxBytes - content.size();
      },
      [&](std::uint64_t n, const std::string* raw) {
        if (closed || !in_window(n)) return;
        // Decoding never shrinks, so a line too long to keep raw is too long decoded.
        std::string line = raw == nullptr ? std::string() : text::lossy_utf8(*raw);
        // The test is >= because the newline added below needs a byte too, so content never
        // exceeds the cap. The line that does not fit is left out whole, and closed keeps a
        // shorter later line from being taken after the gap.
        if (raw == nullptr || content.size() + line.size() >= kReadWindowMaxBytes) {
          cut = true;
          closed = true;
          return;
        }
        content += line;
        content += '\n';
        ++taken;
      });

  std::vector<char> buffer(65536);
  std::uint64_t read_total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_io_error(path, errno_code(errno)));
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    // The NUL probe covers the first kBinaryProbeBytes of the file, not of each chunk. Reads may
    // be short, so the part still to be probed is worked out from read_total.
    if (read_total < kBinaryProbeBytes) {
      const std::string_view probe = chunk.substr(0, kBinaryProbeBytes - read_total);
      if (probe.find('\0') != std::string_view::npos)
        return fail("binary_file", shown + " is not a text file (" + std::to_string(size) +
                                       " bytes). Reading it would return nothing useful.");
    }
    read_total += static_cast<std::uint64_t>(n);
    splitter.feed(chunk);
  }
  splitter.end();
  fd.reset();

  const std::uint64_t total = splitter.count();
  // An empty file has no valid offset at all, so it returns empty content for any offset instead
  // of an error.
  if (first > total && total != 0)
    return fail("invalid_args", "offset " + std::to_string(first) + " is past the end of " + shown + ", which has " +
                                    std::to_string(total) + " line(s)");
  const std::uint64_t window_end = last ? std::min(*last, total) : total;
  ordered_json out;
  out["path"] = shown;
  out["content"] = std::move(content);
  out["lines"] = taken;
  out["totalLines"] = total;
  out["firstLine"] = first;
  out["bytes"] = size;
  // Says that lines remain after the window, not that lines before it were left out. In a 100-line
  // file, offset 41 with limit 20 ends at 60 and is truncated; offset 81 with limit 50 ends at 100
  // and is not, unless the byte cap cut it.
  out["truncated"] = window_end < total || cut;
  return serialized(std::move(out));
}

// ---- files.list ----

Result<ordered_json> files_list_tool(const HostPin& pin, std::string_view path_arg, std::optional<std::uint64_t> depth) {
  TRY(local_tool_host::verify_host_pin(pin));
  const stdfs::path root = TRY(resolve_tool_path(path_arg));
  TRY(check_protected_read_path(root));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail(file_io_error(root, errno_code(errno)));
  if (!S_ISDIR(st.st_mode)) return fail("not_a_directory", display_path(root) + " is a file. Use files.read.");
  const std::uint64_t max_depth = std::clamp<std::uint64_t>(depth.value_or(1), 1, kListMaxDepth);

  ProtectedPathScope classification;
  ordered_json entries = ordered_json::array();
  bool truncated = false;
  Walker walker(max_depth, [&](const WalkEntry& e) {
    if (!entry_admitted(e.path)) return Visit::skip;
    // Tested when a further admitted entry turns up, so a directory with exactly kListEntryCap
    // entries is reported complete.
    if (entries.size() >= kListEntryCap) {
      truncated = true;
      return Visit::stop;
    }
    ordered_json item;
    item["name"] = text::lossy_utf8(e.name);
    item["path"] = display_path(e.path);
    // An entry that could not be examined is still listed, as a "file" of 0 bytes. Anything that
    // is neither a directory nor a link is also called "file".
    item["kind"] = !e.stat_ok               ? "file"
                   : S_ISDIR(e.st.st_mode) ? "dir"
                   : S_ISLNK(e.st.st_mode) ? "symlink"
                                           : "file";
    item["bytes"] = e.stat_ok ? static_cast<std::uint64_t>(e.st.st_size) : 0;
    entries.push_back(std::move(item));
    return Visit::descend;
  });
  walker.run(root);

  ordered_json out;
  out["path"] = display_path(root);
  // Taken before the move, after which entries no longer holds a dependable size.
  const std::size_t count = entries.size();
  out["entries"] = std::move(entries);
  out["count"] = count;
  out["truncated"] = truncated;
  return serialized(std::move(out));
}

// ---- files.search ----

Result<ordered_json> files_search_tool(const HostPin& pin, const FilesSearchRequest& request) {
  TRY(local_tool_host::verify_host_pin(pin));
  if (text::trim(request.query).empty()) return fail("invalid_args", "query is empty");
  const stdfs::path root = TRY(resolve_tool_path(request.path));
  TRY(check_protected_read_path(root));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail(file_io_error(root, errno_code(errno)));
  if (!S_ISDIR(st.st_mode))
    return fail("not_a_directory", display_path(root) + " is a file, not a directory to search");
  const std::uint64_t limit = std::clamp<std::uint64_t>(request.maxResults.value_or(kSearchDefaultResults), 1,
                                                        kSearchMaxResults);
  // Trimming serves just the emptiness test above; the needle keeps its surrounding spaces, so a
  // query of " x" matches only where a space comes before the x.
  const std::string needle = request.caseSensitive ? request.query : text::to_lower_full(request.query);
  std::string suffix;
  if (request.suffix) {
    // "*.cpp" and ".cpp" both become ".cpp", while a bare "*" becomes empty and filters nothing.
    // The name comparison ignores case even when the query is case sensitive.
    std::string_view s = text::trim(*request.suffix);
    while (!s.empty() && s.front() == '*') s.remove_prefix(1);
    suffix = text::to_lower_full(s);
  }

  ProtectedPathScope classification;
  ordered_json matches = ordered_json::array();
  std::uint64_t scanned = 0;
  bool truncated = false;
  Walker walker(kSearchMaxDepth, [&](const WalkEntry& e) {
    if (!entry_admitted(e.path)) return Visit::skip;
    if (!e.stat_ok) return Visit::skip;
    if (S_ISDIR(e.st.st_mode)) {
      // Names are compared exactly, and just for directories met during the walk. A search started
      // inside "build" still works, because the root never reaches this visitor.
      if (!request.includeIgnored)
        for (std::string_view ignored : kIgnoredSearchDirectories)
          if (e.name == ignored) return Visit::skip;
      return Visit::descend;
    }
    if (!S_ISREG(e.st.st_mode)) return Visit::skip;
    if (!suffix.empty() && !text::to_lower_full(e.name).ends_with(suffix)) return Visit::skip;
    auto fd = open_for_reading(e.path);
    if (!fd) return Visit::skip;
    // The size is taken from the open descriptor, since the file may have been replaced after the
    // walk examined its name.
    struct stat fst {};
    if (::fstat(fd->get(), &fst) != 0 || static_cast<std::uint64_t>(fst.st_size) > kSearchFileMaxBytes)
      return Visit::skip;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(fst.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Visit::skip;
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      // A file that grew past the cap since the check is not searched either.
      if (bytes.size() > kSearchFileMaxBytes) return Visit::skip;
    }
    if (std::string_view(bytes).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) return Visit::skip;
    ++scanned;
    const std::string decoded = text::lossy_utf8(bytes);
    std::uint64_t number = 0;
    for (std::string_view line : split_lines(decoded)) {
      ++number;
      const bool hit = request.caseSensitive ? line.find(needle) != std::string_view::npos
                                             : text::to_lower_full(line).find(needle) != std::string::npos;
      if (!hit) continue;
      // The limit is checked on the next hit, before it is stored: with limit 50, exactly 50 hits
      // are not truncated, and a 51st sets the flag and ends the walk. A line counts once however
      // often the needle occurs in it.
      if (matches.size() >= limit) {
        truncated = true;
        return Visit::stop;
      }
      std::string_view shown = trim_end_white(line);
      std::string text_out;
      if (text::scalar_count(shown) > kMatchTextMaxScalars) {
        text_out = std::string(text::cut_scalars(shown, kMatchTextMaxScalars)) + "…";
      } else {
        text_out = std::string(shown);
      }
      ordered_json m;
      m["path"] = display_path(e.path);
      m["line"] = number;
      m["text"] = std::move(text_out);
      matches.push_back(std::move(m));
    }
    return Visit::skip;
  });
  walker.run(root);

  ordered_json out;
  out["query"] = text::lossy_utf8(request.query);
  out["root"] = display_path(root);
  const std::size_t count = matches.size();
  out["matches"] = std::move(matches);
  out["count"] = count;
  out["filesScanned"] = scanned;
  out["truncated"] = truncated;
  return serialized(std::move(out));
}

}  // namespace orrivel::files
