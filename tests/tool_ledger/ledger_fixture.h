// Records, claims and raw-database helpers shared by the ledger tests.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/local_tool_ledger.h"
#include "bridge/secure_random.h"
#include "support/temp_home.h"

namespace orrivel::local_tool_ledger::testing_support {

// Fills the key with consecutive bytes from the seed: 7 gives 7 to 38, 99 gives 99 to 130. The
// same seed gives the same key in each process, so records sealed in a child verify in the parent.
inline std::array<std::uint8_t, 32> broker_key(std::uint8_t seed = 7) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// Ids are digests of readable text, so a test can recompute the id of an execution from its name.
inline std::string digest_of(std::string_view text) { return sha256_hex(text); }

// A sealed record of one execution; `authority` names the admission authority.
inline LocalToolAuditRecord record(std::string_view execution, AuditOutcome outcome, std::uint64_t at_ms,
                                   std::string_view authority = "alice", std::string_view tool = "files.write",
                                   std::span<const std::uint8_t> key = {}) {
  LocalToolAuditRecord r;
  r.executionId = digest_of(execution);
  r.occurredAtMs = at_ms;
  // Different prefixes give one name two different digests, which lets a test tell which of the
  // two authorities a row was filled from.
  r.authoritySha256 = digest_of(std::string("authority:") + std::string(authority));
  r.admissionAuthoritySha256 = digest_of(std::string("admission:") + std::string(authority));
  r.brokerSessionSha256 = digest_of("session");
  r.turnSha256 = digest_of("turn");
  r.sequence = 1;
  r.toolName = std::string(tool);
  r.governanceClass = "write";
  r.auditKind = "agent.tool.dispatch";
  r.outcome = outcome;
  r.schemaSha256 = digest_of("schema");
  // Depends on the execution name alone, so an intent and its later receipt carry the same
  // invocation.
  r.invocationSha256 = digest_of(std::string("invocation:") + std::string(execution));
  r.argsSha256 = digest_of("args");
  r.policyAction = "reversible_local_file";
  r.summaryCode = outcome == AuditOutcome::intent_persisted ? "dispatch_authorized" : "dispatch_done";
  // Needs the execution id and summary code set above. Outcome and time also enter, so the intent
  // and the receipt of one execution get ids of their own.
  r.eventId = new_event_id(r.executionId, outcome, at_ms, "", r.summaryCode);
  const auto default_key = broker_key();
  // The seal comes last because it is computed over the filled record; fields changed afterwards
  // are not part of it.
  r.integritySha256 = tools::audit_record_digest(r, key.empty() ? std::span<const std::uint8_t>(default_key) : key);
  return r;
}

inline LedgerClaim claim_for(const LocalToolAuditRecord& intent, LedgerClaimKind kind, std::string_view value) {
  LedgerClaim c;
  // The kind's name is hashed with the value, so claims_for can use one nonce text for both claims
  // and still get two digests.
  c.claim_sha256 = digest_of(std::string(ledger_claim_kind_name(kind)) + ":" + std::string(value));
  c.execution_id = intent.executionId;
  c.invocation_sha256 = intent.invocationSha256;
  c.created_at_ms = intent.occurredAtMs;
  // 604'800'000 ms is seven days after the intent.
  c.retain_until_ms = intent.occurredAtMs + 604'800'000;
  c.kind = kind;
  return c;
}

// The usual two claims of a call: its nonce and its sequence.
inline std::vector<LedgerClaim> claims_for(const LocalToolAuditRecord& intent, std::string_view nonce) {
  return {claim_for(intent, LedgerClaimKind::sequence, nonce), claim_for(intent, LedgerClaimKind::nonce, nonce)};
}

// For tests that are not about policy: even the writers that admit in a tight loop get through
// under it.
inline AdmissionPolicy loose_policy() { return AdmissionPolicy{std::nullopt, 60'000, 1'000'000}; }

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode is that of the path itself. A path that
  // cannot be read gives 0.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A raw connection for looking at (or tampering with) the file the way a test needs.
inline sqlite::Connection raw(const std::filesystem::path& path) {
  auto db = sqlite::Connection::open(path);
  EXPECT_TRUE(db) << (db ? "" : db.error().text);
  // ASSERT needs a void function, so a failed open is recorded above and an empty connection is
  // returned.
  return db ? std::move(*db) : sqlite::Connection();
}

inline std::int64_t scalar(sqlite::Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << sql << ": " << (stmt ? "" : stmt.error().text);
  if (!stmt) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  // A COUNT cannot be negative, so -1 stands out as a failed query.
  return row && *row ? stmt->column_int(0) : -1;
}

inline std::string text_of(sqlite::Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  // Errors come back as text in angle brackets and so show up in the failed comparison.
  if (!stmt) return "<" + stmt.error().text + ">";
  auto row = stmt->step();
  return row && *row ? stmt->column_text(0) : std::string("<none>");
}

// Joins kind and message so that one comparison checks both.
inline std::string verdict(const Status& s) { return s ? std::string("ok") : s.error().kind + ": " + s.error().message; }

template <class T>
std::string verdict(const Result<T>& r) {
  return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
}

// Chosen over the template for admissions, because a successful call can still end in three
// different states.
inline std::string verdict(const Result<AdmissionOutcome>& r) {
  if (!r) return r.error().kind + ": " + r.error().message;
  switch (r->state) {
    case AdmissionState::admitted: return "admitted";
    case AdmissionState::replayed: return "replayed";
    case AdmissionState::in_doubt: return "in_doubt";
  }
  return "?";
}

}  // namespace orrivel::local_tool_ledger::testing_support
