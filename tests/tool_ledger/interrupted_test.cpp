// Crashes: a writer killed at random points leaves an intact ledger, and the next process closes
// what the killed one left open, while executions of a process that still runs stay open.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "ledger_fixture.h"

namespace orrivel::local_tool_ledger {
namespace {

using namespace testing_support;

// The digest record() stores as admissionAuthoritySha256 for its default authority "alice", so the
// closing calls name the same authority that admitted the executions.
const std::string kAlice = digest_of("admission:alice");

// The parent opens the ledger once and keeps only the config. Forked children inherit that copy
// and build their own LocalToolLedgerStore from it, so the processes meet only through the file on
// disk.
class InterruptedExecutions : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto opened = open_local_tool_ledger();
    // A fatal failure here returns from SetUp before the empty result is dereferenced.
    ASSERT_TRUE(opened) << verdict(opened);
    config = *opened;
  }
  // Runs `body` in a child process and returns its exit code (-1 when it did not exit).
  int in_child(const std::function<int()>& body) {
    pid_t child = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the parent, and keeps the child
    // from running on into the rest of the test. Only the low 8 bits of the result reach the
    // parent, so a body must return 0 to 255.
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::set<std::string> unresolved() {
    sqlite::Connection db = raw(config.path);
    std::set<std::string> ids;
    // An execution is open for as long as it has no terminal event. The query reads the table
    // directly, so the tests do not depend on the store to judge its own work.
    auto stmt = db.prepare("SELECT execution_id FROM executions WHERE terminal_event_id IS NULL");
    while (stmt && *stmt->step()) ids.insert(stmt->column_text(0));
    return ids;
  }
  std::optional<LocalToolAuditRecord> receipt_of(const std::string& execution_id) {
    auto r = LocalToolLedgerStore(config).terminal_lookup(execution_id);
    // A failed lookup is recorded here and then looks like a missing receipt to the caller, which
    // is why callers still assert on the optional.
    EXPECT_TRUE(r) << verdict(r);
    return r ? *r : std::nullopt;
  }
  LedgerConfig config;
};

std::uint64_t now() { return now_ms(); }

// Every page intact and every stored record sealed under the key; terminal columns match events.
void expect_intact(const LedgerConfig& config, int round) {
  sqlite::Connection db = raw(config.path);
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok") << "round " << round;
  // The LEFT JOIN keeps executions whose terminal event does not exist. They arrive with a NULL
  // event_id and are counted beside those whose outcome differs; an inner join would drop them
  // unseen.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM executions e LEFT JOIN audit_events a ON a.event_id = e.terminal_event_id"
                       " WHERE e.terminal_event_id IS NOT NULL AND (a.event_id IS NULL OR a.outcome != e.terminal_outcome)"),
            0)
      << "round " << round;
  auto stmt = db.prepare("SELECT record_json FROM audit_events");
  // A fatal assertion in this helper ends only the helper. The calling test goes on with its
  // round.
  ASSERT_TRUE(stmt);
  // The writers seal their records with this default key and pass it when closing, so ordinary
  // records and closing receipts must both verify under it.
  const auto key = broker_key();
  while (*stmt->step()) {
    auto r = tools::read_audit_record(stmt->column_text(0));
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message;
    EXPECT_TRUE(tools::audit_record_verifies(*r, key)) << "round " << round << ": " << r->eventId;
  }
}

// A writer that closes what it finds, reports the count on `report`, then admits and completes
// executions until it is killed.
[[noreturn]] void run_writer(const LedgerConfig& config, int report) {
  // The exit codes tell the parent which step failed: 80 closing, 81 reporting, 82 admission, 83
  // the receipt.
  LocalToolLedgerStore store(config);
  const auto key = broker_key();
  auto closed = store.close_interrupted_executions(key, kAlice, now());
  if (!closed) ::_exit(80);
  const std::uint32_t n = static_cast<std::uint32_t>(*closed);
  // The report goes out after the closing and before the first admission. The parent waits for it,
  // so its kill cannot land while interrupted executions are still being closed.
  if (::write(report, &n, sizeof n) != sizeof n) ::_exit(81);
  ::close(report);
  // One execution is finished before the next is admitted, so a kill leaves at most one open.
  for (int i = 0;; ++i) {
    // The pid and the counter keep names apart between writers and within one, as in "w4711-0" and
    // "w4711-1". A repeated name would give the same execution id and claims, and the admission
    // would not be a new one.
    const std::string name = "w" + std::to_string(::getpid()) + "-" + std::to_string(i);
    const LocalToolAuditRecord intent = record(name, AuditOutcome::intent_persisted, now());
    auto admitted = store.admit_execution(claims_for(intent, name), intent, loose_policy());
    if (!admitted || admitted->state != AdmissionState::admitted) ::_exit(82);
    if (!store.append_audit_event(record(name, AuditOutcome::completed, now()))) ::_exit(83);
  }
}

TEST_F(InterruptedExecutions, KilledWritersLeaveAnIntactLedgerAndTheNextProcessClosesTheirWork) {
  // A fixed seed repeats the same series of delays on each run; where a kill lands still depends
  // on scheduling.
  std::mt19937 rng(20261217);
  // Carries the open executions from one round to the next: filled after a kill, compared with the
  // next writer's report, then used to look up the receipts.
  std::set<std::string> left_open;
  std::size_t closed_total = 0;
  for (int round = 0; round <= 30; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      // run_writer does not return, so the child cannot fall through into the parent's half of the
      // loop.
      run_writer(config, report[1]);
    }
    ::close(report[1]);
    std::uint32_t closed = 0;
    // Blocks until the writer has done its closing. The parent has already closed its own write
    // end, so a writer that dies early gives end of file and a short read instead of a hang.
    ASSERT_EQ(::read(report[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed)) << "round " << round;
    ::close(report[0]);
    EXPECT_EQ(closed, left_open.size()) << "round " << round << ": the writer closes exactly what the last one left";
    closed_total += closed;
    ::usleep(std::uniform_int_distribution<int>(200, 40'000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit means that one of the writer's own steps failed, and its code is printed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own in round " << round << " with "
                                     << WEXITSTATUS(status);
    expect_intact(config, round);
    // left_open still holds the ids from before this writer started, so these are the executions
    // it had to close. It must not be refilled until they are checked.
    for (const std::string& id : left_open) {
      auto receipt = receipt_of(id);
      ASSERT_TRUE(receipt) << "round " << round;
      EXPECT_EQ(receipt->outcome, AuditOutcome::indeterminate);
      EXPECT_EQ(receipt->summaryCode, kInterruptedSummaryCode);
    }
    left_open = unresolved();
    EXPECT_LE(left_open.size(), 1u) << "round " << round;
    if (round == 30) {
      // The last one left is closed by a process that only starts.
      EXPECT_EQ(in_child([&] {
                  // The count can only be 0 or 1 here, so 99 cannot be mistaken for one.
                  auto n = LocalToolLedgerStore(config).close_interrupted_executions(broker_key(), kAlice, now());
                  return n ? static_cast<int>(*n) : 99;
                }),
                static_cast<int>(left_open.size()));
    }
  }
  EXPECT_TRUE(unresolved().empty());
  EXPECT_TRUE(open_local_tool_ledger()) << "the file opens again after all the kills";
}

TEST_F(InterruptedExecutions, ARunningProcessKeepsItsExecutionsOpen) {
  // The holder writes to ready once its executions are admitted. On release nothing is sent: the
  // parent's closing of its write end is the signal.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    LocalToolLedgerStore store(config);
    if (!store.close_interrupted_executions(broker_key(), kAlice, now())) ::_exit(80);
    // Seed 99 gives other key bytes than the default seed, so the "foreign" record is sealed under
    // a key the closing calls below do not pass.
    const auto other_key = broker_key(99);
    const LocalToolAuditRecord mine = record("open", AuditOutcome::intent_persisted, now());
    const LocalToolAuditRecord foreign = record("foreign", AuditOutcome::intent_persisted, now(), "alice", "files.write", other_key);
    for (const LocalToolAuditRecord* r : {&mine, &foreign})
      if (!store.admit_execution(claims_for(*r, r->executionId), *r, loose_policy())) ::_exit(81);
    // Sent after both admissions, so the parent never looks at the ledger too early.
    if (::write(ready[1], "r", 1) != 1) ::_exit(82);
    char byte;
    (void)::read(release[0], &byte, 1);  // until the parent lets go; then ends without receipts
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte;
  // A result of 0 would mean that the holder ended before it was ready.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  // Another process starts while the holder runs: it closes nothing and still works.
  EXPECT_EQ(in_child([&] {
              LocalToolLedgerStore store(config);
              auto n = store.close_interrupted_executions(broker_key(), kAlice, now());
              if (!n) return 90;
              const LocalToolAuditRecord intent = record("second", AuditOutcome::intent_persisted, now());
              auto admitted = store.admit_execution(claims_for(intent, "second"), intent, loose_policy());
              if (!admitted || admitted->state != AdmissionState::admitted) return 91;
              if (!store.append_audit_event(record("second", AuditOutcome::completed, now()))) return 92;
              // The number closed is itself the exit code and must be 0; 90 to 92 mark the failed
              // steps.
              return static_cast<int>(*n);
            }),
            0);
  EXPECT_EQ(unresolved(), (std::set<std::string>{digest_of("open"), digest_of("foreign")}));

  ::close(release[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  // The holder leaves by a normal exit, so open executions are left here without a kill.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Now alone: the next process closes the holder's execution, once; the one sealed under
  // another key is not its to sign for.
  EXPECT_EQ(in_child([&] {
              LocalToolLedgerStore store(config);
              auto first = store.close_interrupted_executions(broker_key(), kAlice, now());
              auto second = store.close_interrupted_executions(broker_key(), kAlice, now());
              // Packs both counts into one exit code: 1 closed and then 0 gives 1 * 10 + 0 = 10,
              // while closing the same one twice would give 11.
              return first && second ? static_cast<int>(*first * 10 + *second) : 99;
            }),
            10);
  EXPECT_EQ(unresolved(), (std::set<std::string>{digest_of("foreign")}));
  auto receipt = receipt_of(digest_of("open"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->outcome, AuditOutcome::indeterminate);
  EXPECT_EQ(receipt->errorKind, std::string(kInterruptedErrorKind));
  EXPECT_EQ(receipt->summaryCode, kInterruptedSummaryCode);
  EXPECT_EQ(receipt->invocationSha256, digest_of("invocation:open"));
  EXPECT_TRUE(tools::audit_record_verifies(*receipt, broker_key()));
  const std::string log = orrivel::testing::read_file(home.state_dir() / "audit.log.jsonl");
  const std::size_t at = log.find("agent.tool.ledger.interrupted_closed");
  ASSERT_NE(at, std::string::npos);
  // Widens the match to its whole line, from after the previous newline, or from 0 on the first
  // line, up to the next newline.
  const std::size_t line_start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  auto event = json::parse_strict(log.substr(line_start, log.find('\n', at) - line_start));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["severity"], "warn");  // as the dispatcher's own warnings
  EXPECT_NE(log.find(digest_of("open")), std::string::npos);
}

TEST_F(InterruptedExecutions, CrashesCannotFillTheBacklog) {
  const AdmissionPolicy material{1, 60'000, 100};
  // A process admits 32 calls, one of them material, and dies before any receipt.
  ASSERT_EQ(in_child([&] {
              LocalToolLedgerStore store(config);
              // Thirty-two equals the authority_unresolved_limit of a freshly opened ledger, and
              // all these calls come from the one authority.
              for (int i = 0; i < 32; ++i) {
                const bool is_material = i == 0;
                const std::string name = "crashed" + std::to_string(i);
                const LocalToolAuditRecord intent = record(name, AuditOutcome::intent_persisted, now(), "alice",
                                                           is_material ? "files.delete" : "files.write");
                auto r = store.admit_execution(claims_for(intent, name), intent, is_material ? material : loose_policy());
                // The code names the failing call and stays at 111 or below, within an exit
                // status.
                if (!r || r->state != AdmissionState::admitted) return 80 + i;
              }
              return 0;
            }),
            0);
  EXPECT_EQ(unresolved().size(), 32u);
  EXPECT_EQ(in_child([&] {
              LocalToolLedgerStore store(config);
              auto closed = store.close_interrupted_executions(broker_key(), kAlice, now());
              if (!closed || *closed != 32) return 90;
              const LocalToolAuditRecord next = record("next", AuditOutcome::intent_persisted, now());
              auto admitted = store.admit_execution(claims_for(next, "next"), next, loose_policy());
              if (!admitted || admitted->state != AdmissionState::admitted) return 91;
              // The material call's outcome still needs the owner: that tool stays blocked.
              const LocalToolAuditRecord again = record("again", AuditOutcome::intent_persisted, now(), "alice", "files.delete");
              auto blocked = store.admit_execution(claims_for(again, "again"), again, material);
              return !blocked && blocked.error().kind == "ledger_reconciliation_required" ? 0 : 92;
            }),
            0);
  // "next" was admitted and its process ended without a receipt; the refused "again" left no
  // execution behind.
  EXPECT_EQ(unresolved(), (std::set<std::string>{digest_of("next")}));
}

}  // namespace
}  // namespace orrivel::local_tool_ledger
