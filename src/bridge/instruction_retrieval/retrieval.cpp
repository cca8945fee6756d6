// Retrieval: the three ranked lists (alias phrases, the full-text index, stored embeddings), their
// reciprocal rank fusion, the mandatory closure and the packing into the budget.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include <fmt/core.h>

#include "bridge/json_strict.h"
#include "bridge/instruction_retrieval.h"
#include "bridge/text.h"

namespace orrivel::instruction_retrieval {
namespace {

namespace registry_ns = instruction_registry;

// The statements' lines as given; the line breaks are layout only.
constexpr std::string_view kLexicalSql =
    "SELECT r.instruction_id, bm25(instruction_fts), r.content_hash,\n"
    "r.trust, r.scope\n"
    "FROM instruction_fts\n"
    "JOIN instruction_records r ON r.row_id = instruction_fts.rowid\n"
    "WHERE instruction_fts MATCH ?1\n"
    "ORDER BY bm25(instruction_fts) ASC, r.instruction_id ASC\n"
    "LIMIT ?2";
// There is no ORDER BY or LIMIT, so rows come in no promised order. semantic_list has to score
// them all before it can sort and cut.
constexpr std::string_view kSemanticSql =
    "SELECT instruction_id, content_hash, trust, scope, embedding_json\n"
    "FROM instruction_records\n"
    "WHERE embedding_model = ?1 AND embedding_json IS NOT NULL";

// Anything else separates terms, including the underscore and the hyphen, so "read_file" gives
// "read" and "file".
bool is_term_character(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// Calls `use` with every maximal run of letters and digits of `s`, as a view into it.
template <class Use>
void for_each_term_run(std::string_view s, Use use) {
  std::size_t pos = 0;
  std::size_t run_start = std::string_view::npos;
  while (pos < s.size()) {
    // The offset is saved before decode_next moves pos past the character, so a run ends right
    // before its separator. In "ab-c" the hyphen is at 2 and the first run is bytes 0 to 1.
    const std::size_t at = pos;
    const char32_t c = text::decode_next(s, pos);
    if (is_term_character(c)) {
      if (run_start == std::string_view::npos) run_start = at;
    } else if (run_start != std::string_view::npos) {
      use(s.substr(run_start, at - run_start));
      run_start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text has no separator to close it, so it is handed over
  // here.
  if (run_start != std::string_view::npos) use(s.substr(run_start));
}

RetrievalError database_failure(const sqlite::DbError& e) {
  return RetrievalError{IndexFailure{registry_ns::instruction_index_database_error(e.text)}};
}

// A linear scan that returns the first record with this id, or null if there is none. The pointer
// leads into the caller's records and holds only while those are not moved or changed.
const InstructionRecord* record_of(std::span<const InstructionRecord> records, std::string_view id) {
  for (const InstructionRecord& record : records)
    if (record.instruction_id == id) return &record;
  return nullptr;
}

bool lists(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Comparisons by rank rely on the enumerators being declared from least to most trusted;
// reordering them would change who may deny, override or be selected.
int trust_rank(InstructionTrust trust) { return static_cast<int>(trust); }

// ---- Reading rows ----

// A column read as the engine holds it: an integer, a real (an integer is accepted as a real) or
// a text; another type is an error, as a failed read of the row would be.
sqlite::DbError column_type_error(const sqlite::Statement& stmt, int column, std::string_view name) {
  const char* held = "NULL";
  const sqlite::Value value = stmt.column_value(column);
  if (std::holds_alternative<std::int64_t>(value)) held = "Integer";
  if (std::holds_alternative<double>(value)) held = "Real";
  if (std::holds_alternative<std::string>(value)) held = "Text";
  if (std::holds_alternative<std::vector<std::uint8_t>>(value)) held = "Blob";
  return sqlite::DbError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}", held, column, name)};
}

// Unlike real_column, this converts nothing: a real in an integer column is an error even if its
// value is whole.
sqlite::DbResult<std::int64_t> integer_column(const sqlite::Statement& stmt, int column, std::string_view name) {
  const sqlite::Value value = stmt.column_value(column);
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  return std::unexpected(column_type_error(stmt, column, name));
}

sqlite::DbResult<double> real_column(const sqlite::Statement& stmt, int column, std::string_view name) {
  const sqlite::Value value = stmt.column_value(column);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* n = std::get_if<std::int64_t>(&value)) return static_cast<double>(*n);
  return std::unexpected(column_type_error(stmt, column, name));
}

sqlite::DbResult<std::string> text_column(const sqlite::Statement& stmt, int column, std::string_view name) {
  sqlite::Value value = stmt.column_value(column);
  if (auto* s = std::get_if<std::string>(&value)) return std::move(*s);
  return std::unexpected(column_type_error(stmt, column, name));
}

// A trust outside 0..7 counts as the lowest.
InstructionTrust trust_of_column(std::int64_t value) {
  // The range is tested on the 64-bit value before the cast, so a stored 9 turns into the lowest
  // trust instead of ranking above every real one.
  if (value < 0 || value > 7) return InstructionTrust::ExternalContent;
  return static_cast<InstructionTrust>(value);
}

// Only the exact texts name the narrower scopes; anything else is global.
InstructionScope scope_of_column(std::string_view value) {
  if (value == "workspace") return InstructionScope::Workspace;
  if (value == "user") return InstructionScope::User;
  return InstructionScope::Global;
}

// The SQL statements do not filter by trust or scope, so both query lists pass each row through
// here. A trust equal to the minimum is admitted.
bool row_admitted(const RetrievalRequest& request, InstructionTrust trust, InstructionScope scope) {
  if (trust_rank(trust) < trust_rank(request.minTrust)) return false;
  return std::find(request.allowedScopes.begin(), request.allowedScopes.end(), scope) != request.allowedScopes.end();
}

// Resets the statement however its use ends, so no read transaction outlives the retrieval.
struct StatementReset {
  sqlite::Statement& stmt;
  ~StatementReset() { stmt.reset(); }
};

// The statement is kept in the registry and reused by later retrievals. A failed prepare leaves
// the slot empty, so the next call tries again.
sqlite::DbStatus prepare_once(sqlite::Connection& db, sqlite::Statement& slot, std::string_view sql) {
  if (slot.get() != nullptr) return {};
  auto prepared = db.prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  slot = std::move(*prepared);
  return {};
}

// ---- The three lists ----

RankedList alias_list(std::span<const InstructionRecord> records, std::string_view prompt) {
  RankedList list;
  std::size_t position = 0;
  for (registry_ns::AliasMatch& match : registry_ns::match_instruction_aliases(records, prompt)) {
    ++position;
    list.push_back({std::move(match.instruction_id), match.exact ? 2.0 : 1.0 / static_cast<double>(position)});
  }
  return list;
}

// Returns rows best first, as the statement orders them. FTS5 gives better matches a smaller bm25
// value, so these scores run the opposite way to those of the other two lists and must not be
// sorted in descending order.
sqlite::DbResult<RankedList> lexical_list(InstructionRegistry& registry, const RetrievalRequest& request) {
  const std::string query = lexical_query_text(request.prompt);
  // A prompt with no letter or digit gives no terms, and the index is then not queried at all.
  if (query.empty()) return RankedList{};
  TRY(prepare_once(registry.connection, registry.lexical_query, kLexicalSql));
  sqlite::Statement& stmt = registry.lexical_query;
  // Declared before the binds, so the statement is also reset when a bind, a step or a column read
  // returns early.
  StatementReset reset{stmt};
  TRY(stmt.bind(1, query));
  // This limit counts rows before the trust and scope check, while the loop below limits the
  // admitted ones. If many rows are refused, the list can end up short even though more matches
  // exist.
  TRY(stmt.bind(2, static_cast<std::int64_t>(kLexicalRowLimit)));
  RankedList list;
  // The size is tested first, so no further row is fetched once the list is full.
  while (list.size() < kRankedListLimit && TRY(stmt.step())) {
    // Every column is read with its expected type, even the hash, whose value is dropped. One
    // wrongly typed column fails the whole list instead of skipping the row.
    std::string id = TRY(text_column(stmt, 0, "instruction_id"));
    const double bm25 = TRY(real_column(stmt, 1, "bm25(instruction_fts)"));
    (void)TRY(text_column(stmt, 2, "content_hash"));
    const InstructionTrust trust = trust_of_column(TRY(integer_column(stmt, 3, "trust")));
    const InstructionScope scope = scope_of_column(TRY(text_column(stmt, 4, "scope")));
    if (row_admitted(request, trust, scope)) list.push_back({std::move(id), bm25});
  }
  return list;
}

// A number beyond the 32-bit range becomes an infinity of its sign (the plain conversion is
// undefined there).
float narrowed_to_float(double value) {
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// A stored `embedding_json` as 32-bit floats, or none unless it is exactly an array of numbers.
std::optional<std::vector<float>> stored_vector(std::string_view json_text) {
  // An empty array gives an empty vector, not none. The caller drops it on the length check, since
  // its prompt vector is never empty.
  auto parsed = orrivel::json::parse_strict(json_text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(parsed->size());
  for (const auto& element : *parsed) {
    if (!element.is_number()) return std::nullopt;
    out.push_back(narrowed_to_float(element.get<double>()));
  }
  return out;
}

// Cosine similarity in 64-bit arithmetic; none when either vector has no length.
std::optional<double> cosine(std::span<const float> stored, std::span<const float> prompt) {
  double dot = 0, stored_norm = 0, prompt_norm = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const double a = stored[i];
    const double b = prompt[i];
    dot += a * b;
    stored_norm += a * a;
    prompt_norm += b * b;
  }
  // Without this test a zero vector would divide zero by zero and yield NaN. NaN can still come
  // out when a stored number was narrowed to infinity, which the sort has to cope with.
  if (stored_norm == 0 || prompt_norm == 0) return std::nullopt;
  return dot / (std::sqrt(stored_norm) * std::sqrt(prompt_norm));
}

// A stable merge sort that stays well-defined for a comparison that is no strict weak order (a
// NaN score compares equal to every score, so "equal" is not transitive there).
template <class Less>
void stable_sort_any_order(RankedList& list, Less less) {
  // Sorted runs of 1, 2, 4 and so on are merged from the list into scratch. The index bounds alone
  // end the loops, so no answer from the comparison can cause an access out of range, which
  // std::stable_sort does not promise for such an order.
  RankedList scratch(list.size());
  for (std::size_t width = 1; width < list.size(); width *= 2) {
    for (std::size_t lo = 0; lo < list.size(); lo += 2 * width) {
      // Both bounds are clamped to the size, so a leftover run with no partner is simply carried
      // over. With 5 entries and width 1, the last one has mid = hi = 5.
      const std::size_t mid = std::min(lo + width, list.size());
      const std::size_t hi = std::min(lo + 2 * width, list.size());
      // While both runs have entries, the right one is taken only if it is strictly less. On a tie
      // the left one goes first, which is what keeps the sort stable.
      std::size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) scratch[out++] = less(list[b], list[a]) ? std::move(list[b++]) : std::move(list[a++]);
      while (a < mid) scratch[out++] = std::move(list[a++]);
      while (b < hi) scratch[out++] = std::move(list[b++]);
    }
    // After the swap the list holds the merged runs for the next width, and scratch holds
    // moved-from entries that the next pass overwrites.
    std::swap(list, scratch);
  }
}

// Scores every admitted row whose vector fits the prompt's, then sorts and cuts. Without a model
// name or a prompt vector there is nothing to compare, and an empty list is a normal result, not
// an error.
sqlite::DbResult<RankedList> semantic_list(InstructionRegistry& registry, const RetrievalRequest& request) {
  if (!request.embeddingModel || !request.promptVector || request.promptVector->empty() ||
      text::trim(*request.embeddingModel).empty())
    return RankedList{};
  const std::vector<float>& prompt = *request.promptVector;
  TRY(prepare_once(registry.connection, registry.semantic_query, kSemanticSql));
  sqlite::Statement& stmt = registry.semantic_query;
  StatementReset reset{stmt};
  TRY(stmt.bind(1, *request.embeddingModel));
  RankedList list;
  while (TRY(stmt.step())) {
    std::string id = TRY(text_column(stmt, 0, "instruction_id"));
    (void)TRY(text_column(stmt, 1, "content_hash"));
    const InstructionTrust trust = trust_of_column(TRY(integer_column(stmt, 2, "trust")));
    const InstructionScope scope = scope_of_column(TRY(text_column(stmt, 3, "scope")));
    const std::string json_text = TRY(text_column(stmt, 4, "embedding_json"));
    // The columns are read before this test, so a wrongly typed one is an error even in a row that
    // would be refused.
    if (!row_admitted(request, trust, scope)) continue;
    const auto stored = stored_vector(json_text);
    // A vector that is malformed or of another length costs only its own row its place; the
    // retrieval goes on.
    if (!stored || stored->size() != prompt.size()) continue;
    if (auto score = cosine(*stored, prompt)) list.push_back({std::move(id), *score});
  }
  stable_sort_any_order(list, [](const RankedEntry& a, const RankedEntry& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    return a.id < b.id;  // equal, or a NaN on either side
  });
  // The cut has to follow the sort, since rows arrive unordered. It comes before the removal
  // below, so an id without a loaded record still takes up a place and the list may end up shorter
  // than the limit.
  if (list.size() > kRankedListLimit) list.resize(kRankedListLimit);
  std::erase_if(list, [&](const RankedEntry& e) { return record_of(registry.records, e.id) == nullptr; });
  return list;
}

// ---- Fusion ----

// The IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Highest score first, ties by ascending id. Comparing keys instead of doubles gives std::sort a
// valid strict order even when a score is NaN; a positive NaN lands at the front.
void sort_by_score_total_order(RankedList& list) {
  std::sort(list.begin(), list.end(), [](const RankedEntry& a, const RankedEntry& b) {
    const std::int64_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.id < b.id;
  });
}

// ---- Mandatory instructions and packing ----

std::expected<std::set<std::string>, RetrievalError> mandatory_set(std::span<const InstructionRecord> records,
                                                                    const RetrievalRequest& request) {
  // The set starts with the roots: every mandatory record if the turn is governed, and the image
  // capability if the prompt asks for an image. The latter is inserted without a lookup, so if it
  // has no record, the closure reports it as missing.
  std::set<std::string> mandatory;
  if (request.governed)
    for (const InstructionRecord& record : records)
      if (record.mandatory) mandatory.insert(record.instruction_id);
  if (is_image_request(request.prompt)) mandatory.insert(std::string(kImageCapabilityId));
  // The closure adds to the same set while the loop runs, so the roots are copied first. Ids added
  // on the way need no visit of their own, because the recursion has already followed their
  // requirements.
  const std::vector<std::string> roots(mandatory.begin(), mandatory.end());
  for (const std::string& root : roots) TRY(mandatory_instruction_closure(records, root, mandatory));
  return mandatory;
}

// Only denials between candidates count, and only from a denier at least as trusted as its target.
// Denying an optional target removes it; denying a mandatory one fails the whole retrieval.
// Candidates are visited in id order, so the same input reports the same conflict.
std::expected<std::set<std::string>, RetrievalError> denied_set(std::span<const InstructionRecord> records,
                                                                 const std::set<std::string>& candidates,
                                                                 const std::set<std::string>& mandatory) {
  std::set<std::string> denied;
  for (const std::string& id : candidates) {
    const InstructionRecord* denier = record_of(records, id);
    if (!denier) continue;
    for (const std::string& target_id : denier->denies) {
      if (!candidates.contains(target_id)) continue;
      const InstructionRecord* target = record_of(records, target_id);
      // Equal trust is enough to deny. A target without a record has no trust to compare and is
      // passed over.
      if (!target || trust_rank(denier->trust) < trust_rank(target->trust)) continue;
      if (mandatory.contains(target_id)) return std::unexpected(RetrievalError{PolicyConflict{id, target_id}});
      denied.insert(target_id);
    }
  }
  return denied;
}

SelectedInstruction selection_of(const InstructionRecord& record, bool required) {
  return {record.instruction_id, record.content, record.provenance, estimate_tokens(record.content), required,
          record.trust};
}

// Whether a selected instruction of at least the candidate's trust denies or overrides it, or the
// candidate overrides a selected one of at least its trust.
bool displaced_by_selection(std::span<const InstructionRecord> records, const std::set<std::string>& selected,
                            const InstructionRecord& candidate) {
  for (const std::string& id : selected) {
    const InstructionRecord* s = record_of(records, id);
    // This test matters for mandatory entries, which may have any trust. Optional ones are taken
    // in order of falling trust, so those already selected are never below the candidate.
    if (!s || trust_rank(s->trust) < trust_rank(candidate.trust)) continue;
    // The last condition makes a candidate that overrides a selected instruction give way, because
    // a selected one is never taken out again. Between equals in trust, whichever was selected
    // first stays.
    if (lists(s->denies, candidate.instruction_id) || lists(s->overrides, candidate.instruction_id) ||
        lists(candidate.overrides, id))
      return true;
  }
  return false;
}

}  // namespace

std::string retrieval_error_text(const RetrievalError& error) {
  struct Text {
    std::string operator()(const IndexFailure& e) const { return e.error.message; }
    std::string operator()(const MissingMandatoryPolicy& e) const { return "mandatory instruction is missing: " + e.id; }
    std::string operator()(const MandatoryBudgetExceeded& e) const {
      return fmt::format("mandatory instruction closure needs {} tokens but budget is {}", e.required_tokens, e.budget);
    }
    std::string operator()(const PolicyConflict& e) const {
      return "policy conflict: " + e.denier + " denies mandatory instruction " + e.target;
    }
  };
  // Each alternative of the variant needs an overload that accepts it, so adding an error kind
  // without a text here fails to compile.
  return std::visit(Text{}, error.value);
}

// Counts UTF-8 characters by skipping continuation bytes, then takes a quarter, rounded up. Nine
// characters give (9 + 3) / 4 = 3 tokens, and an empty text gives 0.
std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t characters = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  return (characters + 3) / 4;
}

// Needs one verb and one noun as whole words, in any order and at any distance. "Make me a logo"
// qualifies; "redraw the logo" does not, nor does "make images", since other word forms are not
// listed.
bool is_image_request(std::string_view text) {
  static constexpr std::string_view kVerbs[] = {"create", "generate", "draw", "make", "edit", "remix", "upscale"};
  static constexpr std::string_view kNouns[] = {"image", "picture", "photo", "logo", "icon", "mockup", "thumbnail"};
  const std::string lower = text::to_lower_full(text);
  bool verb = false, noun = false;
  for_each_term_run(lower, [&](std::string_view word) {
    verb = verb || std::find(std::begin(kVerbs), std::end(kVerbs), word) != std::end(kVerbs);
    noun = noun || std::find(std::begin(kNouns), std::end(kNouns), word) != std::end(kNouns);
  });
  return verb && noun;
}

std::string lexical_query_text(std::string_view prompt) {
  // FTS5 pays for every term of an OR chain, repeated or not: a long prompt that cycles a few
  // words would otherwise cost seconds on each context build.
  std::string query;
  // The views point into the prompt and live only for this call, so no term is copied. The prompt
  // is not lowered, so "Fix" and "fix" count as two terms.
  std::unordered_set<std::string_view> seen;
  for_each_term_run(prompt, [&](std::string_view term) {
    // The limit is tested before the insert, so the set stops growing there. Later runs are still
    // visited but add nothing.
    if (seen.size() >= kLexicalTermLimit || !seen.insert(term).second) return;
    if (!query.empty()) query += " OR ";
    // Quoting makes FTS5 read each term as a string, so a prompt word such as OR or NOT cannot act
    // as an operator. The prompt "fix the fix" becomes "fix" OR "the".
    query += '"';
    for (const char c : term) {
      if (c == '"') query += '"';
      query += c;
    }
    query += '"';
  });
  return query;
}

// Adds everything the instruction requires, directly or through others, but not the instruction
// itself, which the caller must already have put in the set. After an error the set may be partly
// extended, and mandatory_set discards it.
std::expected<void, RetrievalError> mandatory_instruction_closure(std::span<const InstructionRecord> records,
                                                                  std::string_view id, std::set<std::string>& mandatory) {
  const InstructionRecord* record = record_of(records, id);
  if (!record) return std::unexpected(RetrievalError{MissingMandatoryPolicy{std::string(id)}});
  for (const std::string& required : record->requires_) {
    // An id already in the set is either followed by this recursion or is a root that
    // mandatory_set visits itself, so its requirements are not lost.
    if (mandatory.contains(required)) continue;
    // The insert must come before the recursion, or a cycle would never end. If a requires b and b
    // requires a, the walk from a adds b, finds a present and stops.
    mandatory.insert(required);
    TRY(mandatory_instruction_closure(records, required, mandatory));
  }
  return {};
}

// Only ranks are added up, because the scores of the three lists are on different scales. An id
// that is first in one list and third in another gets 1 / (offset + 1) + 1 / (offset + 3), so
// agreement between lists lifts it.
RankedList fuse_ranked_lists(RankedList alias, const RankedList& lexical, RankedList semantic) {
  // The alias and semantic lists are put in rank order here, highest score first. The lexical list
  // is left alone, since it already comes best first and its scores are better when smaller.
  sort_by_score_total_order(alias);
  sort_by_score_total_order(semantic);
  std::map<std::string, double> fused;
  for (const RankedList* list : std::initializer_list<const RankedList*>{&alias, &lexical, &semantic})
    for (std::size_t rank = 1; rank <= list->size(); ++rank)
      fused[(*list)[rank - 1].id] += 1.0 / (kRankFusionOffset + static_cast<double>(rank));
  RankedList out;
  out.reserve(fused.size());
  for (auto& [id, score] : fused) out.push_back({id, score});
  sort_by_score_total_order(out);
  return out;
}

// Ranks first, then works out what is mandatory and what is denied, then packs. Mandatory
// instructions always go in or the call fails; the ranked ones only fill the budget that is left.
std::expected<RetrievalResult, RetrievalError> retrieve_instructions(InstructionRegistry& registry,
                                                                     const RetrievalRequest& request) {
  const std::span<const InstructionRecord> records = registry.records;
  RankedList aliases = alias_list(records, request.prompt);
  auto lexical = lexical_list(registry, request);
  if (!lexical) return std::unexpected(database_failure(lexical.error()));
  auto semantic = semantic_list(registry, request);
  if (!semantic) return std::unexpected(database_failure(semantic.error()));
  const RankedList fused = fuse_ranked_lists(std::move(aliases), *lexical, std::move(*semantic));

  const std::set<std::string> mandatory = TRY(mandatory_set(records, request));
  // Mandatory ids join the ranked ones, so that their denials count and denials aimed at them are
  // noticed.
  std::set<std::string> candidates = mandatory;
  for (const RankedEntry& entry : fused) candidates.insert(entry.id);
  const std::set<std::string> denied = TRY(denied_set(records, candidates, mandatory));

  RetrievalResult result;
  // Mandatory entries are added in id order and skip the trust and scope checks made for the
  // others below.
  for (const std::string& id : mandatory) {
    const InstructionRecord* record = record_of(records, id);
    if (!record) return std::unexpected(RetrievalError{MissingMandatoryPolicy{id}});
    result.selected.push_back(selection_of(*record, true));
    result.usedTokens += result.selected.back().tokens;
  }
  // An overfull mandatory set is an error and is never trimmed, so a governed turn cannot go on
  // with part of its policies.
  if (result.usedTokens > request.budget)
    return std::unexpected(RetrievalError{MandatoryBudgetExceeded{result.usedTokens, request.budget}});

  // Both pointers lead into fused and the registry's records, so neither may change until the
  // packing is done.
  struct Candidate {
    const RankedEntry* entry;
    const InstructionRecord* record;
  };
  std::vector<Candidate> order;
  order.reserve(fused.size());
  for (const RankedEntry& entry : fused) order.push_back({&entry, record_of(records, entry.id)});
  // Trust decides first, then priority, then the fused score, then the id. Relevance therefore
  // only orders instructions of equal trust and priority: a weak match of higher trust is packed
  // before a strong one of lower trust.
  std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
    // Entries without a record go last, so the checks below compare two records or two bare
    // entries. The packing loop skips the bare ones.
    if ((a.record != nullptr) != (b.record != nullptr)) return a.record != nullptr;
    if (a.record && b.record) {
      if (a.record->trust != b.record->trust) return trust_rank(a.record->trust) > trust_rank(b.record->trust);
      if (a.record->priority != b.record->priority) return a.record->priority > b.record->priority;
    }
    const std::int64_t ka = total_order_key(a.entry->score), kb = total_order_key(b.entry->score);
    if (ka != kb) return ka > kb;
    return a.entry->id < b.entry->id;
  });

  // This set grows as candidates are accepted, so each one is checked for displacement against all
  // that went in before it.
  std::set<std::string> selected = mandatory;
  for (const Candidate& c : order) {
    const std::string& id = c.entry->id;
    if (mandatory.contains(id) || denied.contains(id)) continue;
    if (!c.record) continue;
    // A fork of a mandatory instruction is left out, because the instruction it was forked from is
    // already selected.
    if (c.record->provenance.forkedFrom && mandatory.contains(*c.record->provenance.forkedFrom)) continue;
    if (displaced_by_selection(records, selected, *c.record)) continue;
    // The trust and scope checks are repeated here because alias matches never went through
    // row_admitted.
    if (trust_rank(c.record->trust) < trust_rank(request.minTrust)) continue;
    if (std::find(request.allowedScopes.begin(), request.allowedScopes.end(), c.record->scope) ==
        request.allowedScopes.end())
      continue;
    // A candidate that exactly fills the budget is still taken: with 80 of 100 used, 20 more
    // tokens fit and 21 do not.
    const std::uint64_t tokens = estimate_tokens(c.record->content);
    if (result.usedTokens + tokens > request.budget) continue;  // a smaller one further down may still fit
    result.selected.push_back(selection_of(*c.record, false));
    result.usedTokens += tokens;
    selected.insert(id);
  }
  return result;
}

}  // namespace orrivel::instruction_retrieval
