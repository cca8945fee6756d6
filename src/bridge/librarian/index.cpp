#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "bridge/clock.h"
#include "bridge/files.h"
#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "bridge/librarian/internal.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::librarian {
namespace {

namespace fsys = std::filesystem;

constexpr std::uint64_t kDefaultMaxFiles = 50000;
constexpr std::size_t kMaxOpenDirs = 10;
constexpr std::uint64_t kTextMaxBytes = 500000;
constexpr std::uint64_t kDocumentMaxBytes = 62914560;
constexpr std::size_t kStoredTextMax = 500000;

constexpr std::array<std::string_view, 13> kDefaultSkipNames = {
    "node_modules", ".git", "target", "dist", "build", ".cache", ".venv", "venv", "__pycache__", ".next",
    ".DS_Store", "Library/Caches", ".Trash"};

constexpr std::array<std::string_view, 48> kTextExtensions = {
    "txt", "md",   "markdown", "rst",  "org", "json", "yaml",  "yml", "toml", "ini",  "cfg",  "conf",
    "csv", "tsv",  "log",      "rs",   "py",  "js",   "mjs",   "ts",  "tsx",  "jsx",  "go",   "rb",
    "java", "kt",  "swift",    "c",    "h",   "cpp",  "hpp",   "cs",  "php",  "lua",  "sh",   "zsh",
    "fish", "html", "htm",     "xml",  "svg", "css",  "scss",  "sql", "graphql", "gql", "tex", "bib"};
constexpr std::array<std::string_view, 4> kDocumentExtensions = {"pdf", "docx", "doc", "rtf"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view item : list)
    if (item == value) return true;
  return false;
}

ErrorRecord db_error(std::string_view step, const sqlite::DbError& e) {
  return db_failed_error(std::string(step) + ": " + e.text);
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

Result<std::string> canonical_text(const std::string& path, std::string_view step) {
  std::error_code ec;
  fsys::path canonical = fsys::canonical(path, ec);
  if (ec) return fail(io_failed_error(std::string(step) + system_text(ec)));
  return canonical.string();
}

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text after the last dot of the file name, none for a name without one or whose only dot
// leads it; "" also for an extension that is not valid UTF-8.
std::string extension_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return "";
  return text::to_lower_full(ext);
}

// The statements a run executes for every file, each prepared once for the whole run.
class RunStatements {
 public:
  explicit RunStatements(sqlite::Connection& db) : db_(db) {}

  // The statement, reset and without bindings.
  sqlite::DbResult<sqlite::Statement*> prepared(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite::Statement stmt = TRY(db_.prepare(sql));
      it = cache_.emplace(std::string(sql), std::move(stmt)).first;
    }
    it->second.reset();
    return &it->second;
  }

  // As Connection::execute: the statement run to its end with these parameters.
  sqlite::DbStatus execute(std::string_view sql, std::initializer_list<sqlite::Value> params) {
    sqlite::Statement* stmt = TRY(prepared(sql));
    auto done = stmt->bind_all(params);
    if (done) done = stmt->run();
    stmt->reset();
    return done;
  }

  sqlite::Connection& db() { return db_; }

 private:
  sqlite::Connection& db_;
  std::map<std::string, sqlite::Statement, std::less<>> cache_;
};

struct FileRows {
  std::string path;
  std::string display_name;
  std::string extension;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> text;  // none: by name only
};

Status delete_chunks(RunStatements& st, std::int64_t file_id, std::string_view prep_step,
                     std::string_view query_step, std::string_view fts_step, std::string_view delete_step,
                     bool ignore_deletes) {
  auto ids_stmt = st.prepared("SELECT id FROM chunks WHERE file_id = ?1");
  if (!ids_stmt) return fail(db_error(prep_step, ids_stmt.error()));
  sqlite::Statement& ids_query = **ids_stmt;
  if (auto bound = ids_query.bind(1, file_id); !bound) return fail(db_error(query_step, bound.error()));
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = ids_query.step();
    if (!row) {
      ids_query.reset();
      return fail(db_error(query_step, row.error()));
    }
    if (!*row) break;
    if (ids_query.is_null(0)) continue;
    ids.push_back(ids_query.column_int(0));
  }
  ids_query.reset();
  for (std::int64_t id : ids) {
    auto done = st.execute("DELETE FROM chunks_fts WHERE rowid = ?1", {id});
    if (!done && !ignore_deletes) return fail(db_error(fts_step, done.error()));
  }
  auto done = st.execute("DELETE FROM chunks WHERE file_id = ?1", {file_id});
  if (!done && !ignore_deletes) return fail(db_error(delete_step, done.error()));
  return {};
}

// One file's row, full-text row and chunks, in one transaction: a crash or failure part-way
// leaves the file as it was, never a row that later runs would take as unchanged.
Status write_file_rows(RunStatements& st, const FileRows& f) {
  sqlite::Connection& db = st.db();
  const std::int64_t now = static_cast<std::int64_t>(now_secs());
  auto tx = sqlite::Transaction::begin(db, sqlite::TxMode::immediate);
  if (!tx) return fail(db_error("begin file", tx.error()));
  const sqlite::Value sha = f.text ? sqlite::Value(text_sha256_hex(*f.text)) : sqlite::Value(std::monostate{});
  const std::string empty;
  const std::string& content = f.text ? *f.text : empty;

  std::optional<std::int64_t> id;
  if (auto lookup = st.prepared("SELECT id FROM files WHERE path = ?1")) {
    if ((*lookup)->bind(1, f.path)) {
      if (auto row = (*lookup)->step(); row && *row) id = (*lookup)->column_int(0);
    }
    (*lookup)->reset();
  }
  if (id) {
    if (auto r = st.execute("UPDATE files SET display_name = ?2, extension = ?3, size_bytes = ?4, mtime_unix = ?5, "
                            "content_sha = ?6, indexed_at = ?7 WHERE id = ?1",
                            {*id, f.display_name, f.extension, f.size, f.mtime, sha, now});
        !r)
      return fail(db_error("update file", r.error()));
    if (auto r = st.execute("DELETE FROM files_fts WHERE rowid = ?1", {*id}); !r)
      return fail(db_error("delete fts", r.error()));
  } else {
    if (auto r = st.execute("INSERT INTO files (path, display_name, extension, size_bytes, mtime_unix, content_sha, "
                            "indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            {f.path, f.display_name, f.extension, f.size, f.mtime, sha, now});
        !r)
      return fail(db_error("insert file", r.error()));
    id = db.last_insert_rowid();
  }
  if (auto r = st.execute("INSERT INTO files_fts (rowid, content, display_name) VALUES (?1, ?2, ?3)",
                          {*id, content, f.display_name});
      !r)
    return fail(db_error("insert fts", r.error()));
  TRY(delete_chunks(st, *id, "chunk ids prep", "chunk ids query", "delete chunk fts", "delete chunks", false));
  if (!text::trim(content).empty()) {
    for (const TextChunk& chunk : chunk_text(content)) {
      if (auto r = st.execute("INSERT INTO chunks (file_id, path, display_name, ordinal, char_start, char_end, "
                              "content, content_sha, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                              {*id, f.path, f.display_name, static_cast<std::int64_t>(chunk.ordinal),
                               static_cast<std::int64_t>(chunk.char_start), static_cast<std::int64_t>(chunk.char_end),
                               chunk.content, text_sha256_hex(chunk.content), now});
          !r)
        return fail(db_error("insert chunk", r.error()));
      if (auto r = st.execute("INSERT INTO chunks_fts (rowid, content) VALUES (?1, ?2)",
                              {db.last_insert_rowid(), chunk.content});
          !r)
        return fail(db_error("insert chunk fts", r.error()));
    }
  }
  if (auto r = tx->commit(); !r) return fail(db_error("commit file", r.error()));
  return {};
}

Status refuse_when_halted() {
  if (is_halted()) return fail("input_halted", std::string(files::kMutationHaltedMessage));
  return {};
}

class Walk {
 public:
  Walk(sqlite::Connection& db, const std::string& root, const IndexOptions& options)
      : db_(db), statements_(db), root_(root), max_files_(options.max_files.value_or(kDefaultMaxFiles)), max_depth_(options.max_depth) {
    if (options.skip_dir_names) {
      skip_.assign(options.skip_dir_names->begin(), options.skip_dir_names->end());
    } else {
      skip_.assign(kDefaultSkipNames.begin(), kDefaultSkipNames.end());
    }
  }

  Result<IndexReport> run() {
    report_.root = text::lossy_utf8(root_);
    TRY(walk());
    TRY(evict());
    return report_;
  }

 private:
  enum class Flow { next, descend, stop };

  struct Frame {
    std::string path;
    std::uint64_t depth = 0;
    DIR* dir = nullptr;
    std::vector<std::string> buffered;  // the rest of the listing, once the directory was closed
    std::size_t next = 0;
  };

  bool at_limit() const { return report_.files_seen >= max_files_; }

  bool has_skip_name(const std::string& path) const {
    const std::string shown = text::lossy_utf8(path);
    for (const std::string& name : skip_)
      if (shown.find(name) != std::string::npos) return true;
    return false;
  }

  Result<Flow> visit(const std::string& path) {
    struct stat st {};
    const bool excluded = last_class_.classify(path).has_value() || ::lstat(path.c_str(), &st) != 0 ||
                          S_ISLNK(st.st_mode) || has_skip_name(path);
    if (excluded) return Flow::next;
    if (at_limit()) return Flow::stop;
    if (S_ISDIR(st.st_mode)) return Flow::descend;
    if (!S_ISREG(st.st_mode)) return Flow::next;
    ++report_.files_seen;
    TRY(handle_file(path));
    return Flow::next;
  }

  // False for a directory that cannot be opened: such an entry is passed over, or ends the walk
  // at the limit.
  bool open_dir(const std::string& path, std::uint64_t depth) {
    std::size_t open = 0;
    for (const Frame& f : frames_) open += f.dir != nullptr;
    if (open >= kMaxOpenDirs) {
      for (Frame& f : frames_) {
        if (!f.dir) continue;
        while (dirent* e = ::readdir(f.dir)) {
          const std::string_view name = e->d_name;
          if (name != "." && name != "..") f.buffered.emplace_back(name);
        }
        ::closedir(f.dir);
        f.dir = nullptr;
        break;
      }
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return false;
    }
    frames_.push_back({path, depth, dir, {}, 0});
    return true;
  }

  std::optional<std::string> next_name(Frame& f) {
    if (f.dir) {
      while (dirent* e = ::readdir(f.dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") return std::string(name);
      }
      return std::nullopt;
    }
    if (f.next < f.buffered.size()) return std::move(f.buffered[f.next++]);
    return std::nullopt;
  }

  bool may_descend(std::uint64_t depth) const { return !max_depth_ || depth < *max_depth_; }

  Status walk() {
    Flow flow = TRY(visit(root_));
    if (flow == Flow::stop) return {};
    if (flow == Flow::descend && may_descend(0) && !open_dir(root_, 0) && at_limit()) return {};
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      std::optional<std::string> name = next_name(top);
      if (!name) {
        if (top.dir) ::closedir(top.dir);
        frames_.pop_back();
        continue;
      }
      const std::string path = (top.path == "/" ? std::string() : top.path) + "/" + *name;
      const std::uint64_t depth = top.depth + 1;
      flow = TRY(visit(path));
      if (flow == Flow::stop) break;
      if (flow == Flow::descend && may_descend(depth) && !open_dir(path, depth) && at_limit()) break;
    }
    close_all();
    return {};
  }

  void close_all() {
    for (Frame& f : frames_)
      if (f.dir) ::closedir(f.dir);
    frames_.clear();
  }

  Status handle_file(const std::string& entry) {
    auto opened = detail::open_under_canonical_root(entry, root_, &root_, last_class_);
    if (!opened) {
      ++report_.files_skipped_unindexable;
      return {};
    }
    seen_.insert(opened->path);
    struct stat st {};
    if (::fstat(opened->fd.get(), &st) != 0) return {};
    FileRows rows;
    rows.path = opened->path;
    rows.size = static_cast<std::int64_t>(st.st_size);
    rows.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;

    if (!unchanged_query_.get()) {
      if (auto prepared = db_.prepare("SELECT size_bytes, mtime_unix FROM files WHERE path = ?1"))
        unchanged_query_ = std::move(*prepared);
    }
    if (unchanged_query_.get()) {
      unchanged_query_.reset();
      bool unchanged = false;
      if (unchanged_query_.bind(1, rows.path)) {
        auto row = unchanged_query_.step();
        unchanged = row && *row && unchanged_query_.column_int(0) == rows.size && unchanged_query_.column_int(1) == rows.mtime;
      }
      // Not held across this file's write transaction.
      unchanged_query_.reset();
      if (unchanged) {
        ++report_.files_skipped_unchanged;
        return {};
      }
    }

    const std::string name = file_name_of(rows.path);
    rows.extension = extension_of(name);
    rows.display_name = name.empty() ? text::lossy_utf8(rows.path) : text::lossy_utf8(name);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (listed(kTextExtensions, rows.extension)) {
      if (size > kTextMaxBytes) {
        ++report_.files_skipped_too_large;
      } else if (auto read = read_index_text(opened->fd.get(), kTextMaxBytes); !read) {
        ++report_.files_skipped_unindexable;
      } else if (!*read) {
        ++report_.files_skipped_too_large;
      } else {
        rows.text = std::move(**read);
      }
    } else if (listed(kDocumentExtensions, rows.extension)) {
      if (size > kDocumentMaxBytes) {
        ++report_.files_skipped_too_large;
      } else if (auto extracted = extract_document_text(opened->fd.get(), rows.extension)) {
        rows.text = std::string(text::cut_bytes(*extracted, kStoredTextMax));
      } else {
        ++report_.files_skipped_unindexable;
      }
    } else {
      ++report_.files_skipped_unindexable;
    }

    TRY(refuse_when_halted());
    TRY(write_file_rows(statements_, rows));
    if (rows.text) report_.bytes_indexed += rows.text->size();
    ++report_.files_indexed;
    return {};
  }

  Status evict() {
    auto stmt = db_.prepare("SELECT id, path FROM files WHERE path LIKE ?1");
    if (!stmt) return fail(db_error("evict prep", stmt.error()));
    if (auto bound = stmt->bind(1, root_ + "%"); !bound) return fail(db_error("evict query", bound.error()));
    std::vector<std::int64_t> doomed;
    const std::string below = root_ + "/";
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(db_error("evict query", row.error()));
      if (!*row) break;
      if (stmt->is_null(0) || stmt->is_null(1)) continue;
      const std::string path = stmt->column_text(1);
      if (path != root_ && !path.starts_with(below)) continue;
      if (!seen_.contains(path)) doomed.push_back(stmt->column_int(0));
    }
    stmt = sqlite::Statement();
    for (std::int64_t id : doomed) {
      TRY(refuse_when_halted());
      auto tx = sqlite::Transaction::begin(db_, sqlite::TxMode::immediate);
      if (!tx) return fail(db_error("begin evict", tx.error()));
      if (auto r = db_.execute("DELETE FROM files WHERE id = ?1", {id}); !r) return fail(db_error("evict files", r.error()));
      if (auto r = db_.execute("DELETE FROM files_fts WHERE rowid = ?1", {id}); !r)
        return fail(db_error("evict fts", r.error()));
      TRY(delete_chunks(statements_, id, "evict chunk ids", "evict chunk ids q", "", "", true));
      if (auto r = tx->commit(); !r) return fail(db_error("commit evict", r.error()));
      ++report_.files_evicted;
    }
    return {};
  }

  sqlite::Connection& db_;
  RunStatements statements_;
  const std::string root_;
  const std::uint64_t max_files_;
  const std::optional<std::uint64_t> max_depth_;
  std::vector<std::string> skip_;
  std::vector<Frame> frames_;
  std::unordered_set<std::string> seen_;
  detail::LastPathClass last_class_;
  sqlite::Statement unchanged_query_;
  IndexReport report_;

 public:
  ~Walk() { close_all(); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
};

// The walk proper, for a root whose checks and purge are done.
Result<IndexReport> walk_canonical_root(sqlite::Connection& db, const std::string& canonical,
                                        const IndexOptions& options) {
  // One run classifies every entry against the same home roots.
  files::ProtectedPathScope scope;
  Walk walk(db, canonical, options);
  return walk.run();
}

}  // namespace

bool path_within_root(std::string_view path, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (path == root) return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string text_sha256_hex(std::string_view text) { return sha256_hex(text); }

std::optional<std::string> detail::LastPathClass::classify(const std::string& candidate) {
  if (valid && candidate == path) return cls;
  auto found = files::classify_credential_path(candidate);
  path = candidate;
  cls = found ? std::optional<std::string>(std::string(*found)) : std::nullopt;
  valid = true;
  return cls;
}

Result<OpenedFile> detail::open_under_canonical_root(const std::string& path, const std::string& root,
                                                     const std::string* known_root, LastPathClass& last) {
  if (auto cls = last.classify(path)) return fail(protected_path_error(path, *cls));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(io_failed_error("inspect " + path + ": " + errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(io_failed_error(path + " is not a regular non-link file"));
  // O_NONBLOCK: a FIFO swapped in after the look is refused below instead of holding the open.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(io_failed_error("open " + path + ": " + errno_text(errno)));
  auto resolved = files::verify_fd_identity(fd.get());
  if (!resolved) return fail(io_failed_error(resolved.error().message));
  const std::string resolved_text = resolved->string();
  if (auto cls = last.classify(resolved_text)) return fail(protected_path_error(resolved_text, *cls));
  const std::string canonical_root = known_root ? *known_root : TRY(canonical_text(root, "canonicalize root: "));
  // The kernel names the descriptor by its one link-free path: a path that reads the same
  // already is its own canonical form, and only another spelling needs resolving.
  const std::string canonical_path =
      resolved_text == path ? path : TRY(canonical_text(path, "canonicalize opened path: "));
  if (!path_within_root(resolved_text, canonical_root) || resolved_text != canonical_path)
    return fail(io_failed_error("opened file identity changed or escaped the approved root"));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(io_failed_error("inspect opened file: " + errno_text(errno)));
  if (!S_ISREG(opened.st_mode)) return fail(io_failed_error("opened target is not a regular file"));
  if (opened.st_nlink != 1)
    return fail(io_failed_error(fmt::format("{} has {} hard links; librarian indexing requires unique identity", path,
                                            static_cast<std::uint64_t>(opened.st_nlink))));
  // Reads block as usual from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{std::move(fd), resolved_text};
}

Result<OpenedFile> open_under_root(const std::string& path, const std::string& root) {
  detail::LastPathClass last;
  return detail::open_under_canonical_root(path, root, nullptr, last);
}

Result<IndexReport> index_root(sqlite::Connection& db, const std::string& root, const IndexOptions& options) {
  if (auto cls = files::classify_credential_path(root)) return fail(protected_path_error(root, *cls));
  const std::string canonical = TRY(canonical_text(root, "canonicalize index root: "));
  if (auto cls = files::classify_credential_path(canonical)) return fail(protected_path_error(canonical, *cls));
  TRY(purge_protected_index_rows(db));
  return walk_canonical_root(db, canonical, options);
}

nlohmann::ordered_json index_report_json(const IndexReport& r) {
  nlohmann::ordered_json out;
  out["root"] = r.root;
  out["files_seen"] = r.files_seen;
  out["files_indexed"] = r.files_indexed;
  out["files_skipped_unchanged"] = r.files_skipped_unchanged;
  out["files_skipped_too_large"] = r.files_skipped_too_large;
  out["files_skipped_unindexable"] = r.files_skipped_unindexable;
  out["files_evicted"] = r.files_evicted;
  out["bytes_indexed"] = r.bytes_indexed;
  out["elapsed_ms"] = r.elapsed_ms;
  out["db_path"] = r.db_path;
  return out;
}

Result<IndexReport> check_index_root(std::string_view root_text, const IndexOptions& options) {
  const std::string root(root_text);
  if (root.empty() || root.front() != '/') return fail(invalid_path_error("root must be absolute"));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(invalid_path_error("root does not exist: " + root));
  if (!S_ISDIR(st.st_mode))
    return fail(invalid_path_error("root must be a regular directory, not a symlink or reparse point"));
  if (auto cls = files::classify_credential_path(root)) return fail(protected_path_error(root, *cls));

  const auto started = std::chrono::steady_clock::now();
  const fsys::path db_path = TRY(librarian_db_path());
  IndexReport report;
  {
    sqlite::Connection db = TRY(open_librarian_db(db_path));
    TRY(init_librarian_schema(db));
    TRY(purge_protected_index_rows(db));
    const std::string canonical = TRY(canonical_text(root, "canonicalize root: "));
    if (auto cls = files::classify_credential_path(canonical)) return fail(protected_path_error(canonical, *cls));
    // The purge above already ran on this connection: the walk goes straight on.
    report = TRY(walk_canonical_root(db, canonical, options));
    if (auto r = db.execute("INSERT INTO indexed_roots (path, indexed_at) VALUES (?1, ?2) ON CONFLICT(path) DO UPDATE "
                            "SET indexed_at = ?2",
                            {canonical, static_cast<std::int64_t>(now_secs())});
        !r)
      return fail(db_error("record root", r.error()));
  }
  report.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  report.db_path = text::lossy_utf8(db_path.string());
  return report;
}

Result<nlohmann::json> librarian_index_tool(const local_tool_host::HostPin& pin, std::string_view root,
                                            const IndexOptions& options) {
  TRY(local_tool_host::verify_host_pin(pin));
  auto run = [&]() -> Result<nlohmann::json> {
    IndexReport report = TRY(check_index_root(root, options));
    return nlohmann::json(index_report_json(report));
  };
  if (runtime::on_pool_worker()) {
    runtime::BlockingScope blocking;
    return run();
  }
  return runtime::run_on_named_thread("librarian.index", "librarian-librarian.index", run, "io_failed");
}

}  // namespace orrivel::librarian
