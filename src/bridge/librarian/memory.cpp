/*
 * Keeps a small set of Markdown memory files in a "memory" directory under the state directory,
 * with one entry point that reads a file and one that appends to it. Both check the host pin
 * first, then turn the requested name into a path through resolve_memory_file, which accepts
 * listed names and creates the directory on the way. After opening, they test the descriptor
 * itself and go on only with a regular file. Text limits count decoded characters, while the limit
 * on a file's size counts bytes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/librarian.h"
#include "bridge/local_tool_host.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::librarian {
namespace {

namespace fsys = std::filesystem;

constexpr std::array<std::string_view, 9> kMemoryFileNames = {
    "profile.md", "user-profile.md", "preferences.md", "notes.md", "long-term.md",
    "persona.md", "anima.md",        "shadow.md",      "self.md"};
// A read starts at the file's first byte and has no offset, so text past this limit is reported
// through "truncated" instead of being returned.
constexpr std::uint64_t kMemoryReadMaxChars = 24000;
constexpr std::size_t kMemoryAppendMaxChars = 4000;
constexpr std::uint64_t kMemoryFileMaxBytes = 262144;

std::string memory_allowlist_text() {
  std::string out = "[";
  for (std::size_t i = 0; i < kMemoryFileNames.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + std::string(kMemoryFileNames[i]) + "\"";
  }
  return out + "]";
}

// Personal facts: the directory is owner-only when made here (an existing one is left as it is).
std::error_code make_private_dir(const fsys::path& dir) {
  // Creating first and looking only on EEXIST leaves no gap between a check and the creation.
  // EEXIST also arises for a plain file, hence the directory test below; stat follows links, so a
  // link to a directory is accepted.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return {err, std::generic_category()};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
  return {};
}

// A dangling link counts as absent, because stat looks at the link's target.
bool exists_following(const fsys::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The byte length of the first `max_chars` characters of `bytes`, and whether more characters
// follow (what comes after them is not looked at); an ill-formed sequence among them is refused
// with its description.
struct CharPrefix {
  std::size_t bytes = 0;
  std::size_t chars = 0;
  bool more = false;
};

// With "aéb" and a limit of 2, "a" brings bytes to 1 and "é" to 3; one byte remains, so the result
// is 3 bytes, 2 characters, more = true. Text that ends exactly at the limit leaves more false.
Result<CharPrefix> memory_char_prefix(std::string_view bytes, std::size_t max_chars, const std::string& path) {
  CharPrefix out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Tested before decoding, so a sequence cut off by the end of the caller's buffer does no harm
    // once the limit is reached.
    if (out.chars == max_chars) {
      out.more = true;
      return out;
    }
    const std::size_t start = pos;
    const char32_t c = text::decode_next(bytes, pos);
    // The decoder gives U+FFFD for broken input, but the text may also hold a genuine U+FFFD. The
    // genuine one is exactly the three bytes EF BF BD, and it is kept.
    const bool replaced = c == text::kReplacementCharacter &&
                          !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD");
    if (replaced) {
      const std::string_view up_to = bytes.substr(0, pos);
      return fail(io_failed_error("read " + path + ": " + text::utf8_error(up_to).value_or("invalid utf-8")));
    }
    ++out.chars;
    out.bytes = pos;
  }
  return out;
}

}  // namespace

Result<fsys::path> memory_dir() {
  const auto state = state_dir();
  if (!state) return fail(io_failed_error("neither HOME nor USERPROFILE set"));
  // The state directory has to exist first: make_private_dir creates a single level and would fail
  // with ENOENT.
  if (auto ec = make_dir_all(*state)) return fail(io_failed_error("mkdir memory: " + ec.message()));
  const fsys::path dir = *state / "memory";
  if (auto ec = make_private_dir(dir)) return fail(io_failed_error("mkdir memory: " + ec.message()));
  return dir;
}

Result<fsys::path> resolve_memory_file(std::string_view requested) {
  const std::string name(text::trim(requested));
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name.front() == '.')
    return fail(invalid_args_error("memory file name must be a bare allowlisted filename"));
  bool allowed = false;
  // The match is exact and case-sensitive: "Notes.md" is refused.
  for (std::string_view known : kMemoryFileNames) allowed = allowed || known == name;
  if (!allowed)
    return fail(invalid_args_error("memory file " + name + " is not allowlisted; allowed: " + memory_allowlist_text()));
  const fsys::path dir = TRY(memory_dir());
  // The fallback works in one direction and serves reads and appends alike: "profile.md" leads to
  // an existing user-profile.md only while profile.md itself is absent. With both present, each
  // name means its own file.
  if (name == "profile.md" && !exists_following(dir / "profile.md") && exists_following(dir / "user-profile.md"))
    return dir / "user-profile.md";
  return dir / name;
}

Result<nlohmann::json> memory_read_tool(const local_tool_host::HostPin& pin, std::string_view name,
                                        std::optional<std::uint64_t> max_chars) {
  TRY(local_tool_host::verify_host_pin(pin));
  const fsys::path path = TRY(resolve_memory_file(name));
  // No value gives 24000, 0 becomes 1 and 50000 becomes 24000.
  const std::uint64_t limit = std::clamp<std::uint64_t>(max_chars.value_or(kMemoryReadMaxChars), 1, kMemoryReadMaxChars);
  // This is also the complete answer for a file not yet written: a missing file is a normal
  // result, not an error.
  nlohmann::json out = {{"name", std::string(text::trim(name))}, {"exists", false}, {"chars", 0},
                        {"truncated", false}, {"content", ""}};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;

  // Links are followed, but only a regular file is read: a FIFO would hold the call and a device
  // such as /dev/zero never ends. Without blocking, so that neither can stall the open itself.
  const std::string shown = path.string();
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(io_failed_error("read " + shown + ": " + errno_text(errno)));
  // Asked of the descriptor, so the answer concerns the file actually opened even if the path was
  // replaced after the stat above.
  if (::fstat(fd.get(), &st) != 0) return fail(io_failed_error("read " + shown + ": " + errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(io_failed_error("read " + shown + ": not a regular file"));

  // One character past the limit tells whether there is more; a character is at most 4 bytes.
  const std::size_t cap = static_cast<std::size_t>(limit + 1) * 4;
  std::string bytes(cap, '\0');
  std::size_t have = 0;
  // One read may deliver less than asked for; only 0 means the end of the file.
  while (have < cap) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, cap - have);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(io_failed_error("read " + shown + ": " + errno_text(errno)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Without this the unused zero bytes would be counted as characters.
  bytes.resize(have);
  const CharPrefix prefix = TRY(memory_char_prefix(bytes, static_cast<std::size_t>(limit), shown));
  out["exists"] = true;
  // The number of characters returned, not the length of the whole file.
  out["chars"] = prefix.chars;
  out["truncated"] = prefix.more;
  out["content"] = bytes.substr(0, prefix.bytes);
  return out;
}

Result<nlohmann::json> memory_append_tool(const local_tool_host::HostPin& pin, std::string_view text_arg,
                                          std::optional<std::string_view> name_arg) {
  TRY(local_tool_host::verify_host_pin(pin));
  const std::string_view trimmed = text::trim(text_arg);
  if (trimmed.empty()) return fail(invalid_args_error("text is required"));
  // Measured on the trimmed text; the heading added below is not counted.
  if (text::scalar_count(trimmed) > kMemoryAppendMaxChars)
    return fail(invalid_args_error("text exceeds " + std::to_string(kMemoryAppendMaxChars) + " characters"));
  std::string name = "notes.md";
  // A blank name is treated like a missing one and leaves notes.md in place.
  if (name_arg && !text::trim(*name_arg).empty()) name = std::string(text::trim(*name_arg));
  const fsys::path path = TRY(resolve_memory_file(name));
  if (auto ec = make_private_dir(path.parent_path())) return fail(io_failed_error("mkdir parent: " + ec.message()));

  struct stat st {};
  const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::string block = "\n\n## " + std::to_string(now_secs()) + "Z\n\n" + std::string(trimmed) + "\n";
  // A file of 262100 bytes still takes a block of 44 bytes, reaching the limit exactly; 45 is
  // refused. The heading and line breaks count here.
  if (size + block.size() > kMemoryFileMaxBytes)
    return fail(invalid_args_error("memory file would exceed " + std::to_string(kMemoryFileMaxBytes) + " bytes"));

  const std::string shown = path.string();
  // O_APPEND puts each write at the current end, so text added by another writer since the stat is
  // not overwritten. The mode matters only when the file is created. O_NONBLOCK makes a FIFO
  // without a reader fail at once instead of waiting.
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return fail(io_failed_error("open " + shown + ": " + errno_text(errno)));
  if (::fstat(fd.get(), &st) != 0) return fail(io_failed_error("open " + shown + ": " + errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(io_failed_error("open " + shown + ": not a regular file"));
  if (const int err = fs::write_all(fd.get(), block); err != 0)
    return fail(io_failed_error("append " + shown + ": " + errno_text(err)));
  // "name" is the name asked for, while "path" shows the file written, which differs when
  // profile.md fell back. The path may hold bytes that are not UTF-8, which the JSON library
  // refuses to serialize, hence the lossy conversion.
  return nlohmann::json{{"name", name}, {"appendedChars", text::scalar_count(trimmed)}, {"path", text::lossy_utf8(shown)}};
}

}  // namespace orrivel::librarian
