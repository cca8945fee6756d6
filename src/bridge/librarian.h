// The librarian's file index: one SQLite database, `librarian.sqlite3` in the data directory,
// which every index operation opens on its own connection (path, open and tune, schema, purge,
// its own work, close), the protected-data purge that runs first on every such connection, and
// the device-identity exposure latch that the purge records and the device rotation clears.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/codec.h"
#include "bridge/error.h"
#include "bridge/fsutil.h"
#include "bridge/sqlite.h"

namespace orrivel::local_tool_host {
struct HostPin;
}

namespace orrivel::librarian {

inline constexpr std::string_view kLibrarianDbFileName = "librarian.sqlite3";
// The exposure latch: one row of `librarian_security_state`.
inline constexpr std::string_view kRotationLatchKey = "device_identity_indexed_rotation_required";
inline constexpr std::string_view kRotationLatchValue = "rotation_required";

// Error kinds of the librarian:
//   "db_failed"      db_failed_error: a step name, ": " and SQLite's text
//   "invalid_path"   invalid_path_error: the message given
//   "protected_path" protected_path_error: path + " is protected credential, browser, keychain,
//                    or authority state (" + class + ")"
//   "io_failed"      io_failed_error: the message given
ErrorRecord invalid_path_error(std::string message);
ErrorRecord protected_path_error(std::string_view path, std::string_view class_name);

// `librarian.sqlite3` in the data directory. A missing data directory is created with mode 0700
// (an existing one must be a directory owned by the effective user, not a link); the database
// file itself is never created here. Errors: invalid_path "neither HOME nor USERPROFILE set",
// io_failed "mkdir state dir: " + the system's text.
Result<std::filesystem::path> librarian_db_path();

// Opens read-write (created when missing, as an owner-only 0600 file, so its log and shared-memory
// files are 0600 too), busy time-out 5000 ms, then journal mode WAL, synchronous NORMAL,
// temporary store in memory and secure delete on. Errors: db_failed "open " + path + ": " + text,
// db_failed "pragmas: " + text. A symbolic link at the path is refused.
Result<sqlite::Connection> open_librarian_db(const std::filesystem::path& path);

// Creates the six tables and five indexes when missing and adds the four embedding columns to a
// `files` table made before they existed. Idempotent; called after every open. Errors:
// db_failed "init schema: ", "alter for embeddings: ", "init chunks schema: " + text; a failure
// leaves what the completed statements made.
Status init_librarian_schema(sqlite::Connection& db);

// True for a path whose text, with backslashes as slashes and ASCII letters lower-cased, ends in
// "/.orrivel-studio/device-identity.json" or is exactly ".orrivel-studio/device-identity.json".
bool is_device_identity_path(std::string_view path);

// Deletes every protected `files` row (with its full-text row and its chunks), every protected
// `chunks` row (with its full-text row) and every protected `indexed_roots` row, a row being
// protected when its path has a protected-path class. When a deleted file or chunk is the device
// identity file, records the exposure latch (a latch already there keeps its first time). After
// deleting files or chunks it merges both full-text indexes, so the deleted terms leave their
// segments, and truncates the write-ahead log. Answers rotation_required_error whenever the
// latch exists after the cleaning, whatever its value, and writes one line to standard error
// then; otherwise the number of file rows plus chunk ids deleted. Other failures are db_failed
// with the step's name; rows deleted before a failure stay deleted. Runs on the caller's
// connection without a transaction.
Result<std::uint64_t> purge_protected_index_rows(sqlite::Connection& db);

// The latch's `recorded_at`, read from an existing database opened read-only without creating or
// changing anything; none when there is no database file, no `librarian_security_state` table or
// no latch row. The row counts by its key alone, as for the purge: a latch the purge refuses on is
// never invisible to the rotation. Errors: io_failed "inspect librarian security store: " +
// text, io_failed "librarian security store must be a regular non-link file" (a link or a
// non-file at the path), db_failed "open librarian security store: ", "inspect librarian
// security schema: ", "read librarian rotation latch: " + text.
Result<std::optional<std::int64_t>> librarian_rotation_latch();

// ---- Lexical search ----

struct SearchOptions {
  std::optional<std::uint64_t> limit;  // 20 when absent, at most 200
  std::optional<std::string> path_prefix;  // SQLite LIKE: "%" and "_" inside it are wildcards
  std::optional<std::vector<std::string>> extensions;  // compared lower-cased
};

struct SearchHit {
  std::string path;
  std::string display_name;  // the last component of path; the whole path without one
  std::int64_t size_bytes = 0;
  std::int64_t mtime_unix = 0;
  std::string extension;
  double rank = 0;  // BM25, lower is better
  std::string snippet;  // matched terms between "«" and "»", "…" for elisions
};

struct SearchResults {
  bool indexed = false;  // false: no index database yet (nothing is created then)
  std::vector<SearchHit> hits;  // best first
};

// The query as one full-text phrase against the index, best BM25 first. Without a database file
// it answers indexed false and creates nothing; otherwise it opens the index, makes sure of its
// schema, runs the protected-data purge (whose errors it answers unchanged) and drops every hit
// whose path is protected or a credential file. Errors: db_failed "prepare search: ",
// "query search: ", "collect search: " + SQLite's text.
Result<SearchResults> search_index(std::string_view query, const SearchOptions& options = {});

// ---- Chunking ----

// One passage of an indexed text. The offsets are byte offsets into the text as it was given,
// untrimmed (the columns are called char_start and char_end all the same).
struct TextChunk {
  std::string content;
  std::uint64_t ordinal = 0;
  std::uint64_t char_start = 0;
  std::uint64_t char_end = 0;
};

// Cuts a text into passages: a text of at most 1800 bytes once trimmed is one chunk; longer text
// is split into paragraphs (blank lines, and heading lines, which open the next paragraph),
// packed up to 1800 bytes with the last 240 characters of the previous chunk carried over, and a
// paragraph over 3600 bytes is cut into windows of 1800 bytes overlapping by 240 (a window whose
// bytes are all white space still takes its ordinal). Pure; cannot fail.
std::vector<TextChunk> chunk_text(std::string_view text);

// ---- Text extraction ----

// The file's bytes from offset 0 as UTF-8 text, unchanged; none when there are more than
// `max_bytes`. Errors (io_failed): "rewind file: ", "read opened file: " + the system's text,
// "opened file is not valid UTF-8 text".
Result<std::optional<std::string>> read_index_text(int fd, std::size_t max_bytes);

// The text of a document, or none for any failure: "docx" reads every text node and comment of
// word/document.xml (no DTD, at most 500000 bytes), "pdf" runs pdftotext over a private 0600
// copy in the temporary directory, which is deleted whatever happens. Any other extension,
// upper-case spellings included, yields none.
std::optional<std::string> extract_document_text(int fd, std::string_view extension);

// Removes, in the temporary directory (TMPDIR, else "/tmp"; not below it), this user's regular
// files named like the PDF copies above ("lumivane-librarian-" + a lower-case UUID + ".pdf") last
// written before `older_than`: the copies of runs killed before they could delete them. Links and
// other names stay. Gives the number removed; an unreadable directory removes nothing. Only the
// application's start-up calls it, when no run of its own can be holding a copy.
std::size_t sweep_stale_pdf_copies(std::chrono::system_clock::time_point older_than);

// The programs tried in turn for a PDF, "/usr/bin/pdftotext" then "/usr/local/bin/pdftotext".
// Tests point them at stand-ins; an empty list restores them.
void set_pdftotext_programs_for_testing(std::vector<std::string> programs);
// How long one pdftotext run may take before it is killed (its expiry is no text).
void set_pdftotext_timeout_for_testing(std::chrono::milliseconds timeout);

// One pdftotext run: "-q", the PDF, "-"; standard input the null device, standard error
// dropped. The text when it exits 0 within the deadline with at most 500000 bytes of output
// that is not all white space (invalid UTF-8 replaced); otherwise none. More output kills it at
// once, and so does the emergency stop.
std::optional<std::string> run_pdftotext(const std::string& program, const std::string& pdf_path);

// ---- Index walk ----

struct IndexOptions {
  std::optional<std::uint64_t> max_files;                  // 50000 when absent
  std::optional<std::uint64_t> max_depth;                  // no limit when absent
  std::optional<std::vector<std::string>> skip_dir_names;  // replaces the default list
};

// The counters overlap: a file whose text was too large, or that gave none once opened, is still
// counted in files_indexed, since its row is written by name.
struct IndexReport {
  std::string root;
  std::uint64_t files_seen = 0;
  std::uint64_t files_indexed = 0;
  std::uint64_t files_skipped_unchanged = 0;
  std::uint64_t files_skipped_too_large = 0;
  std::uint64_t files_skipped_unindexable = 0;
  std::uint64_t files_evicted = 0;
  std::uint64_t bytes_indexed = 0;
  std::uint64_t elapsed_ms = 0;
  std::string db_path;
};

// The report's ten keys in the order above (the command line prints it so).
nlohmann::ordered_json index_report_json(const IndexReport& report);

struct OpenedFile {
  fs::UniqueFd fd;
  std::string path;  // as the kernel names the open descriptor
};

// The identity-checked open of a file under an approved root: no link followed, protected paths
// refused before and after the open, the descriptor's kernel path equal to the canonical path
// and under the canonical root, a regular file with one link. A FIFO put in place after the look
// is refused rather than waited on. Errors: protected_path, io_failed with the step's text.
Result<OpenedFile> open_under_root(const std::string& path, const std::string& root);

// The path is the root (trailing "/" removed) or lies below it.
bool path_within_root(std::string_view path, std::string_view root);

std::string text_sha256_hex(std::string_view text);

// One index run over a folder: the root checks, the database (open, schema, purge), the walk
// with its per-file writes (each file's rows in one transaction), eviction of rows not seen, and
// the root's record. The emergency stop ends it before the next write with input_halted.
Result<IndexReport> check_index_root(std::string_view root, const IndexOptions& options);

// The walk and eviction on an open connection, for a canonical root.
Result<IndexReport> index_root(sqlite::Connection& db, const std::string& root, const IndexOptions& options);

// The `librarian.index` executor: the host pin, then the run on this pool worker (as blocking
// work) or on a thread of its own; the report as a JSON object.
Result<nlohmann::json> librarian_index_tool(const local_tool_host::HostPin& pin, std::string_view root,
                                            const IndexOptions& options);

}  // namespace orrivel::librarian

namespace orrivel::librarian {

// ---- Embeddings ----

inline constexpr std::string_view kDefaultEmbeddingModel = "openai/text-embedding-3-large";

struct EmbedChunksOptions {
  std::optional<std::uint64_t> limit;          // 400 when absent, at most 2000
  std::optional<std::string> model;            // kDefaultEmbeddingModel when absent
  std::optional<std::string> proxy_base_url;   // the model proxy's base setting when absent
  std::optional<SecretBytes> bearer_token;     // the account credential's when absent
  std::optional<std::string> path_prefix;      // every chunk when absent
};

// The counters count chunks in the chunk run.
struct EmbedReport {
  std::uint64_t files_considered = 0;
  std::uint64_t files_embedded = 0;
  std::uint64_t files_skipped_cached = 0;
  std::uint64_t files_skipped_no_content = 0;
  std::uint64_t files_skipped_too_large = 0;
  std::uint64_t files_failed = 0;
  std::string model;
  std::uint64_t elapsed_ms = 0;
};

struct ChunkCandidate {
  std::int64_t id = 0;
  std::string content;
  std::string path;
};

struct FileCandidate {
  std::int64_t id = 0;
  std::string path;
  std::string content_sha;
};

// The tool's result object: the eight keys.
nlohmann::json serialize_embed_stats(const EmbedReport& report);
// The command line's form: the first seven keys in order, pretty with two spaces.
std::string serialize_embed_report(const EmbedReport& report);

// "halted", "lease_expired" and "approval_pending" end a whole run; every other kind becomes
// io_failed with its message kept.
bool is_cancellation_code(std::string_view kind);
ErrorRecord normalize_librarian_error(ErrorRecord error);

// Little-endian 32-bit floats, no header; a length that is not a multiple of 4 is no vector.
std::string embedding_to_blob(const std::vector<float>& vector);
std::optional<std::vector<float>> blob_to_embedding(std::string_view blob);

// The vector of "/data/0/embedding" in a proxy answer, or the message that says why not.
std::expected<std::vector<float>, std::string> parse_embedding_response(std::string_view body);

// One POST to the base URL (trailing "/" removed) + "/v1/embeddings" under a lease of its own.
Result<std::vector<float>> request_embedding(std::string_view proxy_base_url, const SecretBytes& bearer_token,
                                             std::string_view model, std::string_view input);

// The account's bearer token; io_failed "read wizard creds: " + the store's message + " (" + its
// kind + ")" when the store has none.
Result<SecretBytes> load_account_credentials();

// Chunks pending for `model` (no vector, or another model's), newest first, at most `limit`,
// only under `path_prefix` ("/" or the end right after it) when one is given; protected paths
// are left out after the limit.
Result<std::vector<ChunkCandidate>> chunk_embed_candidates(sqlite::Connection& db, std::string_view model,
                                                           std::uint64_t limit,
                                                           const std::optional<std::string>& path_prefix);
// Files whose content differs from what was last embedded, newest first, for the command line.
Result<std::vector<FileCandidate>> embed_candidates_query(sqlite::Connection& db, std::uint64_t limit);

// The indexed file still opens with the walk's identity checks under its parent directory.
Status open_indexed_file(const std::string& path);
// Its text as read_index_text gives it (none: more than max_bytes).
Result<std::optional<std::string>> read_indexed_file(const std::string& path, std::size_t max_bytes);

// The run: lease, selection on a connection closed before any request, credentials, one request
// per candidate, then every vector in one transaction. Nothing is written before that phase.
Result<EmbedReport> embed_chunks(EmbedChunksOptions options = {});

// The `librarian.embed` executor: the host pin, the root checks, then the run on this pool worker
// (as blocking work) or on a thread of its own.
Result<nlohmann::json> librarian_embed_tool(const local_tool_host::HostPin& pin, std::string_view root,
                                            std::optional<std::uint64_t> limit);

// ---- What the command-line modes query ----

// Accumulated in 32-bit floats over the common prefix; 0 for a zero denominator.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

struct SemanticCandidate {
  std::int64_t id = 0;
  std::string path;
  std::string display_name;
  std::string extension;
  std::int64_t size_bytes = 0;
  std::int64_t mtime_unix = 0;
  std::string embedding_blob;
};
// Files embedded with `model`, narrowed as search_index narrows (LIKE prefix, extensions).
Result<std::vector<SemanticCandidate>> semantic_candidates(sqlite::Connection& db, std::string_view model,
                                                           const SearchOptions& options);

// Up to 50 chunk ids matching any of the terms, best BM25 first.
Result<std::vector<std::int64_t>> chunk_lexical_candidates(sqlite::Connection& db,
                                                           const std::vector<std::string>& terms,
                                                           const std::optional<std::string>& path_prefix);

struct ChunkVector {
  std::int64_t id = 0;
  std::string embedding_blob;
};
Result<std::vector<ChunkVector>> chunk_embedding_candidates(sqlite::Connection& db, std::string_view model,
                                                            const std::optional<std::string>& path_prefix);

struct ChunkPassage {
  std::int64_t id = 0;
  std::string path;
  std::string display_name;
  std::int64_t ordinal = 0;
  std::int64_t char_start = 0;
  std::int64_t char_end = 0;
  std::string content;
};
// None when no chunk has that id.
Result<std::optional<ChunkPassage>> read_chunk_passage(sqlite::Connection& db, std::int64_t id);

// The indexed roots, newest first: for the status mode ("status roots: ") or the re-index mode
// ("roots prep: ").
enum class RootsListing { status, reindex };
Result<std::vector<std::string>> indexed_roots(sqlite::Connection& db, RootsListing listing);

// ---- Personal memory ----

// `memory` in the data directory, created (owner-only) when missing.
Result<std::filesystem::path> memory_dir();
// One of the nine allowlisted names, trimmed; "profile.md" falls back to an existing
// "user-profile.md".
Result<std::filesystem::path> resolve_memory_file(std::string_view name);
Result<nlohmann::json> memory_read_tool(const local_tool_host::HostPin& pin, std::string_view name,
                                        std::optional<std::uint64_t> max_chars);
Result<nlohmann::json> memory_append_tool(const local_tool_host::HostPin& pin, std::string_view text,
                                          std::optional<std::string_view> name);

}  // namespace orrivel::librarian
