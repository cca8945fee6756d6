// Admission, appends and terminal lookups through the store, each check in its order, on a real
// ledger file; then two processes and several threads writing at once.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace orrivel::local_tool_ledger {
namespace {

using namespace testing_support;

// Opens a real ledger in a temporary home for each test. The tests act through the store, and
// check what reached the disk through separate raw connections to the same file.
class LedgerAdmission : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto opened = open_local_tool_ledger();
    ASSERT_TRUE(opened) << verdict(opened);
    // The config is kept beside the store because the tests need its path for raw connections, and
    // two of them build further stores from it, one with changed limits.
    config = *opened;
    store.emplace(config);
  }
  // Builds the intent and its claims from the same name and returns the outcome as text. A name
  // that was refused can be used again, since no execution was stored for it; a name that was
  // admitted would come back as a replay of its own claims.
  std::string admit(const std::string& name, std::uint64_t at, std::string_view authority = "alice",
                    const AdmissionPolicy& policy = loose_policy(), std::string_view tool = "files.write") {
    const LocalToolAuditRecord intent = record(name, AuditOutcome::intent_persisted, at, authority, tool);
    return verdict(store->admit_execution(claims_for(intent, name), intent, policy));
  }
  std::int64_t high_water() {
    // A separate connection sees only committed rows, so this tells whether a refused call
    // committed the clock or rolled it back.
    sqlite::Connection db = raw(config.path);
    return scalar(db, "SELECT value_integer FROM ledger_meta WHERE key = 'clock_high_water_ms'");
  }
  std::int64_t count(const std::string& sql) {
    sqlite::Connection db = raw(config.path);
    return scalar(db, sql);
  }
  LedgerConfig config;
  std::optional<LocalToolLedgerStore> store;
};

// Each case spoils one member of a good record. The records are rejected outcomes because those
// can be appended with no earlier intent, so nothing but the record's own checks decides the
// answer.
TEST_F(LedgerAdmission, RecordInvariants) {
  struct Case {
    const char* name;
    void (*edit)(LocalToolAuditRecord&);
    // A short tag, "key", "record" or "ok", turned into the full message in the loop.
    const char* expected;
  };
  // A malformed required digest gives the key error, while a malformed optional digest, such as
  // outputSha256, gives the general record error below.
  const std::string bad_key = "ledger_invalid_key: ledger keys must be SHA-256 digests";
  const std::string bad_record = "ledger_invalid_record: invalid audit record";
  // Lengths are tested on both sides of some bounds: a tool name of 128 passes and 129 fails, a
  // policy action of 80 passes and 81 fails. Upper-case hex counts as a valid digest.
  const Case cases[] = {
      {"event id", [](LocalToolAuditRecord& r) { r.eventId = "e1"; }, "key"},
      {"empty admission authority", [](LocalToolAuditRecord& r) { r.admissionAuthoritySha256.clear(); }, "key"},
      {"args digest of 63", [](LocalToolAuditRecord& r) { r.argsSha256.pop_back(); }, "key"},
      {"upper-case digest", [](LocalToolAuditRecord& r) { r.turnSha256 = std::string(64, 'F'); }, "ok"},
      {"version 2", [](LocalToolAuditRecord& r) { r.version = 2; }, "record"},
      {"tool name of 129", [](LocalToolAuditRecord& r) { r.toolName = std::string(129, 't'); }, "record"},
      {"tool name of 128", [](LocalToolAuditRecord& r) { r.toolName = std::string(128, 't'); }, "ok"},
      {"summary of 129", [](LocalToolAuditRecord& r) { r.summaryCode = std::string(129, 's'); }, "record"},
      {"error kind of 65", [](LocalToolAuditRecord& r) { r.errorKind = std::string(65, 'k'); }, "record"},
      {"output digest not a key", [](LocalToolAuditRecord& r) { r.outputSha256 = "x"; }, "record"},
      {"standing grant not a key", [](LocalToolAuditRecord& r) { r.standingGrantSha256 = ""; }, "record"},
      {"basis of 65", [](LocalToolAuditRecord& r) { r.authorizationBasis = std::string(65, 'b'); }, "record"},
      {"ingress of 65", [](LocalToolAuditRecord& r) { r.requestIngress = std::string(65, 'i'); }, "record"},
      {"policy action of 81", [](LocalToolAuditRecord& r) { r.policyAction = std::string(81, 'p'); }, "record"},
      {"policy action of 80", [](LocalToolAuditRecord& r) { r.policyAction = std::string(80, 'p'); }, "ok"},
      {"unchecked schema digest", [](LocalToolAuditRecord& r) { r.schemaSha256 = "not a digest"; }, "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each record its own name. The accepted cases are really stored, so a
    // shared name could be refused as an existing event instead of for the edit under test.
    LocalToolAuditRecord r = record("rejected-" + std::to_string(n++), AuditOutcome::rejected, 1000);
    c.edit(r);
    const std::string expected = std::string(c.expected) == "key" ? bad_key : std::string(c.expected) == "record" ? bad_record : "ok";
    EXPECT_EQ(verdict(store->append_audit_event(r)), expected) << c.name;
  }

  // The 16,384-byte bound, on the written text; schemaSha256 is unchecked, so it pads.
  LocalToolAuditRecord r = record("big", AuditOutcome::rejected, 1000);
  // Cleared first, so that the size measured next is that of everything but the padding. If the
  // rest takes 1,384 bytes, 15,000 letters are added, and each is one byte in the text because x
  // needs no escape.
  r.schemaSha256.clear();
  r.schemaSha256.assign(16'384 - tools::write_audit_record(r).size(), 'x');
  ASSERT_EQ(tools::write_audit_record(r).size(), 16'384u);
  EXPECT_EQ(verdict(validate_audit_record(r)), "ok");
  // One more byte makes 16,385, which is refused with the same general message as a bad member.
  r.schemaSha256 += "x";
  EXPECT_EQ(verdict(store->append_audit_event(r)), bad_record);
}

// Each case breaks one rule on one claim. Refusals store nothing, so the same intent and claim
// name serve every case, and the count at the end confirms it.
TEST_F(LedgerAdmission, ClaimChecks) {
  const LocalToolAuditRecord intent = record("c", AuditOutcome::intent_persisted, 1000);
  const std::string invalid = "ledger_invalid_record: ";
  struct Case {
    const char* name;
    void (*edit)(LedgerClaim&);
    std::string expected;
  };
  // The budget rules build on each other: both fields or neither, then only on a request_grant_use
  // claim with a limit above zero, then a digest as the key. The case with budget "b" and limit 1
  // meets the first two rules, so it reaches the key error. A claim must also be retained past its
  // creation, as equal times are refused.
  const Case cases[] = {
      {"budget without limit", [](LedgerClaim& c) { c.budget_sha256 = std::string(64, 'b'); },
       invalid + "claim aggregate budget fields must be provided together"},
      {"limit without budget", [](LedgerClaim& c) { c.budget_limit = 3; },
       invalid + "claim aggregate budget fields must be provided together"},
      {"nonce with a budget", [](LedgerClaim& c) { c.budget_sha256 = std::string(64, 'b'), c.budget_limit = 3; },
       invalid + "only request-use claims may carry a positive aggregate budget"},
      {"request use with limit 0",
       [](LedgerClaim& c) {
         c.kind = LedgerClaimKind::request_grant_use, c.budget_sha256 = std::string(64, 'b'), c.budget_limit = 0;
       },
       invalid + "only request-use claims may carry a positive aggregate budget"},
      {"budget not a key",
       [](LedgerClaim& c) { c.kind = LedgerClaimKind::request_grant_use, c.budget_sha256 = "b", c.budget_limit = 1; },
       "ledger_invalid_key: ledger keys must be SHA-256 digests"},
      {"retained until its creation", [](LedgerClaim& c) { c.retain_until_ms = c.created_at_ms; }, invalid + "invalid replay claim"},
      {"version 2", [](LedgerClaim& c) { c.version = 2; }, invalid + "invalid replay claim"},
      {"another execution", [](LedgerClaim& c) { c.execution_id = std::string(64, 'e'); }, invalid + "claim and intent scope differ"},
      {"another invocation", [](LedgerClaim& c) { c.invocation_sha256 = std::string(64, 'e'); },
       invalid + "claim and intent scope differ"},
      {"claim digest not a key", [](LedgerClaim& c) { c.claim_sha256 = "z"; }, "ledger_invalid_key: ledger keys must be SHA-256 digests"},
  };
  for (const Case& c : cases) {
    // The list is built anew for each case so that one edit does not carry over into the next.
    std::vector<LedgerClaim> claims = claims_for(intent, "c");
    // Only the last claim is edited while those before it stay good, which shows that checking
    // does not stop at the first claim.
    c.edit(claims.back());
    EXPECT_EQ(verdict(store->admit_execution(claims, intent, loose_policy())), c.expected) << c.name;
  }
  const std::string needs = invalid + "reservation requires claims and an intent receipt";
  // An empty claim list and a receipt that is not an intent are refused with the same message.
  EXPECT_EQ(verdict(store->admit_execution({}, intent, loose_policy())), needs);
  const LocalToolAuditRecord completed = record("c", AuditOutcome::completed, 1000);
  EXPECT_EQ(verdict(store->admit_execution(claims_for(completed, "c"), completed, loose_policy())), needs);
  EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), 0);
}

// A reused claim is answered from the state of the execution that first took it: in_doubt while
// that one has no terminal receipt, replayed with its receipt afterwards.
TEST_F(LedgerAdmission, ReplaysAnswerInDoubtThenTheReceipt) {
  const LocalToolAuditRecord intent = record("r", AuditOutcome::intent_persisted, 1000);
  const auto claims = claims_for(intent, "r");
  EXPECT_EQ(verdict(store->admit_execution(claims, intent, loose_policy())), "admitted");
  // Another execution that reuses one claim of the first is a replay of it.
  const LocalToolAuditRecord again = record("r2", AuditOutcome::intent_persisted, 1001);
  // The other claims here are new, so a single shared claim is enough to make the whole request a
  // replay.
  std::vector<LedgerClaim> reused = claims_for(again, "fresh");
  reused.push_back(claims[1]);
  // The borrowed claim must be moved to the new execution and invocation, or the call would fail
  // the scope check before the store looked for a replay.
  reused.back().execution_id = again.executionId;
  reused.back().invocation_sha256 = again.invocationSha256;
  EXPECT_EQ(verdict(store->admit_execution(reused, again, loose_policy())), "in_doubt");
  // An admitted execution without a receipt is not an error: the lookup succeeds and holds an
  // empty optional, as it also does for an unknown execution.
  EXPECT_EQ(verdict(store->terminal_lookup(intent.executionId)), "ok");
  EXPECT_FALSE(store->terminal_lookup(intent.executionId)->has_value());

  const LocalToolAuditRecord done = record("r", AuditOutcome::completed, 1500);
  ASSERT_TRUE(store->append_audit_event(done));
  // The same request as before now gets a different answer, because the first execution has
  // finished.
  auto replay = store->admit_execution(reused, again, loose_policy());
  ASSERT_EQ(verdict(replay), "replayed");
  // The receipt handed back belongs to the first execution, not to the one that asked.
  EXPECT_EQ(replay->terminal, done);
  EXPECT_EQ(**store->terminal_lookup(intent.executionId), done);
  EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), 1) << "nothing is written for a replay";
}

TEST_F(LedgerAdmission, ClockHighWaterToleratesFiveMinutesAndNeverFalls) {
  EXPECT_EQ(admit("a", 1'000'000), "admitted");
  // With the mark at 1,000,000 the tolerance of 300,000 ms reaches down to exactly 700,000, which
  // is still admitted; 699,999 is refused. The earlier time does not pull the mark back.
  EXPECT_EQ(admit("b", 700'000), "admitted");
  EXPECT_EQ(high_water(), 1'000'000);
  EXPECT_EQ(admit("c", 699'999), "ledger_clock_rollback: local tool ledger detected a wall-clock rollback");
  EXPECT_EQ(admit("d", 1'200'000), "admitted");
  EXPECT_EQ(high_water(), 1'200'000);
  // This is 2^63, one more than SQLite's signed 64-bit integer can hold. It is refused before it
  // can touch the mark.
  EXPECT_EQ(admit("e", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1),
            "ledger_invalid_record: timestamp exceeds SQLite range");
  EXPECT_EQ(high_water(), 1'200'000);
}

// Two limits on unfinished executions: 32 for one authority and 256 for the whole ledger, which is
// 8 authorities times 32.
TEST_F(LedgerAdmission, UnresolvedLimits) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(admit("a" + std::to_string(i), 1000 + i), "admitted") << i;
  // Only 32 executions exist at this point, so the refusal can come only from the authority's own
  // limit.
  EXPECT_EQ(admit("a32", 2000), "ledger_unresolved_limit: authority unresolved local tool limit reached");
  // Seven more authorities with 32 each add 224 to the first 32, which fills the ledger to 256
  // without any of them passing its own limit.
  for (int authority = 1; authority < 8; ++authority)
    for (int i = 0; i < 32; ++i)
      ASSERT_EQ(admit("x" + std::to_string(authority) + "-" + std::to_string(i), 3000, "auth" + std::to_string(authority)),
                "admitted");
  // A new authority has nothing unfinished, so only the global limit can refuse it.
  EXPECT_EQ(admit("the-257th", 4000, "someone-new"), "ledger_unresolved_limit: global unresolved local tool limit reached");
  // A receipt frees a place.
  ASSERT_TRUE(store->append_audit_event(record("a0", AuditOutcome::completed, 5000)));
  EXPECT_EQ(admit("the-256th", 5000, "someone-new"), "admitted");
}

TEST_F(LedgerAdmission, MaterialReconciliation) {
  // One unresolved action allowed, then a window of 60,000 ms and a rate limit of 100, high enough
  // that it plays no part here.
  const AdmissionPolicy material{1, 60'000, 100};
  const std::string unresolved = "ledger_reconciliation_required: an unresolved material action requires reconciliation";
  EXPECT_EQ(admit("m1", 1000, "alice", material, "files.delete"), "admitted");
  EXPECT_EQ(admit("m2", 1001, "alice", material, "files.delete"), unresolved);
  EXPECT_EQ(admit("m2", 1002, "bob", material, "files.delete"), "admitted") << "the limit is per admission authority";
  EXPECT_EQ(admit("w1", 1003, "alice", material, "files.write"), "admitted") << "and per tool";
  // An indeterminate receipt does not settle a material action. It still counts as unresolved, so
  // m3 is refused although m1 now has a receipt.
  ASSERT_TRUE(store->append_audit_event(record("m1", AuditOutcome::indeterminate, 1100, "alice", "files.delete")));
  EXPECT_EQ(admit("m3", 1200, "alice", material, "files.delete"), unresolved);
  EXPECT_EQ(admit("m3", 1201, "alice", loose_policy(), "files.delete"), "admitted")
      << "without an unresolved limit the tool is not reconciled";

  // A completed receipt does settle the action, so the same authority can have the tool again.
  ASSERT_TRUE(store->append_audit_event(record("m2", AuditOutcome::completed, 1300, "bob", "files.delete")));
  EXPECT_EQ(admit("m4", 1400, "bob", material, "files.delete"), "admitted");

  // A legacy row of the tool, under any authority, blocks every authority.
  {
    // The flag is set by direct SQL on the row of m4, which is still unfinished. The block ends
    // the raw connection before the store is used again.
    sqlite::Connection db = raw(config.path);
    ASSERT_TRUE(db.exec("UPDATE executions SET legacy_identity = 1 WHERE execution_id = '" + digest_of("m4") + "'"));
  }
  // The third authority has no executions of its own, so only the legacy row can be what refuses
  // it.
  EXPECT_EQ(admit("m5", 1500, "carol", material, "files.delete"),
            "ledger_reconciliation_required: a legacy material action requires reconciliation");
}

TEST_F(LedgerAdmission, RateLimitRefusalStillAdvancesTheClock) {
  // No unresolved limit, and at most five calls in any 60,000 ms.
  const AdmissionPolicy five{std::nullopt, 60'000, 5};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(admit("r" + std::to_string(i), 100'000 + i, "alice", five), "admitted");
  // The window reaches back to 90,000, so the five calls at 100,000 to 100,004 all fall inside it.
  EXPECT_EQ(admit("r5", 150'000, "alice", five), "ledger_rate_limited: local tool rolling rate limit reached");
  EXPECT_EQ(high_water(), 150'000) << "a limit refusal commits the clock";
  EXPECT_EQ(admit("r6", 150'000, "bob", five), "admitted");
  // The window now starts at 100,005, one past the last of the first five calls.
  EXPECT_EQ(admit("r7", 160'005, "alice", five), "admitted") << "the window has moved past the first calls";
  // A window of zero length is an invalid policy, yet the mark still moves to 170,000: the clock
  // is recorded even when the policy is refused.
  EXPECT_EQ(admit("zero", 170'000, "alice", AdmissionPolicy{std::nullopt, 0, 5}),
            "ledger_invalid_record: invalid local tool admission policy");
  EXPECT_EQ(high_water(), 170'000);
}

// Uses are counted over all claims that share one budget digest, even when they come from
// different executions.
TEST_F(LedgerAdmission, AggregateRequestUseBudget) {
  const std::string lineage = digest_of("root-grant");
  auto admit_use = [&](int use) {
    const LocalToolAuditRecord intent = record("job" + std::to_string(use), AuditOutcome::intent_persisted, 1000 + use);
    std::vector<LedgerClaim> claims = claims_for(intent, "job" + std::to_string(use));
    // Each use has its own claim name, so the third call is refused by the budget and not answered
    // as a replay.
    LedgerClaim grant_use = claim_for(intent, LedgerClaimKind::request_grant_use, "use" + std::to_string(use));
    grant_use.budget_sha256 = lineage;
    grant_use.budget_limit = 2;
    claims.insert(claims.begin(), grant_use);
    return verdict(store->admit_execution(claims, intent, loose_policy()));
  };
  EXPECT_EQ(admit_use(0), "admitted");
  EXPECT_EQ(admit_use(1), "admitted");
  EXPECT_EQ(admit_use(2), "request_use_limit_exhausted: request grant lineage has exhausted its aggregate use budget");
  // Two rows and not three: the refused use left no claim behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE budget_limit = 2"), 2);
}

// A terminal receipt needs an admitted execution that has none yet. Other outcomes, such as
// rejected, can stand alone.
TEST_F(LedgerAdmission, AppendsAndTerminalReceipts) {
  ASSERT_EQ(admit("t", 1000), "admitted");
  const std::string refused = "already_exists: terminal receipt is missing an intent or already exists";
  const LocalToolAuditRecord done = record("t", AuditOutcome::completed, 1100);
  EXPECT_EQ(verdict(store->append_audit_event(done)), "ok");
  // Sending the same event again is reported as a duplicate event; a different outcome for the
  // finished execution gets the terminal refusal instead.
  EXPECT_EQ(verdict(store->append_audit_event(done)), "already_exists: audit event already exists");
  EXPECT_EQ(verdict(store->append_audit_event(record("t", AuditOutcome::failed, 1200))), refused);
  EXPECT_EQ(verdict(store->append_audit_event(record("never", AuditOutcome::completed, 1200))), refused);
  // The refusal must leave no audit row either, or the log would hold a receipt for an execution
  // that was never admitted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE execution_id = '" + digest_of("never") + "'"), 0);
  EXPECT_EQ(verdict(store->append_audit_event(record("never", AuditOutcome::rejected, 1200))), "ok");
  EXPECT_EQ(**store->terminal_lookup(digest_of("t")), done) << "the first receipt stands";

  EXPECT_FALSE(store->terminal_lookup(digest_of("unknown"))->has_value());
  EXPECT_EQ(verdict(store->terminal_lookup("nope")), "ledger_invalid_key: ledger keys must be SHA-256 digests");
  {
    // Damages the stored text behind the store's back with a repeated key, which the record reader
    // refuses.
    sqlite::Connection db = raw(config.path);
    ASSERT_TRUE(db.execute("UPDATE audit_events SET record_json = '{\"version\":1,\"version\":1}' WHERE event_id = ?1",
                           {done.eventId}));
  }
  // The lookup parses the stored text again, so the damage surfaces here as ledger_corrupt, with
  // the reader's own message kept at the front.
  auto corrupt = store->terminal_lookup(digest_of("t"));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, "ledger_corrupt");
  EXPECT_TRUE(corrupt.error().message.starts_with("duplicate field `version`")) << corrupt.error().message;
}

// Part of the allowed size is held back for terminal receipts, so that work already admitted can
// still be closed when new work no longer fits.
TEST_F(LedgerAdmission, AFullLedgerStillTakesTerminalReceipts) {
  ASSERT_EQ(admit("before", 1000), "admitted");
  sqlite::Connection db = raw(config.path);
  // Measured after the first admission, so the limits below are relative to the file as it stands.
  const auto pages = static_cast<std::uint64_t>(scalar(db, "PRAGMA page_count"));
  const auto page = static_cast<std::uint64_t>(scalar(db, "PRAGMA page_size"));
  // Each write here is estimated at 10 pages (one page of payload, times 8, plus 2): the space
  // left outside the reserve is 5 pages, the space left in all 15.
  LedgerConfig tight = config;
  // An intent needs 10 pages but may use only 15 - 10 = 5, so it is refused. A terminal receipt
  // may also use the reserve, and its 10 fit into 15.
  tight.max_bytes = (pages + 15) * page;
  tight.terminal_reserve_bytes = 10 * page;
  LocalToolLedgerStore small(tight);
  const LocalToolAuditRecord intent = record("after", AuditOutcome::intent_persisted, 2000);
  EXPECT_EQ(verdict(small.admit_execution(claims_for(intent, "after"), intent, loose_policy())),
            "ledger_capacity_exceeded: local tool audit write exceeds reserved capacity");
  // A capacity refusal commits the clock too, like the limit refusals.
  EXPECT_EQ(high_water(), 2000);
  EXPECT_EQ(verdict(small.append_audit_event(record("before", AuditOutcome::completed, 2100))), "ok");
  // An attempted event is not terminal, so it may not draw on the reserve.
  EXPECT_EQ(verdict(small.append_audit_event(record("note", AuditOutcome::attempted, 2100))),
            "ledger_capacity_exceeded: local tool audit write exceeds reserved capacity");
  // With one page in all, even a terminal receipt does not fit and gets its own error kind.
  // Execution x has no intent, so this also shows that capacity is checked before the missing
  // intent.
  tight.terminal_reserve_bytes = 0;
  tight.max_bytes = page;
  EXPECT_EQ(verdict(LocalToolLedgerStore(tight).append_audit_event(record("x", AuditOutcome::failed, 2200))),
            "ledger_terminal_capacity_exceeded: local tool audit write exceeds reserved capacity");
}

// Two processes admit the same claim at the same moment: the database lock lets exactly one in.
TEST_F(LedgerAdmission, TwoProcessesRacingForOneClaimAdmitOnce) {
  for (int round = 0; round < 5; ++round) {
    // The pipe is a starting gate: both children block in read until the parent writes, so they
    // reach the ledger as close together as possible.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
      children[k] = ::fork();
      ASSERT_GE(children[k], 0);
      if (children[k] == 0) {
        ::close(go[1]);
        char byte;
        // If the parent closes the pipe without writing, read returns 0 and the child leaves with
        // 90. The children use _exit so that they do not run the parent's test teardown or exit
        // handlers.
        if (::read(go[0], &byte, 1) != 1) ::_exit(90);
        // The executions differ by child but the claims below are named by round alone, so the two
        // compete for the same claims.
        const std::string name = "race" + std::to_string(round) + "-" + std::to_string(k);
        const LocalToolAuditRecord intent = record(name, AuditOutcome::intent_persisted, 1000 + round);
        std::vector<LedgerClaim> claims = claims_for(intent, "race" + std::to_string(round));
        // Each child builds its own store, because an open SQLite connection must not be carried
        // across a fork.
        auto r = LocalToolLedgerStore(config).admit_execution(claims, intent, loose_policy());
        if (!r) ::_exit(91);
        ::_exit(r->state == AdmissionState::admitted ? 10 : r->state == AdmissionState::in_doubt ? 11 : 12);
      }
    }
    ::close(go[0]);
    // Two bytes, one for each child to read.
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    int codes[2];
    for (int k = 0; k < 2; ++k) {
      int status = 0;
      ASSERT_EQ(::waitpid(children[k], &status, 0), children[k]);
      // A child killed by a signal has no exit code, so this must hold before the status is read
      // as one.
      ASSERT_TRUE(WIFEXITED(status));
      codes[k] = WEXITSTATUS(status);
    }
    // One child must be admitted (10) and the other told in_doubt (11), in either order. The loser
    // cannot see a replay (12), as no receipt is ever written; an error (91) would fail the
    // maximum.
    EXPECT_EQ(std::min(codes[0], codes[1]), 10) << "round " << round;
    EXPECT_EQ(std::max(codes[0], codes[1]), 11) << "round " << round;
  }
  // One execution per round: the losers stored nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), 5);
}

// All threads share one store. Each closes an execution before it opens the next, so at most six
// are unfinished at once, far below the unresolved limits.
TEST_F(LedgerAdmission, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 6, kEach = 10;
  // The threads only count failures, and the total is checked after all of them have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "w" + std::to_string(t) + "-" + std::to_string(i);
        const LocalToolAuditRecord intent = record(name, AuditOutcome::intent_persisted, 1000, "auth" + std::to_string(t));
        auto r = store->admit_execution(claims_for(intent, name), intent, loose_policy());
        // The result is tested before its state is read, since a failed call has no state.
        if (!r || r->state != AdmissionState::admitted) ++failures;
        if (!store->append_audit_event(record(name, AuditOutcome::completed, 1001, "auth" + std::to_string(t)))) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM executions WHERE terminal_outcome = 'completed'"), kThreads * kEach);
  // Each of the 60 executions leaves two events, its intent and its receipt, so 120 rows are
  // expected.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events"), 2 * kThreads * kEach);
}

}  // namespace
}  // namespace orrivel::local_tool_ledger
