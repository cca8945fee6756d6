/*
 * Runs the SQL lookups behind semantic, lexical and passage search, and scores pairs of embedding
 * vectors. The list-returning queries share one path: prepare a statement, bind its values if it
 * has any, then let query_collect step it and turn the rows into plain values. Each stage puts its
 * own prefix before the SQLite error text, so a message shows which query failed. Embeddings leave
 * as raw bytes held in strings; nothing here decodes them or feeds them to cosine_similarity.
 */
#include <cmath>
#include <functional>
#include <string>

#include "bridge/librarian.h"
#include "bridge/librarian/internal.h"
#include "bridge/text.h"

namespace orrivel::librarian {
namespace {

// The string serves as a byte container: its length comes from the iterators, so zero bytes inside
// the blob survive.
std::string query_blob_text(const sqlite::Statement& stmt, int column) {
  const std::vector<std::uint8_t> bytes = stmt.column_blob(column);
  return std::string(bytes.begin(), bytes.end());
}

// Each term as one FTS5 phrase (inner double quotes doubled), so no term reaches the query syntax.
std::string query_terms_match_text(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& term : terms) {
    // The terms foo and a"b become "foo" OR "a""b", so a row that holds any one of them matches.
    // An empty list gives an empty string.
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : term) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Runs a prepared, bound statement to its end; `start_step` words a failure of the first step.
template <class Row>
Result<std::vector<Row>> query_collect(sqlite::Statement& stmt, std::string_view start_step,
                                       const std::function<Row(const sqlite::Statement&)>& read) {
  std::vector<Row> out;
  for (;;) {
    auto row = stmt.step();
    // step() answers on two levels: no value means SQLite failed, a false value means the rows are
    // used up. A failure drops the rows read so far, so the caller gets the whole list or an
    // error, never a part.
    if (!row) return fail(db_failed_error(std::string(start_step) + row.error().text));
    if (!*row) break;
    out.push_back(read(stmt));
  }
  return out;
}

}  // namespace

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  // Vectors of unequal length are compared over the shorter length; the tail of the longer one
  // counts neither in the dot product nor in its norm.
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // For {3, 4} and {4, 3} the dot product is 24 and both sums are 25, so the result is 24 / (5 *
  // 5) = 0.96. Taking each root first keeps the product in float range where na * nb could
  // overflow.
  const float denominator = std::sqrt(nb) * std::sqrt(na);
  // An empty or all-zero vector has no direction, so it scores 0 instead of dividing by zero.
  if (denominator == 0.0f) return 0.0f;
  return dot / denominator;
}

Result<std::vector<SemanticCandidate>> semantic_candidates(sqlite::Connection& db, std::string_view model,
                                                           const SearchOptions& options) {
  std::vector<sqlite::Value> params;
  // The model must be the first parameter, because append_scope_conditions numbers its
  // placeholders from the size of this list. Vectors of different models are not comparable, hence
  // the filter on it.
  params.emplace_back(std::string(model));
  std::string conditions = "embedding_blob IS NOT NULL AND embedding_model = ?1";
  detail::append_scope_conditions(options, conditions, params);
  // There is no ORDER BY or LIMIT: all matching rows, blobs included, are held in memory at once
  // and come in no promised order.
  auto stmt = db.prepare(
      "SELECT id, path, display_name, extension, size_bytes, mtime_unix, embedding_blob FROM files WHERE " + conditions);
  if (!stmt) return fail(db_failed_error("semantic prep: " + stmt.error().text));
  if (auto bound = stmt->bind_all(params); !bound) return fail(db_failed_error("semantic query: " + bound.error().text));
  return query_collect<SemanticCandidate>(*stmt, "semantic query: ", [](const sqlite::Statement& s) {
    // The column numbers follow the SELECT list and the fields are filled by position, so the
    // query and this initializer must change together.
    return SemanticCandidate{s.column_int(0),  s.column_text(1), s.column_text(2),     s.column_text(3),
                             s.column_int(4),  s.column_int(5),  query_blob_text(s, 6)};
  });
}

Result<std::vector<std::int64_t>> chunk_lexical_candidates(sqlite::Connection& db,
                                                           const std::vector<std::string>& terms,
                                                           const std::optional<std::string>& path_prefix) {
  // The join is needed only for a prefix, since the path is taken from chunks. bm25 gives lower
  // values to better matches, so ascending order puts the best first and the limit keeps the best
  // 50.
  auto stmt = db.prepare(path_prefix ? "SELECT cf.rowid FROM chunks_fts cf JOIN chunks c ON c.id = cf.rowid WHERE "
                                       "chunks_fts MATCH ?1 AND c.path LIKE ?2 ORDER BY bm25(chunks_fts) ASC LIMIT 50"
                                     : "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY "
                                       "bm25(chunks_fts) ASC LIMIT 50");
  if (!stmt) return fail(db_failed_error("lexical prep: " + stmt.error().text));
  std::vector<sqlite::Value> params{query_terms_match_text(terms)};
  // Pushed second so that it lands in ?2; the prefix /home/a/ becomes the pattern /home/a/%.
  if (path_prefix) params.emplace_back(*path_prefix + "%");
  if (auto bound = stmt->bind_all(params); !bound) return fail(db_failed_error("lexical prep: " + bound.error().text));
  return query_collect<std::int64_t>(*stmt, "lexical prep: ", [](const sqlite::Statement& s) { return s.column_int(0); });
}

Result<std::vector<ChunkVector>> chunk_embedding_candidates(sqlite::Connection& db, std::string_view model,
                                                            const std::optional<std::string>& path_prefix) {
  // The model is ?1 in both texts, so a prefix only adds ?2. Unlike the lexical query this one has
  // no limit and no ranking.
  auto stmt = db.prepare(path_prefix ? "SELECT id, embedding_blob FROM chunks WHERE embedding_blob IS NOT NULL AND "
                                       "embedding_model = ?1 AND path LIKE ?2"
                                     : "SELECT id, embedding_blob FROM chunks WHERE embedding_blob IS NOT NULL AND "
                                       "embedding_model = ?1");
  if (!stmt) return fail(db_failed_error("embed cand prep: " + stmt.error().text));
  std::vector<sqlite::Value> params{std::string(model)};
  if (path_prefix) params.emplace_back(*path_prefix + "%");
  if (auto bound = stmt->bind_all(params); !bound) return fail(db_failed_error("embed cand prep: " + bound.error().text));
  return query_collect<ChunkVector>(*stmt, "embed cand prep: ", [](const sqlite::Statement& s) {
    return ChunkVector{s.column_int(0), query_blob_text(s, 1)};
  });
}

Result<std::optional<ChunkPassage>> read_chunk_passage(sqlite::Connection& db, std::int64_t id) {
  auto stmt = db.prepare("SELECT id, path, display_name, ordinal, char_start, char_end, content FROM chunks WHERE id = ?1");
  if (!stmt) return fail(db_failed_error("passage prep: " + stmt.error().text));
  if (auto bound = stmt->bind_all({id}); !bound) return fail(db_failed_error("passage query: " + bound.error().text));
  auto row = stmt->step();
  if (!row) return fail(db_failed_error("passage query: " + row.error().text));
  // An unknown id is a success with an empty optional; only a database failure is an error.
  if (!*row) return std::optional<ChunkPassage>();
  return std::optional<ChunkPassage>(ChunkPassage{stmt->column_int(0), stmt->column_text(1), stmt->column_text(2),
                                                  stmt->column_int(3), stmt->column_int(4), stmt->column_int(5),
                                                  stmt->column_text(6)});
}

Result<std::vector<std::string>> indexed_roots(sqlite::Connection& db, RootsListing listing) {
  // The listing changes only the error prefixes. The query is the same either way and gives the
  // most recently indexed root first.
  const bool status = listing == RootsListing::status;
  auto stmt = db.prepare("SELECT path FROM indexed_roots ORDER BY indexed_at DESC");
  if (!stmt) return fail(db_failed_error((status ? "status roots: " : "roots prep: ") + stmt.error().text));
  return query_collect<std::string>(*stmt, status ? "status roots query: " : "roots query: ",
                                    [](const sqlite::Statement& s) { return s.column_text(0); });
}

}  // namespace orrivel::librarian
