/*
 * Answers a full-text query over the indexed files and builds the path and extension filter for
 * file queries. search_index settles the limit, returns early when there is no database file,
 * prepares the schema, purges protected rows and only then searches. SQL text and parameters grow
 * together: each added placeholder takes its number from the size of the parameter list, so values
 * must be pushed in the order their numbers are used.
 */
#include <sys/stat.h>

#include <algorithm>

#include "bridge/files.h"
#include "bridge/librarian.h"
#include "bridge/librarian/internal.h"
#include "bridge/text.h"

namespace orrivel::librarian {
namespace {

constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 200;

// The whole query as one FTS5 phrase: inner double quotes doubled, so no query text can reach the
// full-text syntax (operators, column filters, prefixes).
std::string phrase_of(std::string_view query) {
  std::string out = "\"";
  // The query say "hi" becomes "say ""hi""", which matches those words as one sequence.
  for (char c : query) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string display_name_of(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  // A path that ends in a slash has an empty file name, so the whole path is shown instead.
  return name.empty() ? path : name;
}

}  // namespace

Result<SearchResults> search_index(std::string_view query, const SearchOptions& options) {
  // No limit gives 20 and a request for 500 gives 200. A limit of 0 stays 0 and returns no hits.
  const std::uint64_t limit = options.limit ? std::min(*options.limit, kMaxLimit) : kDefaultLimit;
  const std::filesystem::path path = TRY(librarian_db_path());
  struct stat st {};
  // A search never creates the index: that is the first indexing run's job.
  if (::stat(path.c_str(), &st) != 0) return SearchResults{};

  sqlite::Connection db = TRY(open_librarian_db(path));
  TRY(init_librarian_schema(db));
  // Purging before the query keeps the removed rows from matching and taking up places within the
  // limit.
  TRY(purge_protected_index_rows(db));

  std::vector<sqlite::Value> params;
  params.emplace_back(phrase_of(query));
  std::string conditions = "files_fts MATCH ?1";
  detail::append_scope_conditions(options, conditions, params);
  // The limit goes in last, so its number is the size of the list. With a prefix and two
  // extensions, ?1 is the phrase, ?2 the prefix, ?3 and ?4 the extensions and ?5 the limit.
  params.emplace_back(static_cast<std::int64_t>(limit));
  const std::string sql =
      "SELECT files.path, files.size_bytes, files.mtime_unix, files.extension, bm25(files_fts) AS rank, "
      "snippet(files_fts, 0, '\u00ab', '\u00bb', '\u2026', 12) AS snippet "
      "FROM files_fts JOIN files ON files.id = files_fts.rowid WHERE " +
      conditions + " ORDER BY rank ASC LIMIT ?" + std::to_string(params.size());

  auto statement = db.prepare(sql);
  if (!statement) return fail(db_failed_error("prepare search: " + statement.error().text));
  if (auto bound = statement->bind_all(params); !bound)
    return fail(db_failed_error("query search: " + bound.error().text));

  SearchResults results;
  // Lets a caller tell a search without matches from the early return for a missing database,
  // which leaves this field at its default.
  results.indexed = true;
  files::ProtectedPathScope scope;
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return fail(db_failed_error((first ? "query search: " : "collect search: ") + row.error().text));
    if (!*row) break;
    SearchHit hit;
    hit.path = statement->column_text(0);
    hit.size_bytes = statement->column_int(1);
    hit.mtime_unix = statement->column_int(2);
    hit.extension = statement->column_text(3);
    hit.rank = statement->column_double(4);
    hit.snippet = statement->column_text(5);
    hit.display_name = display_name_of(hit.path);
    // This filter works after the SQL limit, so a result can hold fewer hits than the limit
    // although more rows matched.
    if (files::classify_credential_path(hit.path)) continue;
    results.hits.push_back(std::move(hit));
  }
  return results;
}

namespace detail {

void append_scope_conditions(const SearchOptions& options, std::string& conditions,
                             std::vector<sqlite::Value>& params) {
  // The added text starts with AND, so the caller must pass in a condition that is not empty.
  if (options.path_prefix) {
    params.emplace_back(*options.path_prefix + "%");
    conditions += " AND path LIKE ?" + std::to_string(params.size());
  }
  // An empty extension list means no filter, the same as no list at all.
  if (options.extensions && !options.extensions->empty()) {
    std::string placeholders;
    for (const std::string& extension : *options.extensions) {
      // With one parameter already present, TXT and md are bound as txt and md, and the clause
      // reads IN (?2,?3).
      params.emplace_back(text::ascii_lower(extension));
      if (!placeholders.empty()) placeholders += ',';
      placeholders += "?" + std::to_string(params.size());
    }
    conditions += " AND extension IN (" + placeholders + ")";
  }
}

}  // namespace detail

}  // namespace orrivel::librarian
