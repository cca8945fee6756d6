// The audit record's text is part of its integrity digest, so these tests freeze the exact bytes
// and digest of a record, then check the reader's refusals and the mapping of real SQLite rows.
#include "bridge/tools/audit_record.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orrivel::tools {
namespace {

// A fixed key with bytes counting up from 0. The frozen digests below depend on it, so changing it
// breaks them all.
std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::string hex64(char c) { return std::string(64, c); }

// Sets every optional member, and gives each digest a different character so that two swapped
// members would change the text. The integrity digest is left empty, as in the frozen text.
LocalToolAuditRecord full_record() {
  LocalToolAuditRecord r;
  r.eventId = hex64('1');
  r.executionId = hex64('2');
  r.occurredAtMs = 1700000000123;
  r.authoritySha256 = hex64('3');
  r.admissionAuthoritySha256 = hex64('4');
  r.brokerSessionSha256 = hex64('5');
  r.turnSha256 = hex64('6');
  r.sequence = 7;
  r.toolName = "files.write \"q\" \\ \x01\n\xc3\xa9/\xe2\x82\xac";
  r.governanceClass = "write";
  r.auditKind = "agent.tool.files.write";
  r.outcome = AuditOutcome::completed;
  r.schemaSha256 = hex64('7');
  r.invocationSha256 = hex64('8');
  r.argsSha256 = hex64('9');
  r.outputSha256 = hex64('a');
  r.approvalSha256 = hex64('b');
  r.hostIdentitySha256 = hex64('c');
  r.authorizationBasis = "explicit_full_control";
  r.standingGrantSha256 = hex64('d');
  r.requestGrantSha256 = hex64('e');
  r.requestIngress = "paired_telegram";
  r.requestScopeSha256 = hex64('f');
  r.requestTargetsSha256 = hex64('0');
  // The largest 64-bit and 32-bit values must come out digit for digit; a detour through a double
  // would round the first one.
  r.requestExpiresAtMs = std::numeric_limits<std::uint64_t>::max();
  r.requestUseLimit = std::numeric_limits<std::uint32_t>::max();
  // Zero is a present value here and must be written, not treated as an absent member.
  r.requestUseIndex = 0;
  r.policyAction = "reversible_local_file";
  r.errorKind = "tab\there";
  r.summaryCode = "dispatch_completed";
  return r;
}

// Only the members that are always written.
LocalToolAuditRecord minimal_record() {
  LocalToolAuditRecord r;
  r.eventId = hex64('1');
  // Set here, unlike in the full record, so that the round trip also covers a stored integrity
  // digest.
  r.integritySha256 = hex64('f');
  r.executionId = hex64('2');
  r.authoritySha256 = hex64('3');
  r.brokerSessionSha256 = hex64('5');
  r.turnSha256 = hex64('6');
  r.toolName = "time.now";
  r.governanceClass = "read";
  r.auditKind = "agent.tool.dispatch";
  r.outcome = AuditOutcome::rejected;
  // Empty but still required, so it is written as an empty string and not left out.
  r.schemaSha256 = "";
  r.invocationSha256 = hex64('8');
  r.argsSha256 = hex64('9');
  r.summaryCode = "dispatch_rejected";
  return r;
}

// Written out by hand instead of taken from the writer, so that any change in member order,
// spacing or escaping shows up as a difference. The reader tests also use it as the text they
// edit.
const std::string kFullText =
    "{\"version\":1,\"eventId\":\"" + hex64('1') + "\",\"integritySha256\":\"\",\"executionId\":\"" + hex64('2') +
    "\",\"occurredAtMs\":1700000000123,\"authoritySha256\":\"" + hex64('3') + "\",\"admissionAuthoritySha256\":\"" +
    hex64('4') + "\",\"brokerSessionSha256\":\"" + hex64('5') + "\",\"turnSha256\":\"" + hex64('6') +
    "\",\"sequence\":7,\"toolName\":\"files.write \\\"q\\\" \\\\ \\u0001\\n\xc3\xa9/\xe2\x82\xac\","
    "\"governanceClass\":\"write\",\"auditKind\":\"agent.tool.files.write\",\"outcome\":\"completed\","
    "\"schemaSha256\":\"" + hex64('7') + "\",\"invocationSha256\":\"" + hex64('8') + "\",\"argsSha256\":\"" +
    hex64('9') + "\",\"outputSha256\":\"" + hex64('a') + "\",\"approvalSha256\":\"" + hex64('b') +
    "\",\"hostIdentitySha256\":\"" + hex64('c') + "\",\"authorizationBasis\":\"explicit_full_control\","
    "\"standingGrantSha256\":\"" + hex64('d') + "\",\"requestGrantSha256\":\"" + hex64('e') +
    "\",\"requestIngress\":\"paired_telegram\",\"requestScopeSha256\":\"" + hex64('f') +
    "\",\"requestTargetsSha256\":\"" + hex64('0') +
    "\",\"requestExpiresAtMs\":18446744073709551615,\"requestUseLimit\":4294967295,\"requestUseIndex\":0,"
    "\"policyAction\":\"reversible_local_file\",\"errorKind\":\"tab\\there\",\"summaryCode\":\"dispatch_completed\"}";

TEST(AuditRecord, WritesTheFrozenTextAndDigest) {
  const auto key = test_key();
  EXPECT_EQ(write_audit_record(full_record()), kFullText);
  // Digest computed outside this code base (Python hmac) over kFullText.
  const std::string golden = "704ddbb51365133754719093f1d519b74d22d1c09a1eaa32e54d880ac693b2e5";
  EXPECT_EQ(audit_record_digest(full_record(), key), golden);
  LocalToolAuditRecord sealed = full_record();
  // The digest is computed as if this member were empty, which is what lets a record carry its own
  // digest.
  sealed.integritySha256 = "stale";
  EXPECT_EQ(audit_record_digest(sealed, key), golden) << "the stored digest is not part of its own input";
  // Verification computes the digest again from the record's members and compares it with the
  // stored one, so changing a single member afterwards makes it fail.
  sealed.integritySha256 = golden;
  EXPECT_TRUE(audit_record_verifies(sealed, key));
  sealed.summaryCode = "dispatch_failed";
  EXPECT_FALSE(audit_record_verifies(sealed, key));

  // The second item holds a quote, so the digest also depends on how list items are escaped. The
  // empty list has a fixed digest of its own.
  const std::vector<std::string> items = {"a", "b\"c"};
  EXPECT_EQ(keyed_list_digest(key, items), "10249caae88dd5957c94dbab04e2dcb7c58c3a0d41b3d4e21859dabd50269b6a");
  EXPECT_EQ(keyed_list_digest(key, {}), "445cf8baebc4c11c8a0e0d9e2d8923e837c3fc661f310140badd038b4d594b7a");
}

// Absence is written in two ways, and both are part of the digested text: three members appear as
// null, and twelve are dropped altogether.
TEST(AuditRecord, AbsentMembersAreNullOrLeftOut) {
  const std::string text = write_audit_record(minimal_record());
  for (const char* key : {"\"outputSha256\":null", "\"approvalSha256\":null", "\"errorKind\":null"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  // Searched by bare name, so neither a null nor an empty value under these names would pass.
  for (const char* key : {"admissionAuthoritySha256", "hostIdentitySha256", "authorizationBasis", "standingGrantSha256",
                          "requestGrantSha256", "requestIngress", "requestScopeSha256", "requestTargetsSha256",
                          "requestExpiresAtMs", "requestUseLimit", "requestUseIndex", "policyAction"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
}

// Reading and writing again must give the same bytes, since the digest is computed from rewritten
// text and not from the text that was read.
TEST(AuditRecord, RoundTripsByteForByte) {
  const auto key = test_key();
  for (const LocalToolAuditRecord& record : {full_record(), minimal_record()}) {
    const std::string text = write_audit_record(record);
    auto read = read_audit_record(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, record);
    EXPECT_EQ(write_audit_record(*read), text);
    EXPECT_EQ(audit_record_digest(*read, key), audit_record_digest(record, key));
  }
}

// Replaces the first occurrence of `from` in the full record's text.
std::string edited(std::string_view from, std::string_view to) {
  std::string text = kFullText;
  const auto at = text.find(from);
  // If the text is not found, the replace below throws for a position past the end, so a test
  // cannot go on with an unedited record.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(AuditRecord, ReaderAcceptsWhatEarlierWritersLeft) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The trailing comma is removed with the member, so the text stays valid JSON.
  const std::string no_admission = edited("\"admissionAuthoritySha256\":\"" + hex64('4') + "\",", "");
  // The checks after the loop pick cases by index (1, 2 and 4), so new cases belong at the end.
  const Case cases[] = {
      {"no admission authority", no_admission},
      {"unknown nested key", edited("\"version\":1,", "\"version\":1,\"future\":{\"a\":[1,{\"b\":null}],\"c\":\"x\"},")},
      {"null for an omitted member", edited("\"policyAction\":\"reversible_local_file\"", "\"policyAction\":null")},
      {"white space around", " \n" + kFullText + " \t\n"},
      {"largest time", edited("1700000000123", "18446744073709551615")},
  };
  for (const Case& c : cases) {
    auto read = read_audit_record(c.text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(read->toolName, full_record().toolName) << c.name;
  }
  // A missing admission authority becomes an empty string, as that member is plain text, while a
  // null policy action becomes an absent optional.
  EXPECT_EQ(read_audit_record(no_admission)->admissionAuthoritySha256, "");
  EXPECT_EQ(read_audit_record(cases[2].text)->policyAction, std::nullopt);
  EXPECT_EQ(read_audit_record(cases[4].text)->occurredAtMs, std::numeric_limits<std::uint64_t>::max());
  // The unknown key is not written again.
  EXPECT_EQ(write_audit_record(*read_audit_record(cases[1].text)), kFullText);
}

TEST(AuditRecord, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    // Only the beginning is compared, so a message may go on with further detail.
    std::string message;  // start of the reader's text
  };
  // Each edit keeps valid JSON except the trailing text, so the reader's own rules do the
  // refusing. In the null case the rest of the old name moves to a key "x". The sequence
  // 4294967296 is 2^32, still an integer but out of range; the time 18446744073709551616 is 2^64,
  // which no integer type here holds, so it is reported as floating point.
  const Case cases[] = {
      {"duplicate key", edited("\"version\":1,", "\"version\":1,\"eventId\":\"x\","), "duplicate field `eventId`"},
      {"trailing text", kFullText + " x", "trailing characters"},
      {"capitalised outcome", edited("\"completed\"", "\"Completed\""), "unknown variant `Completed`, expected one of"},
      {"numeric outcome", edited("\"completed\"", "3"), "invalid type: integer `3`, expected enum AuditOutcome"},
      {"sequence above u32", edited("\"sequence\":7", "\"sequence\":4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative time", edited("1700000000123", "-1"), "invalid value: integer `-1`, expected u64"},
      {"fractional sequence", edited("\"sequence\":7", "\"sequence\":7.0"), "invalid type: floating point `7.0`"},
      {"time above u64", edited("1700000000123", "18446744073709551616"), "invalid type: floating point"},
      {"null required text", edited("\"toolName\":\"files", "\"toolName\":null,\"x\":\"files"), "invalid type: null"},
      {"not an object", "[1]", "invalid type: sequence, expected struct LocalToolAuditRecord"},
      {"missing summary", edited(",\"summaryCode\":\"dispatch_completed\"", ""), "missing field `summaryCode`"},
      {"missing outcome", edited("\"outcome\":\"completed\",", ""), "missing field `outcome`"},
  };
  for (const Case& c : cases) {
    auto read = read_audit_record(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, "parse") << c.name;
    EXPECT_TRUE(read.error().message.starts_with(c.message)) << c.name << ": " << read.error().message;
  }
  // Both eventId and version missing: the earlier one in declaration order is named.
  auto both = read_audit_record(edited("\"version\":1,\"eventId\":\"" + hex64('1') + "\",", ""));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "missing field `version`");
}

// Runs the row helpers on a small database file with just the tables and columns they need, so
// that the values come from SQLite itself.
class AuditRecordRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Connection::open(home.path() / "rows.sqlite3");
    ASSERT_TRUE(opened) << opened.error().text;
    db = std::move(*opened);
    // The record_json column has no declared type, so SQLite keeps each value in the storage class
    // it was inserted with.
    ASSERT_TRUE(db.exec("CREATE TABLE executions (execution_id TEXT PRIMARY KEY, intent_event_id TEXT, "
                        "terminal_event_id TEXT);"
                        "CREATE TABLE audit_events (event_id TEXT PRIMARY KEY, record_json);"));
  }
  // The intent is joined strictly, but the receipt with a left join, so an execution without a
  // receipt is still listed with NULL in the third column. A failed prepare is passed on as the
  // same kind of error as a failed row.
  sqlite::DbResult<std::vector<LegacyRepairRow>> repair_rows() {
    auto stmt = db.prepare(
        "SELECT e.execution_id, i.record_json, t.record_json FROM executions e "
        "JOIN audit_events i ON i.event_id = e.intent_event_id "
        "LEFT JOIN audit_events t ON t.event_id = e.terminal_event_id ORDER BY e.execution_id");
    if (!stmt) return std::unexpected(stmt.error());
    return legacy_ledger_rows(*stmt);
  }
  // Declared before the connection, so it is destroyed after it: the database is closed before its
  // directory goes.
  testing::TempHome home;
  sqlite::Connection db;
};

TEST_F(AuditRecordRows, ListsColumnsInTableOrder) {
  auto columns = collect_table_columns(db, "executions");
  ASSERT_TRUE(columns) << columns.error().text;
  EXPECT_EQ(*columns, (std::vector<std::string>{"execution_id", "intent_event_id", "terminal_event_id"}));
  // The whole string is taken as one table name. No such table exists, and that gives an empty
  // list, not an error.
  auto none = collect_table_columns(db, "executions); DROP TABLE executions; --");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(collect_table_columns(db, "executions")->size(), 3u) << "a table name is never spliced into SQL";
}

TEST_F(AuditRecordRows, RepairRowsKeepAMissingTerminalAsAbsent) {
  // The first execution has no receipt and the second has one, so both results of the left join
  // are covered.
  ASSERT_TRUE(db.exec("INSERT INTO executions VALUES ('e1', 'i1', NULL), ('e2', 'i2', 't2');"
                      "INSERT INTO audit_events VALUES ('i1', '{\"a\":1}'), ('i2', '{\"b\":2}'), ('t2', '{\"c\":3}');"));
  auto rows = repair_rows();
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(*rows, (std::vector<LegacyRepairRow>{{"e1", "{\"a\":1}", std::nullopt}, {"e2", "{\"b\":2}", "{\"c\":3}"}}));

  // A value that is not text ends the listing with an error, not with the rows before it.
  ASSERT_TRUE(db.exec("INSERT INTO executions VALUES ('e3', 'i3', 't3');"
                      "INSERT INTO audit_events VALUES ('i3', '{}'), ('t3', x'7b7d');"));
  // The first two rows are still good, yet the blob in the third makes the whole call fail, so a
  // caller cannot take a partial list for a complete one.
  auto refused = repair_rows();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().primary(), SQLITE_MISMATCH);
}

}  // namespace
}  // namespace orrivel::tools
