// The chat and project store: where the files lie, the identifier rule, finding a chat, and the
// durable rewrite of a chat with its one-slot backup.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>

#include "bridge/chats.h"
#include "bridge/chats/internal.h"
#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::chats {

namespace stdfs = std::filesystem;

namespace detail {
namespace {

// The generic category reads the number as a POSIX errno, so reason_of later yields the system's
// text for it.
std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Strips the durable writer's "write <tmp>: " or "rename <target>: " so callers can put their
// own words in front of the system's reason.
WriteFailure to_failure(const ErrorRecord& e, const stdfs::path& target, const stdfs::path& temp) {
  const std::string write_prefix = "write " + temp.string() + ": ";
  const std::string rename_prefix = "rename " + target.string() + ": ";
  if (e.message.starts_with(write_prefix)) return {false, e.message.substr(write_prefix.size())};
  if (e.message.starts_with(rename_prefix)) return {true, e.message.substr(rename_prefix.size())};
  // A message with neither exact prefix is passed on whole, and its first word alone decides
  // whether it counts as a rename failure.
  return {e.message.starts_with("rename "), e.message};
}

}  // namespace

std::string reason_of(std::error_code ec) { return ec.message(); }

bool exists_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents first by recursion, each with mode 0700. A directory that already exists
// keeps its mode, and an empty path counts as success, which suits a relative name with no parent.
std::error_code make_private_dir_all(const stdfs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code{} : errno_code(EEXIST);
  if (errno != ENOENT) return errno_code(errno);
  const stdfs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto ec = make_private_dir_all(parent)) return ec;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // errno is saved first because is_dir_following calls stat, which may overwrite it. EEXIST
    // with a directory in place means someone else created it between our stat and mkdir, so that
    // is success.
    const int e = errno;
    if (e == EEXIST && is_dir_following(dir)) return {};
    return errno_code(e);
  }
  return {};
}

void keep_private(const stdfs::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a symlink put in place of the directory is left alone, as is a
  // directory owned by another user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Drops the group and other bits and adds none: 0755 becomes 0700, 0550 becomes 0500. A failed
  // chmod is ignored.
  if (st.st_mode & 077) ::chmod(dir.c_str(), st.st_mode & 0700);
}

// Names come back in directory order, unsorted, and include plain files as well as directories.
std::expected<std::vector<std::string>, std::error_code> list_dir(const stdfs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(errno_code(errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(d);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Only the last dot counts and case matters: "a.b.json" passes, while "a.JSON" and "a.json.tmp-1f"
// do not.
bool has_json_extension(std::string_view name) {
  if (name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  // A name whose only dot leads it (".json") has no extension.
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

Result<std::string> read_whole_file(const stdfs::path& p, bool as_text) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_failed_error(errno_text(errno)));
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation; the loop below reads until end of file, so a file
  // that grows or reports size 0 is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's own error is kept before the descriptor is released.
      const int e = errno;
      ::close(fd);
      return fail(io_failed_error(errno_text(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (as_text && !text::is_valid_utf8(out)) return fail(io_failed_error("stream did not contain valid UTF-8"));
  return out;
}

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Rounds up to a multiple of 2 MiB: 1 gives 2097152, 2097152 stays as it is, 2097153 gives
// 4194304, and 0 stays 0.
std::size_t round_up(std::size_t n) { return (n + kHugePage - 1) / kHugePage * kHugePage; }

// Fills the pages of [p, p + n) at once; older kernels without MADV_POPULATE_WRITE fault them in
// as they are touched.
void populate(char* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  ::madvise(p, n, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

Bytes::~Bytes() {
  // munmap needs the length of the whole mapping, which is capacity_, not the size_ bytes in use.
  if (data_) ::munmap(data_, capacity_);
}

// The source is left empty with a null pointer, so only one of the two objects unmaps the buffer.
Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  // Without this check a self-move would unmap the buffer and then keep the dead pointer.
  if (this != &other) {
    if (data_) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// Grows the mapping and does not shrink it. mremap may move the block, so pointers obtained
// earlier from room are invalid after a call that grows.
void Bytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  const std::size_t wanted = round_up(capacity);
  void* p = data_ ? ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Thrown before any member changes; a failed mremap leaves the old mapping intact, so the object
  // still holds its data.
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  ::madvise(data_ + capacity_, wanted - capacity_, MADV_HUGEPAGE);
  // Only the newly added tail is populated, as the front already holds data. capacity_ is still
  // the old value here and must be updated last.
  populate(data_ + capacity_, wanted - capacity_);
  capacity_ = wanted;
}

// Returns a place for n more bytes without changing size_; the caller fills it and then commits
// what it used. Growth at least doubles, which keeps repeated appends cheap: with 2050000 of
// 2097152 bytes used, asking for 65536 finds 47152 free and reserves 4194304.
char* Bytes::room(std::size_t n) {
  if (capacity_ - size_ < n) reserve(std::max(size_ + n, capacity_ * 2));
  return data_ + size_;
}

// The bytes must not lie inside this buffer, because room may move it before the copy. The empty
// case returns early since such a view may hold a null pointer.
void Bytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  size_ += bytes.size();
}

// Reads straight into the mapped buffer, with no intermediate copy and no UTF-8 check.
Result<Bytes> read_large_file(const stdfs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_failed_error(errno_text(errno)));
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  while (true) {
    char* at = out.room(65536);
    const ssize_t n = ::read(fd, at, 65536);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(io_failed_error(errno_text(e)));
    }
    if (n == 0) break;
    // Only bytes actually read are counted; a short read simply leaves the rest of the room for
    // the next round.
    out.commit(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The temporary file sits beside its target so that the rename stays within one file system. The
// suffix follows ".json", so has_json_extension rejects a leftover.
stdfs::path unique_temp_path(const stdfs::path& target) {
  return target.parent_path() / (target.filename().string() + ".tmp-" + random_hex(8));
}

std::expected<void, WriteFailure> write_private_file(const stdfs::path& target, std::string_view bytes,
                                                     const stdfs::path& temp) {
  fs::DurableWrite options;
  options.temp_path = temp;
  options.mode = 0600;
  options.exclusive = true;
  auto written = fs::write_durable(target, bytes, options);
  if (written) return {};
  WriteFailure failure = to_failure(written.error(), target, temp);
  // A unique temporary name is never reused, so nothing else would ever clear it.
  if (failure.renaming) ::unlink(temp.c_str());
  return std::unexpected(std::move(failure));
}

// Callers using the same id get the same mutex for as long as one of them holds it. The table
// keeps only weak pointers, so a mutex dies with its last user and the next call makes a new one.
std::shared_ptr<std::recursive_mutex> chat_mutex(std::string_view chat_id) {
  // Never destroyed: a worker may still hold a lock while the process exits.
  static auto* table_mutex = new std::mutex;
  static auto* table = new std::unordered_map<std::string, std::weak_ptr<std::recursive_mutex>>;
  static std::size_t sweep_at = 1024;
  std::lock_guard guard(*table_mutex);
  // Expired entries are swept only when the table reaches a limit, which is then reset to twice
  // the survivors: 700 left gives 1400, 100 left gives 1024. Sweeping comes before the lookup so
  // that the slot reference below stays valid.
  if (table->size() >= sweep_at) {
    std::erase_if(*table, [](const auto& entry) { return entry.second.expired(); });
    sweep_at = std::max<std::size_t>(1024, table->size() * 2);
  }
  auto& slot = (*table)[std::string(chat_id)];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::recursive_mutex>();
    slot = mutex;
  }
  return mutex;
}

// One lock for the whole process. write_chat holds it shared from its project check to the end of
// its write, so code that removes a project must hold it exclusively.
std::shared_mutex& project_tree_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

}  // namespace detail

using detail::exists_following;
using detail::make_private_dir_all;
using detail::reason_of;

// The mutex is recursive, so a thread may lock the same chat again in a nested call. write_chat
// does not take this lock itself; a caller that reads, changes and rewrites a chat must hold it
// throughout.
ChatLock::ChatLock(std::string_view chat_id) : mutex_(detail::chat_mutex(chat_id)) { mutex_->lock(); }
// Unlocking happens in the body, before the shared pointer is released, so the mutex is still
// alive. It must run on the thread that locked it.
ChatLock::~ChatLock() { mutex_->unlock(); }

Result<stdfs::path> studio_root() {
  auto home = home_dir();
  if (!home) return fail("no_home", "no $HOME / %USERPROFILE% in env; cannot resolve ~/.orrivel-studio/");
  stdfs::path root = *home / ".orrivel-studio";
  if (auto ec = make_dir_all(root)) return fail(io_failed_error("create studio root: " + reason_of(ec)));
  return root;
}

namespace {

Result<stdfs::path> store_dir(std::string_view name, std::string_view what) {
  stdfs::path dir = TRY(studio_root()) / name;
  if (auto ec = make_private_dir_all(dir)) return fail(io_failed_error(std::string(what) + reason_of(ec)));
  // make_private_dir_all leaves an existing directory's mode alone, so an older, wider one is
  // narrowed here.
  detail::keep_private(dir);
  return dir;
}

// Copies the current file into the chat's single backup slot, replacing the previous copy. Bytes
// are taken as they are, with no UTF-8 check, so a damaged file can be backed up too.
Status back_up(const stdfs::path& path, const std::string& id) {
  const stdfs::path dir = TRY(store_dir("chats-backup", "mkdir backup: "));
  auto bytes = detail::read_whole_file(path, false);
  if (!bytes) return fail(io_failed_error("copy backup: " + bytes.error().message));
  const stdfs::path target = dir / (id + ".bak.json");
  auto written = detail::write_private_file(target, *bytes, detail::unique_temp_path(target));
  if (!written) return fail(io_failed_error("copy backup: " + written.error().reason));
  return {};
}

}  // namespace

Result<stdfs::path> chats_dir() { return store_dir("chats", "create chats dir: "); }
Result<stdfs::path> projects_dir() { return store_dir("projects", "create projects dir: "); }

// An accepted id is one path component: slashes and bytes from 0x80 up are refused, and "." and
// ".." are excluded by name because their characters would pass.
bool is_valid_store_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The ids' own quoting: only the quote, the backslash and control characters are escaped.
std::string quote_store_id(std::string_view id) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < id.size()) {
    const char32_t c = text::decode_next(id, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else text::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

ErrorRecord invalid_store_id_error(std::string_view id) {
  return error_of_kind("invalid_id", "chat / project id must be 1-64 chars of [a-zA-Z0-9._-]; got " +
                                         quote_store_id(id));
}

ErrorRecord store_not_found_error(std::string_view what, std::string_view id) {
  return error_of_kind("not_found", std::string(what) + " " + quote_store_id(id) + " does not exist");
}

// Looks in the top-level chats first, then in each project in directory order; the first match
// wins. The id is checked before it becomes part of a path.
Result<stdfs::path> find_chat_path(std::string_view chat_id) {
  if (!is_valid_store_id(chat_id)) return fail(invalid_store_id_error(chat_id));
  const std::string file = std::string(chat_id) + ".json";
  stdfs::path top = TRY(chats_dir()) / file;
  if (exists_following(top)) return top;
  const stdfs::path projects = TRY(projects_dir());
  auto entries = detail::list_dir(projects);
  if (!entries) return fail(io_failed_error("read_dir projects: " + reason_of(entries.error())));
  for (const auto& name : *entries) {
    // An entry that is a plain file or has no chats directory just fails the existence test and is
    // passed over.
    stdfs::path candidate = projects / name / "chats" / file;
    if (exists_following(candidate)) return candidate;
  }
  return fail(store_not_found_error("chat", chat_id));
}

Result<stdfs::path> find_project_dir(std::string_view project_id) {
  if (!is_valid_store_id(project_id)) return fail(invalid_store_id_error(project_id));
  stdfs::path dir = TRY(projects_dir()) / std::string(project_id);
  if (exists_following(dir)) return dir;
  return fail(store_not_found_error("project", project_id));
}

// The ordered type writes keys in the order they are assigned, so moving these lines changes the
// stored file. Unset optional fields of a message are left out, while a missing projectId is
// written as null.
nlohmann::ordered_json chat_to_json(const Chat& chat) {
  using nlohmann::ordered_json;
  ordered_json messages = ordered_json::array();
  auto& items = messages.get_ref<ordered_json::array_t&>();
  items.reserve(chat.messages.size());
  for (const ChatMessage& m : chat.messages) {
    ordered_json out = ordered_json::object();
    out["role"] = m.role;
    out["text"] = m.text;
    out["ts"] = m.ts;
    if (m.terminalState) out["terminalState"] = *m.terminalState;
    // Free JSON keeps its byte-ordered keys when carried into the ordered document.
    if (m.receipts) out["receipts"] = ordered_json(*m.receipts);
    if (m.steps) out["steps"] = ordered_json(*m.steps);
    if (m.notes) out["notes"] = ordered_json(*m.notes);
    items.push_back(std::move(out));
  }
  ordered_json out = ordered_json::object();
  out["id"] = chat.id;
  out["title"] = chat.title;
  out["projectId"] = chat.projectId ? ordered_json(*chat.projectId) : ordered_json(nullptr);
  out["createdAt"] = chat.createdAt;
  out["updatedAt"] = chat.updatedAt;
  out["messages"] = std::move(messages);
  return out;
}

nlohmann::ordered_json project_to_json(const Project& project) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = project.id;
  out["name"] = project.name;
  out["instructions"] = project.instructions ? nlohmann::ordered_json(*project.instructions)
                                             : nlohmann::ordered_json(nullptr);
  out["createdAt"] = project.createdAt;
  return out;
}

std::string encode_chat_pretty(const Chat& chat) { return orrivel::json::dump_pretty(chat_to_json(chat)); }
std::string encode_project_pretty(const Project& project) { return orrivel::json::dump_pretty(project_to_json(project)); }

// Validates and encodes before touching the disk, then checks the project, backs up the old file
// and replaces it.
Status write_chat(const stdfs::path& path, const Chat& chat) {
  // The backup's name comes from the record's own id: a crafted id must not reach the file system.
  if (!is_valid_store_id(chat.id)) return fail(invalid_store_id_error(chat.id));
  const std::string bytes = encode_chat_pretty(chat);
  // A project deleted meanwhile stays deleted: its chat is not written back as an orphan.
  std::shared_lock tree(detail::project_tree_mutex());
  // For projects/p1/chats/c.json this is projects/p1. For a top-level chat it is the studio root,
  // whose parent is not the projects directory, so the check is skipped. It must precede the mkdir
  // below, which would otherwise create the deleted project's directory again.
  const stdfs::path project = path.parent_path().parent_path();
  if (path.parent_path().filename() == "chats" && project.parent_path() == TRY(projects_dir()) &&
      !exists_following(project))
    return fail(store_not_found_error("project", project.filename().string()));
  if (path.has_parent_path())
    if (auto ec = make_private_dir_all(path.parent_path())) return fail(io_failed_error("mkdir: " + reason_of(ec)));

  // The backup has to come before the write, which replaces the old content. A chat's first write
  // has nothing to copy, and a failed backup is logged without stopping the save.
  if (exists_following(path)) {
    if (auto backed = back_up(path, chat.id); !backed)
      std::fprintf(stderr, "[chats] backup before write failed (non-fatal): %s (%s)\n", backed.error().message.c_str(),
                   backed.error().kind.c_str());
  }
  auto written = detail::write_private_file(path, bytes, detail::unique_temp_path(path));
  if (!written)
    return fail(io_failed_error((written.error().renaming ? "rename: " : "write tmp: ") + written.error().reason));
  return {};
}

std::string now_iso8601() { return now_iso8601_secs(); }
std::string new_store_id() { return uuid_v4_simple(); }

}  // namespace orrivel::chats
