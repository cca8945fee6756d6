#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "bridge/clock.h"
#include "bridge/endpoint_validation.h"
#include "bridge/files.h"
#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "bridge/local_tool_host.h"
#include "bridge/model_client.h"
#include "bridge/runtime.h"
#include "bridge/text.h"
#include "bridge/wizard.h"

namespace orrivel::librarian {
namespace {

namespace fsys = std::filesystem;

constexpr std::uint64_t kEmbedDefaultLimit = 400;
constexpr std::uint64_t kEmbedMaxLimit = 2000;
constexpr std::size_t kEmbedBodyQuoteBytes = 200;

OutboundLimits embedding_request_limits() {
  OutboundLimits limits;
  limits.timeout = std::chrono::seconds(60);
  limits.max_request_body = 1048576;
  limits.max_response_body = 4194304;
  limits.max_header_bytes = 32768;
  limits.max_request_headers = 32;
  limits.max_response_headers = 64;
  limits.max_redirects = 3;
  return limits;
}

ErrorRecord embed_lease_error(const OutboundError& error) { return normalize_librarian_error(ErrorRecord(error)); }

Status embed_check_lease(const OutboundLease& lease) {
  if (auto ok = check_outbound_lease(lease); !ok) return fail(embed_lease_error(ok.error()));
  return {};
}

std::uint64_t embed_elapsed_ms(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// A prefix ending in "/" would demand a second "/" after it, so "/" itself would select nothing:
// the prefix is compared without its trailing slashes.
std::string embed_prefix_text(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

struct PendingVector {
  std::int64_t id = 0;
  std::string blob;
  std::string content_sha;  // of the text the vector was made from
};

}  // namespace

nlohmann::json serialize_embed_stats(const EmbedReport& r) {
  return nlohmann::json{{"files_considered", r.files_considered},
                        {"files_embedded", r.files_embedded},
                        {"files_skipped_cached", r.files_skipped_cached},
                        {"files_skipped_no_content", r.files_skipped_no_content},
                        {"files_skipped_too_large", r.files_skipped_too_large},
                        {"files_failed", r.files_failed},
                        {"model", r.model},
                        {"elapsed_ms", r.elapsed_ms}};
}

std::string serialize_embed_report(const EmbedReport& r) {
  nlohmann::ordered_json out;
  out["files_considered"] = r.files_considered;
  out["files_embedded"] = r.files_embedded;
  out["files_skipped_cached"] = r.files_skipped_cached;
  out["files_skipped_no_content"] = r.files_skipped_no_content;
  out["files_skipped_too_large"] = r.files_skipped_too_large;
  out["files_failed"] = r.files_failed;
  out["model"] = r.model;
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_cancellation_code(std::string_view kind) {
  return kind == "halted" || kind == "lease_expired" || kind == "approval_pending";
}

ErrorRecord normalize_librarian_error(ErrorRecord error) {
  if (!is_cancellation_code(error.kind)) error.kind = "io_failed";
  return error;
}

std::string embedding_to_blob(const std::vector<float>& vector) {
  std::string out;
  out.reserve(vector.size() * 4);
  for (float value : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xffu));
  }
  return out;
}

std::optional<std::vector<float>> blob_to_embedding(std::string_view blob) {
  if (blob.size() % 4 != 0) return std::nullopt;
  std::vector<float> out;
  out.reserve(blob.size() / 4);
  for (std::size_t i = 0; i < blob.size(); i += 4) {
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i + k])) << (8 * k);
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

std::expected<std::vector<float>, std::string> parse_embedding_response(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("invalid JSON in proxy response: " + std::string(e.what()) + "; body=" +
                           std::string(text::cut_bytes(body, kEmbedBodyQuoteBytes)));
  }
  if (value.is_object() && value.contains("error"))
    return std::unexpected("proxy returned error: " +
                           value["error"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const nlohmann::json* embedding = nullptr;
  if (value.is_object()) {
    auto data = value.find("data");
    if (data != value.end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
      auto found = (*data)[0].find("embedding");
      if (found != (*data)[0].end()) embedding = &*found;
    }
  }
  if (!embedding || !embedding->is_array()) return std::unexpected("missing /data/0/embedding in proxy response");
  std::vector<float> out;
  out.reserve(embedding->size());
  for (const auto& element : *embedding) {
    if (!element.is_number()) return std::unexpected("embedding contained non-numeric element");
    out.push_back(static_cast<float>(element.get<double>()));
  }
  return out;
}

Result<std::vector<float>> request_embedding(std::string_view proxy_base_url, const SecretBytes& bearer_token,
                                             std::string_view model, std::string_view input) {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(embed_lease_error(lease.error()));
  if (bearer_token.empty()) return fail(io_failed_error("embedding bearer token is empty"));
  std::string_view base = proxy_base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string url = std::string(base) + "/v1/embeddings";
  std::string body;
  try {
    nlohmann::ordered_json request;
    request["input"] = std::string(input);
    request["model"] = std::string(model);
    body = request.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(io_failed_error("serialize embedding request: " + std::string(e.what())));
  }
  TRY(embed_check_lease(*lease));
  std::string authorization = "Bearer ";
  authorization += bearer_token.view();
  OutboundRequest request = json_request(
      url, {{"Authorization", authorization}, {"Accept", "application/json"}, {"X-Orrivel-Surface", "embeddings"}},
      std::move(body));
  secure_zero(authorization.data(), authorization.size());
  TRY(embed_check_lease(*lease));
  auto response = send_with_total_deadline(std::move(request), embedding_request_limits(), *lease);
  if (!response) return fail(normalize_librarian_error(ErrorRecord(response.error())));
  TRY(embed_check_lease(*lease));
  if (response->status < 200 || response->status > 299)
    return fail(io_failed_error("embedding proxy returned HTTP " + std::to_string(response->status)));
  if (auto bad = text::utf8_error(response->body))
    return fail(io_failed_error("embedding response was not UTF-8: " + *bad));
  auto vector = parse_embedding_response(response->body);
  if (!vector) return fail(io_failed_error(std::move(vector.error())));
  TRY(embed_check_lease(*lease));
  return std::move(*vector);
}

Result<SecretBytes> load_account_credentials() {
  auto credential = load_tenant_credential();
  if (!credential)
    return fail(io_failed_error("read wizard creds: " + credential.error().message + " (" + credential.error().kind + ")"));
  SecretBytes token(credential->bearer_token);
  secure_zero(credential->bearer_token.data(), credential->bearer_token.size());
  return token;
}

Result<std::vector<ChunkCandidate>> chunk_embed_candidates(sqlite::Connection& db, std::string_view model,
                                                           std::uint64_t limit,
                                                           const std::optional<std::string>& path_prefix) {
  auto stmt = db.prepare(
      "SELECT id, content, path FROM chunks "
      "WHERE content != '' "
      "AND (embedding_blob IS NULL OR embedding_model IS NULL OR embedding_model != ?1) "
      "AND (?3 IS NULL OR path = ?3 OR ("
      "substr(path, 1, length(?3)) = ?3 "
      "AND substr(path, length(?3) + 1, 1) IN ('/', '')"
      ")) "
      "ORDER BY indexed_at DESC LIMIT ?2");
  if (!stmt) return fail(db_failed_error("chunk embed candidates prepare: " + stmt.error().text));
  const sqlite::Value prefix =
      path_prefix ? sqlite::Value(embed_prefix_text(*path_prefix)) : sqlite::Value(std::monostate{});
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  if (auto bound = stmt->bind_all({std::string(model), capped, prefix}); !bound)
    return fail(db_failed_error("chunk embed candidates query: " + bound.error().text));
  std::vector<ChunkCandidate> out;
  files::ProtectedPathScope scope;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      // A row that cannot be read is passed over; a query that cannot start fails.
      if (first) return fail(db_failed_error("chunk embed candidates query: " + row.error().text));
      break;
    }
    if (!*row) break;
    if (sqlite3_column_type(stmt->get(), 0) != SQLITE_INTEGER || sqlite3_column_type(stmt->get(), 1) != SQLITE_TEXT ||
        sqlite3_column_type(stmt->get(), 2) != SQLITE_TEXT)
      continue;
    ChunkCandidate c{stmt->column_int(0), stmt->column_text(1), stmt->column_text(2)};
    if (files::classify_credential_path(c.path)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<FileCandidate>> embed_candidates_query(sqlite::Connection& db, std::uint64_t limit) {
  auto stmt = db.prepare(
      "SELECT id, path, content_sha FROM files WHERE content_sha IS NOT NULL AND content_sha != '' "
      "AND (embedded_content_sha IS NULL OR embedded_content_sha != content_sha) ORDER BY indexed_at DESC LIMIT ?1");
  if (!stmt) return fail(db_failed_error("embed candidates prepare: " + stmt.error().text));
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  if (auto bound = stmt->bind_all({capped}); !bound)
    return fail(db_failed_error("embed candidates query: " + bound.error().text));
  std::vector<FileCandidate> out;
  files::ProtectedPathScope scope;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      if (first) return fail(db_failed_error("embed candidates query: " + row.error().text));
      break;
    }
    if (!*row) break;
    if (sqlite3_column_type(stmt->get(), 0) != SQLITE_INTEGER || sqlite3_column_type(stmt->get(), 1) != SQLITE_TEXT ||
        sqlite3_column_type(stmt->get(), 2) != SQLITE_TEXT)
      continue;
    FileCandidate c{stmt->column_int(0), stmt->column_text(1), stmt->column_text(2)};
    if (files::classify_credential_path(c.path)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

Result<OpenedFile> open_indexed_under_parent(const std::string& path) {
  const std::string parent = fsys::path(path).parent_path().string();
  if (parent.empty()) return fail(io_failed_error("indexed path has no parent"));
  return open_under_root(path, parent);
}

}  // namespace

Status open_indexed_file(const std::string& path) {
  TRY(open_indexed_under_parent(path));
  return {};
}

Result<std::optional<std::string>> read_indexed_file(const std::string& path, std::size_t max_bytes) {
  OpenedFile opened = TRY(open_indexed_under_parent(path));
  return read_index_text(opened.fd.get(), max_bytes);
}

Result<EmbedReport> embed_chunks(EmbedChunksOptions options) {
  auto run_lease = acquire_outbound_lease();
  if (!run_lease) return fail(embed_lease_error(run_lease.error()));
  const auto started = std::chrono::steady_clock::now();
  EmbedReport report;
  report.model = options.model.value_or(std::string(kDefaultEmbeddingModel));
  const std::uint64_t limit = options.limit ? std::min(*options.limit, kEmbedMaxLimit) : kEmbedDefaultLimit;
  std::string base_url;
  if (options.proxy_base_url) {
    base_url = *options.proxy_base_url;
  } else {
    auto base = model_proxy_base();
    if (!base) return fail(io_failed_error(base.error().message));
    base_url = std::move(*base);
  }

  const fsys::path db_path = TRY(librarian_db_path());
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) {
    report.elapsed_ms = embed_elapsed_ms(started);
    return report;
  }
  std::vector<ChunkCandidate> candidates;
  {
    sqlite::Connection db = TRY(open_librarian_db(db_path));
    TRY(init_librarian_schema(db));
    TRY(purge_protected_index_rows(db));
    candidates = TRY(chunk_embed_candidates(db, report.model, limit, options.path_prefix));
  }  // no connection is held while requests are in flight
  report.files_considered = candidates.size();
  if (candidates.empty()) {
    report.elapsed_ms = embed_elapsed_ms(started);
    return report;
  }

  SecretBytes token = options.bearer_token ? std::move(*options.bearer_token) : TRY(load_account_credentials());
  options.bearer_token.reset();
  std::vector<PendingVector> pending;
  for (const ChunkCandidate& candidate : candidates) {
    TRY(embed_check_lease(*run_lease));
    if (!open_indexed_file(candidate.path)) {
      ++report.files_skipped_no_content;
      continue;
    }
    auto vector = request_embedding(base_url, token, report.model, candidate.content);
    if (vector) {
      pending.push_back({candidate.id, embedding_to_blob(*vector), text_sha256_hex(candidate.content)});
    } else if (is_cancellation_code(vector.error().kind)) {
      return fail(std::move(vector.error()));
    } else {
      ++report.files_failed;
    }
    TRY(embed_check_lease(*run_lease));
  }
  token.clear();

  TRY(embed_check_lease(*run_lease));
  {
    sqlite::Connection db = TRY(open_librarian_db(db_path));
    TRY(purge_protected_index_rows(db));
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(db_failed_error("begin chunk embedding update: " + tx.error().text));
    const auto embedded_at = static_cast<std::int64_t>(now_secs());
    for (const PendingVector& update : pending) {
      TRY(embed_check_lease(*run_lease));  // an early return rolls the transaction back
      // Re-indexing deletes a file's chunks and inserts new ones, and SQLite hands the freed
      // largest ids out again: the content hash keeps an old text's vector off a new chunk.
      auto done = db.execute(
          "UPDATE chunks SET embedding_blob = ?2, embedding_model = ?3, embedded_at = ?4 WHERE id = ?1 AND "
          "content_sha = ?5",
          {update.id, std::vector<std::uint8_t>(update.blob.begin(), update.blob.end()), report.model, embedded_at,
           update.content_sha});
      if (done && db.changes() == 1) ++report.files_embedded;
    }
    TRY(embed_check_lease(*run_lease));
    if (auto committed = tx->commit(); !committed)
      return fail(db_failed_error("commit chunk embedding update: " + committed.error().text));
  }
  report.elapsed_ms = embed_elapsed_ms(started);
  TRY(embed_check_lease(*run_lease));
  return report;
}

Result<nlohmann::json> librarian_embed_tool(const local_tool_host::HostPin& pin, std::string_view root_text,
                                            std::optional<std::uint64_t> limit) {
  TRY(local_tool_host::verify_host_pin(pin));
  const std::string root(root_text);
  if (root.empty() || root.front() != '/') return fail(invalid_path_error("root must be absolute"));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(invalid_path_error("root does not exist: " + errno_text(errno)));
  if (!S_ISDIR(st.st_mode))
    return fail(invalid_path_error("root must be a regular directory, not a symlink or reparse point"));
  std::error_code ec;
  const fsys::path canonical = fsys::canonical(root, ec);
  if (ec) return fail(io_failed_error("canonicalize embedding root: " + ec.message()));
  if (canonical.string() != root) return fail(invalid_path_error("embedding root must already be canonical"));
  if (auto cls = files::classify_credential_path(root)) return fail(protected_path_error(root, *cls));

  auto run = [root, limit]() -> Result<nlohmann::json> {
    EmbedChunksOptions options;
    options.limit = limit;
    options.path_prefix = root;
    EmbedReport report = TRY(embed_chunks(std::move(options)));
    try {
      return serialize_embed_stats(report);
    } catch (const nlohmann::json::exception& e) {
      return fail("serialization_failed", e.what());
    }
  };
  if (runtime::on_pool_worker()) {
    runtime::BlockingScope blocking;
    return run();
  }
  return runtime::run_on_named_thread("librarian.embed", "librarian-librarian.embed", run, "io_failed");
}

}  // namespace orrivel::librarian
