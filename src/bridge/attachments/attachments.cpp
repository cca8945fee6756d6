/*
 * Stores chat attachments in per-turn folders below the user's state directory and reads small
 * text ones back for the agent. Saving decodes and size-checks the data, reduces name and turn to
 * path components, walks down to the folder by descriptors and creates the file relative to the
 * last one. Reading resolves the caller's path, requires it to lie below the resolved root, and
 * checks size and text before returning the content. Both share the root from `attachments_dir`
 * and the size error. The registration at the end turns the command's JSON into the argument
 * struct.
 */
#include "bridge/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bridge/codec.h"
#include "bridge/fsutil.h"
#include "bridge/paths.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::attachments {
namespace stdfs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string os_error(int e) { return errno_text(e) + " (os error " + std::to_string(e) + ")"; }

// Scans left to right without rescanning its own output, so "a...b" with ".." turned into "_"
// gives "a_.b". `from` must not be empty: the position advances by its length, and the loop would
// not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  return out;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  for (std::string_view e : endings)
    if (name.ends_with(e)) return true;
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Opens (creating owner-only when missing) one directory below `parent` without following a link.
Result<fs::UniqueFd> open_or_make_dir(int parent, const std::string& name, const stdfs::path& shown) {
  // EEXIST is accepted because the `openat` below decides what stands there: a link or a plain
  // file fails that open. The mode applies to a folder made here; an existing one keeps its own.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("io", "create_dir " + shown.string() + ": " + os_error(errno));
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("io", "create_dir " + shown.string() + ": " + os_error(errno));
  return fs::UniqueFd(fd);
}

// The folder root / turn as a descriptor: every level from the home directory down is entered
// without following links, so a turn folder swapped for a link cannot carry the file elsewhere.
Result<fs::UniqueFd> open_turn_folder(const stdfs::path& home, const std::string& turn, const stdfs::path& folder) {
  // The home directory itself may be a link: O_NOFOLLOW is left out here and applies from the
  // first level below.
  int raw = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return fail("io", "create_dir " + folder.string() + ": " + os_error(errno));
  fs::UniqueFd fd(raw);
  std::vector<std::string> names = {".orrivel-studio", "attachments"};
  // Must match the rule by which `attach_save_file` builds `folder`, or the reported path would
  // differ from where the file is.
  if (!turn.empty() && turn != ".") names.push_back(turn);
  for (const std::string& name : names) fd = TRY(open_or_make_dir(fd.get(), name, folder));
  return fd;
}

// The tag goes before the last extension: "notes.tar.gz" becomes "notes.tar-1a2b3c4d.gz". It adds
// nine bytes, so a cleaned name of 200 bytes grows to 209.
std::string suffixed_name(const std::string& name) {
  const std::string tag = "-" + uuid_v4_simple().substr(0, 8);
  const stdfs::path p(name);
  const std::string stem = p.stem().string();
  const std::string ext = p.extension().string();  // with its dot, or empty
  if (stem.empty()) return name + tag;
  return stem + tag + ext;
}

}  // namespace

Result<stdfs::path> attachments_dir() {
  auto state = state_dir();
  if (!state) return fail("io", "could not resolve HOME / USERPROFILE");
  return *state / "attachments";
}

// The MiB figure is a whole-number division: 26214400 / 1048576 gives 25.
ErrorRecord attachment_too_large_error(std::uint64_t size, std::uint64_t cap) {
  return {"too_large", "attachment is " + std::to_string(size) + " bytes (max " + std::to_string(cap) + " bytes / " +
                           std::to_string(cap / 1048576) + " MiB). Trim it down or share the file via path instead."};
}

// Separators are replaced before "..", and outer dots go last: " ../notes.txt" is trimmed to
// "../notes.txt", then becomes ".._notes.txt" and finally "__notes.txt".
std::string clean_attachment_name(std::string_view filename) {
  std::string name(text::trim(text::lossy_utf8(filename)));
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  name = replace_all(std::move(name), "..", "_");
  std::string kept;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = text::decode_next(name, pos);
    // Drops the control characters 0 to 31 and 127 to 159. The test is on code points, not bytes,
    // because UTF-8 continuation bytes of ordinary characters can also fall in 128 to 159.
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    text::append_utf8(kept, c);
  }
  // Dropping controls can expose spaces at the ends, hence a second trim before the dots are
  // removed.
  std::string_view v = text::trim(kept);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  // Reached by a name such as "." or one of spaces alone; the random part keeps two such uploads
  // apart.
  if (v.empty()) return "attachment-" + uuid_v4();
  return std::string(text::cut_bytes(v, kMaxNameBytes));
}

std::string_view attachment_kind(std::string_view mime_in, std::string_view name_in) {
  const std::string mime = ascii_lower(mime_in);
  const std::string name = text::to_lower_full(name_in);
  // Either clue is enough and images are tested first, so "text/plain" with "shot.png" is an
  // image. An empty MIME type leaves the choice to the extension.
  if (mime.starts_with("image/") || ends_with_any(name, {".png", ".jpg", ".jpeg", ".gif", ".webp"})) return "image";
  if (mime.starts_with("text/") ||
      ends_with_any(name, {".md", ".txt", ".csv", ".json", ".log", ".yml", ".yaml", ".toml"}))
    return "text";
  return "binary";
}

Result<ordered_json> attach_save_file(const AttachSaveFileArgs& args) {
  auto decoded = base64_decode(args.dataB64);
  if (!decoded) return fail("invalid", "base64 decode failed: " + decoded.error().message);
  const std::vector<std::uint8_t>& bytes = *decoded;
  if (bytes.empty()) return fail("invalid", "attachment is empty (zero bytes)");
  // The limit applies to the decoded bytes; the base64 text that carries them is about a third
  // longer.
  if (bytes.size() > kMaxStoredBytes) return fail(attachment_too_large_error(bytes.size(), kMaxStoredBytes));

  const std::string name = clean_attachment_name(args.filename);
  // An absent turn is filed under "loose", whereas an empty one or "." puts the file directly in
  // the attachments folder.
  std::string turn = args.turnId.value_or("loose");
  for (char& c : turn)
    if (c == '/' || c == '\\') c = '_';
  // Separators are already replaced, so "../x" arrives here as ".._x" and leaves as "__x".
  turn = replace_all(std::move(turn), "..", "_");
  // A NUL cannot name a folder; it is turned like the separators so the folder stays one name.
  for (char& c : turn)
    if (c == '\0') c = '_';

  const stdfs::path root = TRY(attachments_dir());
  const stdfs::path home = *home_dir();
  const stdfs::path folder = turn.empty() || turn == "." ? root : root / turn;
  fs::UniqueFd dir = TRY(open_turn_folder(home, turn, folder));

  // Created new and never through a link; a name taken (by a file or a dangling link) gets the
  // suffix once, and a suffixed name taken too is an error rather than an overwrite.
  std::string stored = name;
  int raw = ::openat(dir.get(), stored.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0 && errno == EEXIST) {
    stored = suffixed_name(name);
    raw = ::openat(dir.get(), stored.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  // This path serves the messages and the result; the file itself is opened by name relative to
  // `dir`.
  const stdfs::path target = folder / stored;
  if (raw < 0) return fail("io", "write " + target.string() + ": " + os_error(errno));
  fs::UniqueFd file(raw);
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The exclusive create means the name was new, so a failed write is undone by removing it and
  // leaves no partial attachment behind.
  if (const int e = fs::write_all(file.get(), content); e != 0) {
    ::unlinkat(dir.get(), stored.c_str(), 0);
    return fail("io", "write " + target.string() + ": " + os_error(e));
  }

  ordered_json out;
  out["path"] = target.string();
  out["size"] = bytes.size();
  // Judged from the cleaned name, so a collision suffix plays no part.
  out["kind"] = attachment_kind(args.mime.value_or(""), name);
  const std::string home_text = home.string();
  const std::string path_text = target.string();
  // With home "/home/u", "/home/u/.orrivel-studio/attachments/t/a.txt" is shown as
  // "~/.orrivel-studio/attachments/t/a.txt".
  out["displayPath"] = path_text.starts_with(home_text) ? "~" + path_text.substr(home_text.size()) : path_text;
  return out;
}

Result<ordered_json> attachments_read_tool(const local_tool_host::HostPin& pin, std::string_view path_arg) {
  // Checked before any path is looked up, so a failed pin tells the caller nothing about which
  // files exist.
  TRY(local_tool_host::verify_host_pin(pin));
  if (text::trim(path_arg).empty() || path_arg.size() > kMaxToolPathBytes)
    return fail("invalid", "attachment path is empty or too long");
  const stdfs::path root = TRY(attachments_dir());
  std::error_code ec;
  if (!stdfs::exists(root, ec))
    return fail("invalid", std::string(path_arg) +
                               " is not an attachment of this conversation (no attachments have been saved yet). Screen "
                               "captures are attached to the turn automatically and are not read through "
                               "attachments.read.");
  // Both sides are made canonical before they are compared. Otherwise a link in the home path
  // would make a genuine attachment look outside, and a link below the root would hide where it
  // leads.
  const stdfs::path canonical_root = stdfs::canonical(root, ec);
  if (ec) return fail("io", "resolve attachments root: " + os_error(ec.value()));
  const stdfs::path given(path_arg);
  if (!stdfs::exists(given, ec)) return fail("invalid", "attachment path does not exist");
  const stdfs::path canonical = stdfs::canonical(given, ec);
  if (ec) return fail("io", "resolve attachment path: " + os_error(ec.value()));
  // With root "/r/a", "/r/a/t/f" gives "t/f" and passes, while "/r/ab" gives "../ab" and is
  // refused, which a plain text prefix test would let through. The root itself gives "." and is
  // refused too.
  auto rel = canonical.lexically_relative(canonical_root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".")
    return fail("invalid", "attachment path escapes ~/.orrivel-studio/attachments/");

  // The canonical path is opened without following a link and checked on its descriptor, so the
  // file read is the one that passed the containment check.
  int raw = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    // A canonical path holds no links, so ELOOP here means the last component became one after it
    // was resolved.
    if (errno == ELOOP) return fail("invalid", "attachment path escapes ~/.orrivel-studio/attachments/");
    return fail("io", "read attachment: " + os_error(errno));
  }
  fs::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("io", "stat attachment: " + os_error(errno));
  // The non-blocking open lets a FIFO get this far without waiting for a writer, and it is refused
  // here.
  if (!S_ISREG(st.st_mode)) return fail("invalid", "attachment path is not a file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes)
    return fail(attachment_too_large_error(static_cast<std::uint64_t>(st.st_size), kMaxReadBytes));
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("io", "read attachment: " + os_error(errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Repeats the limit because the file may have grown since `fstat`. At most one buffer, 16384
    // bytes, is held beyond it.
    if (content.size() > kMaxReadBytes) return fail(attachment_too_large_error(content.size(), kMaxReadBytes));
  }
  // Refuses bytes 0 to 8, while tab (9), line feed (10) and carriage return (13) pass. NUL is
  // valid UTF-8, so the check after this one would not catch it.
  for (unsigned char c : content)
    if (c <= 8) return fail("invalid", "attachment is not valid text (binary content rejected)");
  if (!text::is_valid_utf8(content)) return fail("invalid", "attachment is not valid UTF-8 text");

  ordered_json out;
  out["path"] = canonical.string();
  // The size has to be taken before the next line moves the content away.
  out["bytes"] = content.size();
  out["content"] = std::move(content);
  // Constant because an oversized file is refused rather than cut.
  out["truncated"] = false;
  return out;
}

}  // namespace orrivel::attachments

namespace orrivel {

using commands::ArgSpec;
using commands::ArgType;
using commands::RecordSpec;

void register_attachments_commands(commands::CommandRegistry& registry) {
  // Static because the registered command refers to this record by address after the function has
  // returned.
  static const RecordSpec kArgs{"AttachSaveFileArgs",
                                {{"turnId", ArgType::string, true},
                                 {"filename", ArgType::string},
                                 {"mime", ArgType::string, true},
                                 {"dataB64", ArgType::string}}};
  registry.add({"attach_save_file",
                {{"args", ArgType::record, false, &kArgs}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> commands::CommandResult {
                  const nlohmann::json& a = args.at("args");
                  attachments::AttachSaveFileArgs request;
                  // A `turnId` or `mime` that is null or not a string counts as absent, while a
                  // missing `filename` or `dataB64` makes `at` throw.
                  if (a.contains("turnId") && a["turnId"].is_string()) request.turnId = a["turnId"].get<std::string>();
                  request.filename = a.at("filename").get<std::string>();
                  if (a.contains("mime") && a["mime"].is_string()) request.mime = a["mime"].get<std::string>();
                  request.dataB64 = a.at("dataB64").get<std::string>();
                  return attachments::attach_save_file(request);
                }});
}

}  // namespace orrivel
